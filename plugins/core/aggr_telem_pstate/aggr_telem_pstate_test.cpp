// The telemetry P-state plug-in driven through the engine's order: frequency
// fields in MHz, the plug-in's own refusal texts, resets it does not take and
// the hidden integrated-graphics row.
#include <gtest/gtest.h>

#include "aggr_telem/aggr_telem_test_support.h"
#include "aggr_telem_pstate/aggr_telem_pstate.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "environment/plugin_environment.h"
#include "messages/metric.h"
#include "system/keyvalue_metadata.h"
#include "testing/metric_plugin_harness.h"

namespace {

using hxtest::MetricPluginHarness;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;
using hxtest::pointValues;

constexpr uint32_t c_socGuid = 0x03072005;
constexpr int c_npuPState = 0;  // "npu-pstate"

// Each case drives one field: bits cuts it out of the 64-bit reading as msb:lsb, declarations are
// attached to the field, and expected is the whole text of the single point, with its duration in
// brackets.
struct FrequencyCase {
    const char* name;
    std::string bits;
    std::vector<std::pair<std::string, std::string>> declarations;
    uint64_t reading;
    std::string expected;
};

class PStateFrequencies : public ::testing::TestWithParam<FrequencyCase> {};

TEST_P(PStateFrequencies, ReportTheFieldInMHz) {
    const FrequencyCase& c = GetParam();
    MetricPluginHarness harness;
    AggrTelemPState plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "npu-pstate", {{"STATE-GROUP", "Clock"}}), 0);
    addEndpoint(harness, 1, c_socGuid);
    // The counter names endpoint 1, the one added just above, and the row id must be the one the
    // sample below carries.
    addTelemMessage(harness, c_npuPState, "PMT-NPU-PSTATE", {{1, c.bits, "Ratio", c.declarations}});
    harness.addCounters(2000, 0, c_npuPState, 0, {c.reading});
    harness.run(plugin);
    EXPECT_EQ(pointValues(harness.writer(), "Neural Processing Unit (NPU) P-State"), std::vector<std::string>{c.expected})
        << harness.takeLog();
    // ASSERT_NE leaves the test on a null metric, so the checks after it can dereference the
    // pointer.
    const pwr::Metric* metric = plugin.instance(c_npuPState)->metric();
    ASSERT_NE(metric, nullptr);
    EXPECT_EQ(metric->getQuantity(), pwr::Quantity::frequency());
    EXPECT_EQ(metric->getMetricContainerTag(), "PMT-VALUE");
    EXPECT_EQ(metric->getFeatureSwitchTag(), "PMT-NPU-PSTATE");
    EXPECT_EQ(metric->getDescriptorGroupInfo()->getName(), "Clock");
}

// Worked readings: 0x2A is 42, times 100 gives 4200. Bits 15:8 of 0x1600 are 0x16, that is 22, and
// the result 2200 shows that DIVIDER 2 takes no part. U8.8 reads 0x0180 as 384 / 256 = 1.5. A
// declared scale of 0 is applied as it stands and gives 0.0, while a field with no scale keeps its
// raw 42.
INSTANTIATE_TEST_SUITE_P(
    Examples, PStateFrequencies,
    ::testing::Values(FrequencyCase{"scaled_ratio", "7:0", {{"SCALE-FACTOR", "100"}}, 0x2A, "Ratio=4200.0(1000)"},
                      FrequencyCase{"divider_not_applied", "15:8", {{"SCALE-FACTOR", "100"}, {"DIVIDER", "2"}}, 0x1600,
                                    "Ratio=2200.0(1000)"},
                      FrequencyCase{"q_format", "15:0", {{"DATA-FORMAT", "U8.8"}}, 0x0180, "Ratio=1.5(1000)"},
                      FrequencyCase{"zero_scale", "7:0", {{"SCALE-FACTOR", "0"}}, 0x2A, "Ratio=0.0(1000)"},
                      FrequencyCase{"no_scale", "7:0", {}, 0x2A, "Ratio=42.0(1000)"}),
    [](const ::testing::TestParamInfo<FrequencyCase>& info) { return std::string(info.param.name); });

// Id 99 belongs to no instance, so the record must be refused with 1 and both error texts. A
// feature name that matches no row is refused as well, with a text that repeats the name.
TEST(AggrTelemPState, UnknownMetricIdIsRefusedWithItsOwnTexts) {
    MetricPluginHarness harness;
    harness.environment().debugLevel = 2;
    AggrTelemPState plugin;
    pwr::MetricMetadata record(harness.pluginId(), 99);
    record.addValue("STATE-GROUP", "Clock");
    EXPECT_EQ(plugin.processMetadata(harness.system(), &record), 1);
    const std::string log = harness.takeLog();
    EXPECT_NE(log.find("ERROR: Non-existent metricID found!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: Unknown metricID\n"), std::string::npos) << log;
    EXPECT_EQ(harness.initializeCollection(plugin, "no-such-pstate"), 1);
    EXPECT_NE(harness.takeLog().find("Unable to find metric id for no-such-pstate"), std::string::npos);
}

// The plug-in takes no resets: the record at the reset is dropped, the next one is reported.
TEST(AggrTelemPState, SampleAtAResetIsDroppedAndDeviceResetsAreTaken) {
    MetricPluginHarness harness;
    AggrTelemPState plugin;
    // A device reset is answered with 0 even here, before any collection has been initialized.
    EXPECT_EQ(plugin.pmtDevReset(3, 100, harness.system()), 0);
    ASSERT_EQ(harness.initializeCollection(plugin, "pmt-hw-igfx-pstate"), 0);  // hidden row, requested by name
    const int id = 8;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, id, "PMT-HIDDEN-HW-IGFX-PSTATE", {{1, "7:0", "Freq"}});
    harness.addCounters(2000, 0, id, 0, {10});
    harness.addCounters(3000, 0, id, 0, {20});
    harness.addCounters(4000, 0, id, 0, {30});
    // The reset carries the TSC of the second sample, so the value 20 is missing from the output.
    // The value 30 then covers 4000 - 2000 = 2000 ticks, back to the last reported sample.
    harness.addReset(id, 0, 3000, 1);
    harness.run(plugin);
    EXPECT_EQ(pointValues(harness.writer(), "Platform Telemetry Integrated Graphics P-State"),
              (std::vector<std::string>{"Freq=10.0(1000)", "Freq=30.0(2000)"}))
        << harness.takeLog();
}

}  // namespace
