// A result read twice (a collection post-processed again by a second
// aggregation): every telemetry plug-in that declares its counters from the
// result's message metadata is told that a read begins, as the metric manager
// tells it, takes the counters the second read declares in place of the
// first's, and reports the second read as the first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_pkgc_dbg.h"
#include "aggr_telem/aggr_telem_power.h"
#include "aggr_telem/aggr_telem_test_support.h"
#include "aggr_telem/aggr_telem_thermals.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::withFeature;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;
using hxtest::pointValues;

constexpr uint32_t c_socGuid = 0x03072005;

struct Reread {
    const char* name;
    std::function<std::unique_ptr<MetricPlugin>()> make;
    int metricId;
    const char* key;
    const char* field;
    const char* title;
};

class SecondRead : public ::testing::TestWithParam<Reread> {};

TEST_P(SecondRead, ReportsAsTheFirst) {
    const Reread& c = GetParam();
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c.metricId, c.key, {{1, "31:0", c.field}});
    harness.addCounters(1000, 0, c.metricId, 0, {45});
    harness.addCounters(2000, 0, c.metricId, 0, {46});
    harness.addCounters(3000, 0, c.metricId, 0, {48});
    const std::unique_ptr<MetricPlugin> plugin = c.make();
    harness.runDirect(*plugin);
    const std::vector<std::string> first = pointValues(harness.writer(), c.title);
    ASSERT_FALSE(first.empty()) << harness.takeLog();
    plugin->beginResultRead();
    harness.runDirect(*plugin);
    std::vector<std::string> twice = first;
    twice.insert(twice.end(), first.begin(), first.end());
    EXPECT_EQ(pointValues(harness.writer(), c.title), twice) << harness.takeLog();
}

INSTANTIATE_TEST_SUITE_P(
    TelemetryPlugins, SecondRead,
    ::testing::Values(Reread{"power_deltas", withFeature<AggrTelemPower>(7), 7, "PMT-SOC-PWR", "E", "SoC Power"},
                      Reread{"thermal_values", withFeature<AggrTelemThermals>(5), 5, "PMT-SOC-TEMP", "Die",
                             "SoC Domain Temperatures"},
                      Reread{"package_cstate_debug_counts", withFeature<AggrTelemPkgCDbg>(2), 2, "PMT-CPU-PKGC-DBG",
                             "PKG-WAKE-CAUSE-USB", "CPU Package C-State Debug (Package Wake Cause)"}),
    [](const ::testing::TestParamInfo<Reread>& info) { return std::string(info.param.name); });

}  // namespace
