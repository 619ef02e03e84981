/*
 * Checks the driver requirements against simulated drivers. Each table row describes a driver, a
 * sampling quantum and a requirement; the loop installs that driver as the transport, asks the
 * requirement through `holds` and removes the driver again. A second test pins the requirement
 * names and that neither is inverted.
 */
#include "requirements/core_requirements.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/test_loggers.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "simdriver/simulated_driver.h"
#include "system/system_metadata.h"

namespace {

struct RequirementCase {
    const char* label;
    const char* driver;  // the profile's driver section
    // 0 means file mode; any other value makes the collection continuous, which a 2.6 driver
    // cannot serve.
    uint32_t quantumUs;
    std::shared_ptr<pwr::PluginRequirement> requirement;
    bool satisfied;
};

std::shared_ptr<pwr::PluginRequirement> kernel(const std::string& name = "") {
    return std::make_shared<HXKernelCollectorRequirement>(name);
}
std::shared_ptr<pwr::PluginRequirement> aggr(bool check) { return std::make_shared<AggrTelemRequirement>(check); }

TEST(CoreRequirements, DecidedByDriverVersionModeAndCollectorNames) {
    const char* v26 = R"({"version": "2.6.1"})";
    const char* v27 = R"({"version": "2.7.0"})";
    // The collector profiles give no version. Their rows use quantum 0, so the outcome depends on
    // the collector names and not on how recent the driver is.
    const char* pmtOnly = R"({"names": {"collectors": {"MSR": 1, "PMT": 2}}})";
    const char* ctaOnly = R"({"names": {"collectors": {"CTA": 3}}})";
    const char* neither = R"({"names": {"collectors": {"IPC": 4}}})";
    const char* absent = R"({"present": false})";
    const RequirementCase cases[] = {
        {"2.6 continuous, kernel", v26, 1000, kernel(), false},
        {"2.6 continuous, aggr", v26, 1000, aggr(false), false},
        {"2.6 file mode, kernel", v26, 0, kernel(), true},
        {"2.6 file mode, aggr", v26, 0, aggr(false), true},
        {"2.7 continuous, kernel", v27, 1000, kernel(), true},
        {"2.7 continuous, aggr", v27, 1000, aggr(false), true},
        {"PMT without CTA", pmtOnly, 0, aggr(true), true},
        {"CTA without PMT", ctaOnly, 0, aggr(true), true},
        {"neither telemetry collector", neither, 0, aggr(true), false},
        {"named collector offered", pmtOnly, 0, kernel("MSR"), true},
        {"named collector missing", neither, 0, kernel("MSR"), false},
        {"no driver, kernel", absent, 0, kernel(), false},
        {"no driver, aggr", absent, 0, aggr(false), false},
    };
    hxtest::ScopedEnvironment env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        // The row's driver text is pasted in as a JSON value, so it must be a complete object. A
        // profile that fails to parse ends the test here, before any transport is installed.
        auto driver = hxsim::SimulatedDriver::fromProfileText(
            std::string(R"({"cpuid": {"cpus": 1, "leaves": []}, "driver": )") + c.driver + "}", error);
        ASSERT_TRUE(driver) << error;
        pwr::installDriverTransport(driver);
        // The connection is shared by all rows, so it is finalized after each transport is
        // installed and again before it is removed; a row must not be answered from the connection
        // of another.
        driverConnection().finalize();
        pwr::SystemMetadata system;
        system.continuousQuantumUs = c.quantumUs;
        // A mismatch is only recorded, not fatal, so the clean-up below still runs and the
        // remaining rows are checked.
        EXPECT_EQ(c.requirement->holds(system, {}), c.satisfied);
        driverConnection().finalize();
        pwr::installDriverTransport(nullptr);
    }
}

TEST(CoreRequirements, NamesAndPolarity) {
    EXPECT_EQ(kernel()->getName(), "HXKernelRequirement");
    EXPECT_EQ(aggr(true)->getName(), "AggrTelemRequirement");
    EXPECT_FALSE(kernel()->isInverted());
    EXPECT_FALSE(aggr(true)->isInverted());
}

}  // namespace
