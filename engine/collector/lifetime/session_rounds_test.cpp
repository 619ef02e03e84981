// Three collections after each other in one session of the telemetry library,
// with the engine as its collector on the reference simulated platform:
// continuous ones that deliver data, and file-mode ones post-processed into
// reports. Every round works on what its own configuration made, nothing of
// an earlier round's writers, streams or metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "collection_configuration.h"
#include "qvl.h"

namespace {

namespace fs = std::filesystem;

struct Deliveries {
    std::mutex mutex;
    std::condition_variable arrived;
    int bundles = 0;

    bool waitForOne() {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [this] { return bundles > 0; });
    }
};

void countBundle(_qvlDataBundle*, void* userData) {
    auto& deliveries = *static_cast<Deliveries*>(userData);
    std::lock_guard<std::mutex> lock(deliveries.mutex);
    ++deliveries.bundles;
    deliveries.arrived.notify_all();
}

// The P-states of the reference platform, with its continuous frequency in a
// continuous collection and its C-states in a file-mode one (what each mode
// can collect there).
std::string configuration(bool continuous, const std::string& outputPath) {
    return hx_test::collectionConfiguration(
        continuous, 10000000, {continuous ? "cpu-frequency-continuous" : "hw-cpu-cstate", "hw-cpu-pstate"}, outputPath);
}

class SessionRounds : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
    }
    void SetUp() override { ASSERT_EQ(qvlInitialize(&m_session), 0u); }
    void TearDown() override { EXPECT_EQ(qvlDestroy(m_session), 0u); }

    qvlSession* m_session = nullptr;
};

TEST_F(SessionRounds, ContinuousCollectionsEachDeliver) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        Deliveries deliveries;
        ASSERT_EQ(qvlConfigure(m_session, configuration(true, "").c_str()), 0u);
        ASSERT_EQ(qvlSetDataCallback(m_session, &countBundle, &deliveries), 0u);
        ASSERT_EQ(qvlStart(m_session), 0u);
        EXPECT_TRUE(deliveries.waitForOne());
        ASSERT_EQ(qvlStop(m_session), 0u);
    }
}

TEST_F(SessionRounds, FileCollectionsEachMakeTheirReport) {
    const fs::path directory = fs::path(HX_ROUNDS_OUTPUT_DIR) / "file-rounds";
    fs::remove_all(directory);
    fs::create_directories(directory);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const fs::path output = directory / ("round" + std::to_string(round));
        ASSERT_EQ(qvlConfigure(m_session, configuration(false, output.string()).c_str()), 0u);
        ASSERT_EQ(qvlStart(m_session), 0u);
        ASSERT_EQ(qvlStop(m_session), 0u);
        ASSERT_EQ(qvlAggregateData(m_session), 0u);
        EXPECT_TRUE(fs::exists(output.string() + ".halvorix.csv")) << output;
    }
}

}  // namespace
