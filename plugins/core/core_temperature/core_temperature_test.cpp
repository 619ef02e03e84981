// Core temperatures through the core temperature plug-in: the readout
// conversion, the TjMax configuration, and replays of thermal status readings
// (sampling cycles of cores with two logical processors, the low-overhead mode,
// restarts and dropped records, a second collection) as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_temperature/core_temperature.h"
#include "messages/metric.h"
#include "plugins/plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;

std::vector<std::string> points(const hxtest::TableDumpWriter& writer) {
    return hxtest::timedPoints(writer, "Temperature Metrics");
}

// A valid reading (bit 31) `readout` degrees below TjMax.
uint64_t reading(uint64_t readout) { return (uint64_t{1} << 31) | (readout << 16); }

TEST(CoreTemperatureReadout, TjMaxLessTheReadoutOfAValidReading) {
    ReplayHarness harness;
    harness.addMetricRecord(13, {{"CORE-TEMP_TJMAX_TJMAX-CONST", "100"}});
    CoreTemperature plugin;
    EXPECT_EQ(plugin.GetTemperature(reading(20)), 0u);  // no TjMax yet
    ASSERT_EQ(plugin.processMetadata(harness.system(), harness.metadata().front()), 0);
    EXPECT_EQ(plugin.tjMax(), 100u);
    const std::vector<std::pair<uint64_t, uint32_t>> cases = {
        {reading(20), 80}, {reading(0), 100}, {reading(120), 100}, {(uint64_t{1} << 31) - 1, 100},
        {reading(20) | 0xFF80FFFF, 80},  // bits around the readout do not count
    };
    for (const auto& [status, temperature] : cases) {
        EXPECT_EQ(plugin.GetTemperature(status), temperature) << std::hex << status;
    }
}

struct ConfigCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pairs;
    int result;
    std::vector<std::pair<std::string, std::string>> stored;
    const char* warning;  // "" for none
};

class TjMaxConfiguration : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(TjMaxConfiguration, BecomesMetricMetadata) {
    const ConfigCase& c = GetParam();
    ReplayHarness harness;
    CoreTemperature plugin;
    plugin.setId(4);
    std::vector<pwr::InputMsg*> inputs;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(plugin.initializeCollection(inputs, metadata, c.pairs, harness.system(), FeatureMetadata{"core-temp", ""}),
              c.result);
    std::vector<std::pair<std::string, std::string>> stored;
    for (pwr::Metadata* record : metadata) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(record);
        EXPECT_EQ(metric->getPluginID(), 4);
        EXPECT_EQ(metric->getMetricID(), 13);
        stored.insert(stored.end(), metric->getValues().begin(), metric->getValues().end());
        delete record;
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_TRUE(inputs.empty());
    const std::string log = harness.takeLog();
    if (*c.warning != '\0') {
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TjMaxConfiguration,
    ::testing::Values(
        ConfigCase{"bit_field_of_a_register_value",
                   {{"CORE-TEMP_M_TJMAX-MASK-LOW", "16"}, {"CORE-TEMP_M_TJMAX-MASK-HIGH", "23"},
                    {"CORE-TEMP_T_TJMAX-VAL", "0x5A640000"}},
                   0,
                   {{"CORE-TEMP_T_TJMAX-VAL", "100"}},
                   ""},
        ConfigCase{"constant", {{"X", "1"}, {"CORE-TEMP_T_TJMAX-CONST", "95"}}, 0, {{"CORE-TEMP_T_TJMAX-CONST", "95"}}, ""},
        ConfigCase{"value_before_its_masks", {{"TJMAX-VAL", "0x640000"}, {"TJMAX-MASK-LOW", "16"}}, -1, {},
                   "WARNING: low = 0, high = 0, must BOTH be non-zero!\n"},
        // A field the 32-bit mask cannot hold, or a reversed one, is refused
        // rather than shifted by its width.
        ConfigCase{"field_too_wide", {{"TJMAX-MASK-LOW", "1"}, {"TJMAX-MASK-HIGH", "40"}, {"TJMAX-VAL", "7"}}, -1, {},
                   "WARNING: low = 1, high = 40 is not a field of 1 to 31 bits!\n"},
        ConfigCase{"reversed_field", {{"TJMAX-MASK-LOW", "23"}, {"TJMAX-MASK-HIGH", "16"}, {"TJMAX-VAL", "7"}}, -1, {},
                   "WARNING: low = 23, high = 16 is not a field of 1 to 31 bits!\n"},
        // The widest field the mask holds: bits 31..1 of 0xFFFFFFFF.
        ConfigCase{"widest_field", {{"TJMAX-MASK-LOW", "1"}, {"TJMAX-MASK-HIGH", "31"}, {"TJMAX-VAL", "0xFFFFFFFF"}}, 0,
                   {{"TJMAX-VAL", "2147483647"}}, ""},
        // The value has bits 0 to 63: its top bit is a field of its own, while a
        // narrow field at or past bit 64 names no bit of it and would shift the
        // value by 64 or more.
        ConfigCase{"top_bit", {{"TJMAX-MASK-LOW", "63"}, {"TJMAX-MASK-HIGH", "63"}, {"TJMAX-VAL", "0x8000000000000000"}},
                   0, {{"TJMAX-VAL", "1"}}, ""},
        ConfigCase{"field_past_the_value", {{"TJMAX-MASK-LOW", "64"}, {"TJMAX-MASK-HIGH", "64"}, {"TJMAX-VAL", "7"}}, -1,
                   {}, "WARNING: low = 64, high = 64 is not a field of bits 0 to 63!\n"},
        ConfigCase{"field_far_past_the_value",
                   {{"TJMAX-MASK-LOW", "100"}, {"TJMAX-MASK-HIGH", "107"}, {"TJMAX-VAL", "0x640000"}}, -1, {},
                   "WARNING: low = 100, high = 107 is not a field of bits 0 to 63!\n"},
        ConfigCase{"field_across_the_top_bit",
                   {{"TJMAX-MASK-LOW", "60"}, {"TJMAX-MASK-HIGH", "67"}, {"TJMAX-VAL", "0xF000000000000000"}}, -1, {},
                   "WARNING: low = 60, high = 67 is not a field of bits 0 to 63!\n"},
        // Masks apply to the values after them: the first value is stored, the
        // second refused.
        ConfigCase{"masks_changed_between_values",
                   {{"TJMAX-MASK-LOW", "16"}, {"TJMAX-MASK-HIGH", "23"}, {"A_TJMAX-VAL", "0x640000"},
                    {"TJMAX-MASK-LOW", "64"}, {"TJMAX-MASK-HIGH", "71"}, {"B_TJMAX-VAL", "0x640000"}},
                   -1, {{"A_TJMAX-VAL", "100"}}, "WARNING: low = 64, high = 71 is not a field of bits 0 to 63!\n"},
        ConfigCase{"nothing_to_store", {}, 0, {}, ""}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

struct Reading {
    uint64_t tsc;
    uint16_t cpu;
    uint64_t readout;
};

struct ReplayCase {
    const char* name;
    bool lowOverhead;
    std::vector<Reading> readings;
    std::vector<std::pair<uint64_t, int>> resets;  // (tsc, state code of the recorded reset)
    std::vector<std::string> points;
    const char* warning;  // "" for none
};

class TemperatureReplays : public ::testing::TestWithParam<ReplayCase> {};

// Two cores of two logical processors: CPUs 0 and 1 on core 0, 2 and 3 on core 1; TjMax 100.
TEST_P(TemperatureReplays, PublishEveryCoreOncePerCycle) {
    const ReplayCase& c = GetParam();
    ReplayHarness harness;
    harness.system().lowOverhead = c.lowOverhead ? 1 : 0;
    harness.addMetricRecord(13, {{"CORE-TEMP_T_TJMAX-CONST", "100"}});
    for (const Reading& r : c.readings) {
        harness.addRecord(r.tsc, r.cpu, 13, 0, ReplayHarness::u64s({reading(r.readout)}));
    }
    for (const auto& [tsc, state] : c.resets) {
        harness.addReset(13, 0, tsc, static_cast<uint32_t>(state));
    }
    CoreTemperature plugin;
    harness.runDirect(plugin);
    const std::string log = harness.takeLog();
    EXPECT_EQ(points(harness.writer()), c.points) << log;
    if (*c.warning != '\0') {
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("were not set for all the entities"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemperatureReplays,
    ::testing::Values(
        // The second logical processor of a core completes it and publishes its own
        // reading; the cores of one cycle share its first timestamp.
        ReplayCase{"last_thread_of_a_core_publishes_at_the_cycle_timestamp",
                   false,
                   {{1000, 0, 30}, {1001, 1, 31}, {1002, 2, 40}, {1003, 3, 41}, {2000, 2, 10}, {2001, 3, 11},
                    {2002, 0, 20}, {2003, 1, 21}},
                   {},
                   {"@1001: Core_0/Temperature=69(1) Core_1/Temperature=59(1)",
                    "@2001: Core_1/Temperature=89(1000) Core_0/Temperature=79(1000)"},
                   ""},
        // Core 0 reported twice before core 1 did: a new cycle, with a warning.
        ReplayCase{"a_core_reported_twice_starts_a_new_cycle",
                   false,
                   {{1000, 0, 30}, {1001, 1, 31}, {2000, 0, 20}, {2001, 1, 21}},
                   {},
                   {"@1001: Core_0/Temperature=69(1)", "@2001: Core_0/Temperature=79(1000)"},
                   "WARNING: Temperature Metrics: Temperature values were not set for all the entities at 1001."},
        ReplayCase{"low_overhead_publishes_every_reading",
                   true,
                   {{1000, 0, 30}, {1001, 1, 31}, {1002, 3, 41}},
                   {},
                   {"@1000: Core_0/Temperature=70(0)", "@1001: Core_0/Temperature=69(1)",
                    "@1002: Core_1/Temperature=59(2)"},
                   ""},
        // A system-state reset at a record that completes its core gives every core
        // that reading as a zero-length sample; resets of states 4 and 5 drop their record.
        ReplayCase{"restart_sets_every_core",
                   false,
                   {{1000, 0, 30}, {1001, 1, 31}, {1002, 2, 40}, {1003, 3, 41}, {2000, 0, 20}, {2001, 1, 21},
                    {3000, 0, 25}, {3001, 1, 26}},
                   {{2001, 1}, {3001, 4}},
                   {"@1001: Core_0/Temperature=69(1) Core_1/Temperature=59(1)",
                    "@2001: Core_0/Temperature=79(0) Core_1/Temperature=79(0)"},
                   ""}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// The per-core counts start afresh with every collection: a second set-up of
// the reports does not count each core's logical processors twice.
TEST(CoreTemperatureCollections, SecondCollectionCountsTheThreadsOnce) {
    ReplayHarness harness;
    harness.addMetricRecord(13, {{"TJMAX-CONST", "100"}});
    CoreTemperature plugin;
    plugin.setId(harness.pluginId());
    plugin.processMetadata(harness.system(), harness.metadata().front());
    ASSERT_EQ(plugin.initReports(nullptr, harness.system()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, harness.system()), 0);
    harness.addRecord(1000, 0, 13, 0, ReplayHarness::u64s({reading(30)}));
    harness.addRecord(1001, 1, 13, 0, ReplayHarness::u64s({reading(31)}));
    harness.addRecord(1002, 0, 13, 0, {1, 2, 3});  // too short: dropped
    for (const auto& record : harness.records()) {
        std::vector<uint8_t> bytes(15 + record.payload.size());
        auto* msg = reinterpret_cast<hx_driver_msg*>(bytes.data());
        msg->tsc = record.tsc;
        msg->cpuidx = record.cpu;
        msg->metricId = 13;
        msg->payloadLength = static_cast<uint16_t>(record.payload.size());
        std::copy(record.payload.begin(), record.payload.end(), bytes.begin() + 15);
        EXPECT_EQ(plugin.process(harness.system(), msg), 0);
    }
    plugin.finalizeReports();
    EXPECT_EQ(points(harness.writer()), (std::vector<std::string>{"@1001: Core_0/Temperature=69(1)"}));
    EXPECT_NE(harness.takeLog().find("a thermal status sample of logical processor 0 holds 3 bytes, fewer than 8"),
              std::string::npos);
}

TEST(CoreTemperaturePlugin, OneFeatureOfMetricIdThirteen) {
    CoreTemperature plugin;
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities, "");
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0]->getName(), "core-temp");
    for (const char* group : {"temp", "cpu-hw", "cpu", "sys"}) {
        EXPECT_EQ(capabilities[0]->groupNames().count(group), 1u) << group;
    }
}

}  // namespace
