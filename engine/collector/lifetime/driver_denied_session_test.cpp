// The telemetry library with the engine as its collector on the reference
// simulated platform whose driver denies the user access: the process goes
// on, the application's standard error carries the engine's line that the
// machine could not be queried and the library's line that the engine's
// Initialize failed, and the engine offers nothing. A later session on a driver that grants access collects as usual:
// nothing of the denied one is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "collection_configuration.h"
#include "qvl.h"

namespace {

struct Arrivals {
    std::mutex mutex;
    std::condition_variable arrived;
    int bundles = 0;
};

void countBundle(_qvlDataBundle*, void* userData) {
    auto& arrivals = *static_cast<Arrivals*>(userData);
    std::lock_guard<std::mutex> lock(arrivals.mutex);
    ++arrivals.bundles;
    arrivals.arrived.notify_all();
}

class DriverDeniedSession : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
    }
};

TEST_F(DriverDeniedSession, TheEngineIsLeftOutAsItsMachineQueryFailsAndALaterSessionCollects) {
    setenv("HX_SIM_PROFILE", HX_DRIVER_DENIED_PROFILE, 1);
    qvlSession* session = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qvlInitialize(&session), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("ERROR: getting system info!\n", 0), 0u) << err;
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
    EXPECT_NE(err.find("[qvl] halvorix: disabled -- Initialize failed"), std::string::npos) << err;
    const char* capabilities = nullptr;
    ASSERT_EQ(qvlGetCapabilities(session, &capabilities), 0u);
    EXPECT_EQ(std::string(capabilities).find("hw-cpu-pstate"), std::string::npos) << capabilities;
    EXPECT_EQ(qvlDestroy(session), 0u);

    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    ASSERT_EQ(qvlInitialize(&session), 0u);
    Arrivals arrivals;
    const std::string configuration = hx_test::collectionConfiguration(true, 10000000, {"hw-cpu-pstate"});
    ASSERT_EQ(qvlConfigure(session, configuration.c_str()), 0u);
    ASSERT_EQ(qvlSetDataCallback(session, &countBundle, &arrivals), 0u);
    ASSERT_EQ(qvlStart(session), 0u);
    {
        std::unique_lock<std::mutex> lock(arrivals.mutex);
        EXPECT_TRUE(arrivals.arrived.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals.bundles > 0; }));
    }
    EXPECT_EQ(qvlStop(session), 0u);
    EXPECT_EQ(qvlDestroy(session), 0u);
}

}  // namespace
