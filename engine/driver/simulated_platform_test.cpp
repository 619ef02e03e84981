/*
 * Runs a table of environment settings through both text functions and compares the results. Each
 * case gives the two variables, the exact platform text and whether advice is due. The tests set
 * the variables themselves and the fixture clears them afterwards, so one case does not leak into
 * the next.
 */
#include "driver/simulated_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct SimulationCase {
    const char* name;
    const char* driver;   // HX_SIM_DRIVER, null for unset
    const char* profile;  // HX_SIM_PROFILE, null for unset
    const char* text;
    bool advised;  // the platform cannot be identified, and the user is told what to set
};

// Only clears variables; a test starts from whatever the process environment holds, so a null in
// the table means unset only if neither variable was set from outside.
class SimulatedPlatform : public ::testing::TestWithParam<SimulationCase> {
protected:
    void TearDown() override {
        unsetenv("HX_SIM_DRIVER");
        unsetenv("HX_SIM_PROFILE");
    }
};

TEST_P(SimulatedPlatform, IsNamedWithWhatStandsInForTheHardware) {
    const SimulationCase& c = GetParam();
    // Null skips the call and leaves the variable unset, while "" sets it to an empty value; the
    // table covers both for the profile.
    if (c.driver != nullptr) setenv("HX_SIM_DRIVER", c.driver, 1);
    if (c.profile != nullptr) setenv("HX_SIM_PROFILE", c.profile, 1);
    EXPECT_EQ(pwr::simulatedPlatformText(), c.text);
}

TEST_P(SimulatedPlatform, WithoutAProfileForTheSimulatedDriverTellsWhatToSet) {
    const SimulationCase& c = GetParam();
    if (c.driver != nullptr) setenv("HX_SIM_DRIVER", c.driver, 1);
    if (c.profile != nullptr) setenv("HX_SIM_PROFILE", c.profile, 1);
    const std::string advice = pwr::unidentifiedPlatformAdvice();
    // Checked in both directions: advice must appear when it is due and be empty in the other
    // cases.
    EXPECT_EQ(!advice.empty(), c.advised) << advice;
    if (c.advised) {
        EXPECT_NE(advice.find("Set HX_SIM_PROFILE to a simulated machine's profile"), std::string::npos) << advice;
        EXPECT_NE(advice.find("reference/reference.json"), std::string::npos) << advice;
    }
}

// The seven cases run through both tests, giving fourteen. The lambda turns each case name into
// part of the test name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedPlatform,
    ::testing::Values(
        SimulationCase{"real_machine", nullptr, nullptr, "", false},
        SimulationCase{"driver_other_than_1_is_the_real_one", "0", nullptr, "", false},
        SimulationCase{"empty_profile_is_none", nullptr, "", "", false},
        SimulationCase{"driver_and_processor", "1", "/p/reference.json",
                       "kernel driver and processor from the platform profile /p/reference.json", false},
        SimulationCase{"driver_without_profile", "1", nullptr,
                       "kernel driver with its built-in defaults (HX_SIM_PROFILE is not set); the processor is this "
                       "machine's",
                       true},
        SimulationCase{"driver_with_an_empty_profile", "1", "",
                       "kernel driver with its built-in defaults (HX_SIM_PROFILE is not set); the processor is this "
                       "machine's",
                       true},
        SimulationCase{"processor_only", nullptr, "/p/dual-socket.json",
                       "processor from the platform profile /p/dual-socket.json; the kernel driver is this machine's",
                       false}),
    [](const ::testing::TestParamInfo<SimulationCase>& info) { return std::string(info.param.name); });

}  // namespace
