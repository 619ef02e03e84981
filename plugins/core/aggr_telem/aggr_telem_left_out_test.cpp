// Replays of two telemetry endpoints through the value, delta and package
// C-state debug instances, the second endpoint's GUID naming no known device
// (or a known one): the unknown endpoint is told once and left out, wherever it
// stands in the payload, and every sample of the known one is reported; an
// unknown endpoint of several sub-entities is told once per pass; a feature
// whose only endpoint is unknown ends as one whose samples were read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "aggr_telem/aggr_telem_pkgc_dbg.h"
#include "aggr_telem/aggr_telem_power.h"
#include "aggr_telem/aggr_telem_test_support.h"
#include "aggr_telem/aggr_telem_thermals.h"
#include "base/test_loggers.h"
#include "jvx_telem/jvx_telem_delta.h"
#include "jvx_telem_thermals/jvx_telem_thermals.h"

namespace {

using hxtest::EndpointCase;
using hxtest::ReplayHarness;
using hxtest::withFeature;

constexpr uint32_t c_socGuid = 0x03072005;

// A feature with counter A on SoC endpoint 1 and B on endpoint 2; the words of A and B per sample.
struct Family {
    const char* name;
    std::function<std::unique_ptr<MetricPlugin>()> make;
    int metricId;
    const char* key;
    hxtest::TelemCounter a;
    hxtest::TelemCounter b;
    std::vector<std::array<uint64_t, 3>> samples;  // TSC, A, B
    const char* title;
    const char* feature;
    std::vector<std::string> bothKnown;  // the points with both endpoints known
    std::vector<std::string> aOnly;      // the points with B's endpoint left out
};

// Where B's endpoint stands and whether the device table knows it.
struct Placement {
    const char* name;
    bool bFirst;
    bool bKnown;
};

void PrintTo(const Family& f, std::ostream* out) { *out << f.name; }
void PrintTo(const Placement& p, std::ostream* out) { *out << p.name; }

class LeftOutEndpoints : public ::testing::TestWithParam<std::tuple<Family, Placement>> {};

TEST_P(LeftOutEndpoints, AnEndpointOfNoKnownDeviceIsLeftOutAndTheRestReported) {
    const auto& [family, placement] = GetParam();
    const EndpointCase c{placement.name, placement.bFirst, placement.bKnown ? c_socGuid : hxtest::c_unplacedGuid,
                         placement.bKnown ? family.bothKnown : family.aOnly, !placement.bKnown};
    ReplayHarness harness;
    hxtest::addEndpoint(harness, 1, c_socGuid);
    hxtest::addEndpoint(harness, 2, c.guidOfB);
    hxtest::addTelemMessage(harness, family.metricId, family.key, hxtest::inPayloadOrder(c, family.a, family.b));
    for (const auto& [tsc, a, b] : family.samples) hxtest::addEndpointSample(harness, tsc, family.metricId, c, a, b);
    const std::unique_ptr<MetricPlugin> plugin = family.make();
    harness.runDirect(*plugin);
    const std::string log = harness.takeLog();
    EXPECT_EQ(hxtest::pointValues(harness.writer(), family.title), c.expected) << log;
    hxtest::expectLeftOutTold(harness, log, family.feature, 2, c.guidOfB, "values", c.told);
}

// Readings: A 40 then 41, B 60 then 61.
const Family c_value{"value",
                     withFeature<AggrTelemThermals>(5),
                     5,
                     "PMT-SOC-TEMP",
                     {1, "7:0", "A"},
                     {2, "7:0", "B"},
                     {{2000, 40, 60}, {3000, 41, 61}},
                     "SoC Domain Temperatures",
                     "soc-temp",
                     {"A=40.0(1000) B=60.0(1000)", "A=41.0(1000) B=61.0(1000)"},
                     {"A=40.0(1000)", "A=41.0(1000)"}};

// Counters: A 10, 60, 160 and B 100, 130, 190; each delta against the sample before.
const Family c_delta{"delta",
                     withFeature<AggrTelemPower>(7),
                     7,
                     "PMT-SOC-PWR",
                     {1, "31:0", "A"},
                     {2, "31:0", "B"},
                     {{2000, 10, 100}, {3000, 60, 130}, {4000, 160, 190}},
                     "SoC Power",
                     "soc-pwr",
                     {"SoC/A=50.0(2000) SoC/B=30.0(2000)", "SoC/A=100.0(1000) SoC/B=60.0(1000)"},
                     {"SoC/A=50.0(2000)", "SoC/A=100.0(1000)"}};

// Wake counters: USB 5, 9, 10 and GT 100, 150, 160; each delta against the sample before.
const Family c_packageCstateDebug{"package_cstate_debug",
                                  withFeature<AggrTelemPkgCDbg>(2),
                                  2,
                                  "PMT-CPU-PKGC-DBG",
                                  {1, "31:0", "PKG-WAKE-CAUSE-USB"},
                                  {2, "31:0", "PKG-WAKE-CAUSE-GT"},
                                  {{1000, 5, 100}, {2000, 9, 150}, {3000, 10, 160}},
                                  "CPU Package C-State Debug (Package Wake Cause)",
                                  "cpu-pkgc-dbg",
                                  {"/USB=4(1000) /GT=50(1000)", "/USB=1(1000) /GT=10(1000)"},
                                  {"/USB=4(1000)", "/USB=1(1000)"}};

INSTANTIATE_TEST_SUITE_P(
    Devices, LeftOutEndpoints,
    ::testing::Combine(::testing::Values(c_value, c_delta, c_packageCstateDebug),
                       ::testing::Values(Placement{"both_known", false, true},
                                         Placement{"unknown_after_known", false, false},
                                         Placement{"unknown_before_known", true, false})),
    [](const ::testing::TestParamInfo<std::tuple<Family, Placement>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The delta family with counters on sub-entities: A on Core0 of the known endpoint 1,
// B and C on Core0 and Core1 of the unknown endpoint 2. The unknown endpoint is told
// once in each pass, though the pass leaves out each of its two keys; a second read of
// the same collection tells it again.
TEST(LeftOutEndpointOfSubEntities, IsToldOncePerPass) {
    ReplayHarness harness;
    hxtest::addEndpoint(harness, 1, c_socGuid);
    hxtest::addEndpoint(harness, 2, hxtest::c_unplacedGuid);
    hxtest::addTelemMessage(harness, 7, "PMT-SOC-PWR",
                            {{1, "31:0", "A", {{"ENTITY", "SoC/Core0"}}},
                             {2, "31:0", "B", {{"ENTITY", "SoC/Core0"}}},
                             {2, "31:0", "C", {{"ENTITY", "SoC/Core1"}}}});
    harness.addCounters(2000, 0, 7, 0, {10, 100, 200});
    harness.addCounters(3000, 0, 7, 0, {60, 130, 250});
    harness.addCounters(4000, 0, 7, 0, {160, 190, 330});
    const std::unique_ptr<MetricPlugin> plugin = withFeature<AggrTelemPower>(7)();
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        if (pass > 1) {
            harness.readAgain(*plugin);
            harness.environment().queuedTextMessages.clear();
        }
        harness.runDirect(*plugin);
        const std::string log = harness.takeLog();
        EXPECT_EQ(hxtest::pointValues(harness.writer(), "SoC Power"),
                  (std::vector<std::string>{"Core0/A=50.0(2000)", "Core0/A=100.0(1000)"}))
            << log;
        hxtest::expectLeftOutTold(harness, log, "soc-pwr", 2, hxtest::c_unplacedGuid, "values", true);
    }
}

// A feature whose one counter lies on an endpoint of no known device: its samples were read,
// so it ends as a feature whose metric stayed empty (the value instances say so at level 2),
// not as one without samples (the NOTE and 1).
struct OnlyEndpointUnknown {
    const char* name;
    std::function<std::unique_ptr<MetricPlugin>()> make;
    int metricId;
    const char* key;
    hxtest::TelemCounter counter;
    const char* feature;
    std::string end;  // the line the end of the reports logs at level 2, or empty for none
};

void PrintTo(const OnlyEndpointUnknown& c, std::ostream* out) { *out << c.name; }

class FeatureOfAnUnknownEndpoint : public ::testing::TestWithParam<OnlyEndpointUnknown> {};

TEST_P(FeatureOfAnUnknownEndpoint, EndsAsAFeatureWhoseMetricStayedEmpty) {
    const OnlyEndpointUnknown& c = GetParam();
    ReplayHarness harness;
    hxtest::addEndpoint(harness, 2, hxtest::c_unplacedGuid);
    hxtest::addTelemMessage(harness, c.metricId, c.key, {c.counter});
    for (uint64_t tsc : {2000, 3000, 4000}) {
        harness.addCounters(tsc, 0, static_cast<uint8_t>(c.metricId), 0, {tsc / 100});
    }
    const std::unique_ptr<MetricPlugin> plugin = c.make();
    harness.openDirect(*plugin);
    harness.deliverRecords(*plugin);
    harness.takeLog();
    const auto& output = *static_cast<hxtest::RecordingLogger*>(harness.environment().outputLogger);
    const auto& error = *static_cast<hxtest::RecordingLogger*>(harness.environment().errorLogger);
    const size_t outputBefore = output.all().size();
    const size_t errorBefore = error.all().size();
    EXPECT_EQ(plugin->finalizeReports(), 0);
    EXPECT_EQ(output.all().substr(outputBefore), c.end);
    EXPECT_EQ(error.all().substr(errorBefore), "");
    const auto& notes = harness.environment().queuedTextMessages;
    const std::string note =
        "NOTE: '" + std::string(c.feature) + "' did not have enough valid samples to produce a table!";
    EXPECT_EQ(std::count(notes.begin(), notes.end(), note), 0);
}

const std::string c_emptyMetric = "WARNING: finalizeReport() called for non-existent/empty metric container\n";

INSTANTIATE_TEST_SUITE_P(
    Families, FeatureOfAnUnknownEndpoint,
    ::testing::Values(
        OnlyEndpointUnknown{"delta", withFeature<AggrTelemPower>(7), 7, "PMT-SOC-PWR", {2, "31:0", "A"}, "soc-pwr", ""},
        OnlyEndpointUnknown{"value", withFeature<AggrTelemThermals>(5), 5, "PMT-SOC-TEMP", {2, "7:0", "A"}, "soc-temp",
                            c_emptyMetric},
        OnlyEndpointUnknown{"device_delta", withFeature<JvxTelemDelta>(0), 0, "PMT-DGFX-CARD-PWR", {2, "31:0", "E"},
                            "dgfx-card-pwr", ""},
        OnlyEndpointUnknown{"device_thermals", withFeature<JvxTelemThermals>(2), 2, "PMT-DGFX-HBM-TEMP",
                            {2, "15:0", "Temperature", {{"ENTITY", "GPU/HBM0"}}}, "dgfx-hbm-temp", c_emptyMetric}),
    [](const ::testing::TestParamInfo<OnlyEndpointUnknown>& info) { return std::string(info.param.name); });

}  // namespace
