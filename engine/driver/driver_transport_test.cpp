/*
 * Checks which transport is chosen when the environment selects the simulated driver, first with a
 * profile that cannot be used and then with a usable one. The fixture sets and clears the
 * variables around the test, and profiles are written as files in a scratch directory so that
 * HX_SIM_PROFILE can name them.
 */
#include "driver/driver_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/test_loggers.h"
#include "fake_tree.h"

namespace {

class SimulatedTransport : public ::testing::Test {
protected:
    void SetUp() override { setenv("HX_SIM_DRIVER", "1", 1); }
    void TearDown() override {
        unsetenv("HX_SIM_DRIVER");
        unsetenv("HX_SIM_PROFILE");
    }
    std::string profile(const std::string& name, const std::string& text) {
        const std::string path = hxtest::scratchDir() + "/" + name;
        // The temporary stream is destroyed at the end of this statement, so the text is on disk
        // before the path is handed out.
        std::ofstream(path) << text;
        return path;
    }
    hxtest::ScopedEnvironment m_env;
};

// The user asked for the simulated driver: a profile it cannot use ends every
// access with the reason given once, and the real device is never opened instead.
TEST_F(SimulatedTransport, UnusableProfileNeverFallsBackToTheRealDevice) {
    const std::string broken = profile("broken.json", R"({"cpuid": {"cpus": "sixteen"}})");
    setenv("HX_SIM_PROFILE", broken.c_str(), 1);
    const auto transport = pwr::driverTransport();
    EXPECT_NE(transport, pwr::systemDriverTransport());
    // Cleared so that the ENODEV expected below can only come from this open.
    errno = 0;
    EXPECT_EQ(transport->open(pwr::driverDevicePath().c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_NE(transport->access(pwr::driverDevicePath().c_str(), 0), 0);
    EXPECT_EQ(pwr::driverTransport(), transport) << "the reason is given once";
    const std::string errors = m_env.error.all();
    EXPECT_NE(errors.find("FATAL: the simulated driver (HX_SIM_DRIVER=1) cannot use the platform profile " + broken +
                          ": \"cpuid.cpus\" must be a number from 1 to 65534"),
              std::string::npos)
        << errors;

    // A usable profile named afterwards is taken.
    setenv("HX_SIM_PROFILE", profile("usable.json", R"({"cpuid": {"cpus": 2}})").c_str(), 1);
    // The choice must follow the changed variable at the next call, with no transport installed in
    // between.
    const auto usable = pwr::driverTransport();
    const int fd = usable->open(pwr::driverDevicePath().c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(usable->close(fd), 0);
}

}  // namespace
