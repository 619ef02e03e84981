// Throttling reasons through the throttling-reason plug-in: the REASON-MAP
// configuration and metadata, replays of status samples (reason and filtered
// metrics, bit numbers beyond 63, restarts and dropped records) as a table of
// cases, the record files' values of the reasons, and the calls that come
// before any metadata.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/qvl_file_writers.h"
#include "messages/metric.h"
#include "plugins/plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "testing/invalid_instance_check.h"
#include "testing/replay_harness.h"
#include "throt_reason/throt_reason.h"
#include "log_expectation.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::timedPoints;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One row runs one initializeCollection call: the feature, the graphics flag and the pairs go in,
// and the result code, the stored pairs and the log text are checked. The domain is compared only
// on records that come back, so in rows with no stored pairs its value checks nothing.
struct SetupCase {
    const char* name;
    const char* feature;
    bool igfx;
    Pairs pairs;
    int result;
    int domain;
    Pairs stored;  // one record per pair
    const char* warning;
};

class ThrotReasonSetup : public ::testing::TestWithParam<SetupCase> {};

// Collects the pairs of every returned record in order and compares them as one list, so a
// missing, extra or reordered record fails. In the first row IA-THROT_X_OTHER has no REASON-MAP in
// its key and must be left out, while PROCHOT and PL1 keep their configured order.
TEST_P(ThrotReasonSetup, StoresEveryReasonMap) {
    const SetupCase& c = GetParam();
    ReplayHarness harness;
    harness.environment().debugLevel = 0;
    harness.system().igfxCapable = c.igfx ? 1 : 0;
    // Taken and dropped, so that the log compared at the end holds what the plug-in wrote and not
    // what the setup of the harness wrote.
    harness.takeLog();
    ThrotReason plugin;
    plugin.setId(6);
    std::vector<pwr::InputMsg*> inputs;
    std::vector<pwr::Metadata*> metadata;
    // The flag for integrated graphics has to be set before this call, since the two igfx rows
    // differ only in that flag and expect 1 without graphics and 0 with it.
    EXPECT_EQ(plugin.initializeCollection(inputs, metadata, c.pairs, harness.system(), FeatureMetadata{c.feature, ""}),
              c.result);
    Pairs stored;
    for (pwr::Metadata* record : metadata) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(record);
        EXPECT_EQ(metric->getPluginID(), 6);
        EXPECT_EQ(metric->getMetricID(), c.domain);
        // One pair per record is part of the contract; appending to the list below would otherwise
        // hide two pairs packed into a single record.
        EXPECT_EQ(metric->getValues().size(), 1u);
        stored.insert(stored.end(), metric->getValues().begin(), metric->getValues().end());
        // The records handed out by initializeCollection belong to the caller, so the test frees
        // each one after copying its pairs.
        delete record;
    }
    EXPECT_EQ(stored, c.stored);
    // Holds for every row, including those that succeed: the plug-in adds metadata only and
    // requests no inputs of its own.
    EXPECT_TRUE(inputs.empty());
    const std::string log = harness.takeLog();
    EXPECT_TRUE(hxtest::logShows(log, c.warning));
}

// A result of 0 goes with at least one stored reason, and 1 with none, whether the feature is
// unknown, the graphics are absent or no key is a reason map. The lambda at the end makes test
// names from the row names, so these must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThrotReasonSetup,
    ::testing::Values(
        SetupCase{"cpu_reasons",
                  "ia-throt-rsn",
                  false,
                  {{"IA-THROT_M_REASON-MAP_PROCHOT", "0"}, {"IA-THROT_X_OTHER", "1"}, {"IA-THROT_M_REASON-MAP_PL1", "10"}},
                  0,
                  0,
                  {{"IA-THROT_M_REASON-MAP_PROCHOT", "0"}, {"IA-THROT_M_REASON-MAP_PL1", "10"}},
                  ""},
        SetupCase{"ring_reasons", "ring-throt-rsn", false, {{"REASON-MAP_X", "3"}}, 0, 2, {{"REASON-MAP_X", "3"}}, ""},
        SetupCase{"no_reason_map", "ring-throt-rsn", false, {{"OTHER", "3"}}, 1, 2, {}, ""},
        // Shown even at debug level 0.
        SetupCase{"graphics_without_integrated_graphics",
                  "igfx-throt-rsn",
                  false,
                  {{"REASON-MAP_X", "3"}},
                  1,
                  1,
                  {},
                  "WARNING: feature igfx-throt-rsn cannot be collected -- verify that the integrated graphics subsystem "
                  "is present and configured correctly!"},
        SetupCase{"graphics", "igfx-throt-rsn", true, {{"REASON-MAP_X", "3"}}, 0, 1, {{"REASON-MAP_X", "3"}}, ""},
        SetupCase{"unknown_feature", "gt-throt-rsn", true, {{"REASON-MAP_X", "3"}}, 1, 0, {}, ""}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

// A status record; metricId carries the domain, 0 for the CPU, 1 for the graphics and 2 for the
// ring. The payload is kept as raw bytes so that a row can also give a record shorter than the
// 8-byte status, such as {1, 0, 0, 0}.
struct Sample {
    uint64_t tsc;
    uint8_t metricId;
    std::vector<uint8_t> payload;
};

// One replay with its expected text for one domain. The order of the metadata matters, because a
// later record can rename a bit that an earlier one named.
struct ReplayCase {
    const char* name;
    std::vector<std::pair<int, Pairs>> metadata;  // (domain, pairs) per record
    std::vector<Sample> samples;
    std::vector<std::pair<uint64_t, int>> resets;  // (tsc, state code of the recorded reset)
    const char* metric;
    // Each string is one point: "@" and its tsc, then every named reason with its state and, in
    // parentheses, a distance in ticks. With samples at 1000 and 2000 the points show 0 and then
    // 1000.
    std::vector<std::string> reasons;
    std::vector<std::string> filtered;
};

class ThrotReasonReplays : public ::testing::TestWithParam<ReplayCase> {};

// Builds the trace from the row, replays it through a fresh plug-in and compares both metrics of
// the chosen domain.
TEST_P(ThrotReasonReplays, EveryNamedReasonAtEverySample) {
    const ReplayCase& c = GetParam();
    ReplayHarness harness;
    for (const auto& [domain, pairs] : c.metadata) {
        harness.addMetricRecord(domain, pairs);
    }
    for (const Sample& s : c.samples) {
        harness.addRecord(s.tsc, 0, s.metricId, 0, s.payload);
    }
    // Resets are added after all the samples but take effect by their tsc: the one at 2000
    // concerns the sample at 2000.
    for (const auto& [tsc, state] : c.resets) {
        harness.addReset(0, 0, tsc, static_cast<uint32_t>(state));
    }
    ThrotReason plugin;
    // Every step must return 0 even in the rows whose records are dropped, so dropping a record is
    // not an error that ends the replay.
    for (int result : harness.runDirect(plugin)) EXPECT_EQ(result, 0);
    const std::string metric = c.metric;
    EXPECT_EQ(timedPoints(harness.writer(), metric + " Throttling Reasons"), c.reasons) << harness.takeLog();
    EXPECT_EQ(timedPoints(harness.writer(), "Filtered " + metric + " Throttling Reasons"), c.filtered);
}

// Three records for the same domain, so the names have to add up across records instead of the
// last one replacing the others. The values also cover decimal and hexadecimal text.
const std::vector<std::pair<int, Pairs>> c_cpuReasons = {
    {0, {{"IA-THROT_M_REASON-MAP_PROCHOT", "0"}}},
    {0, {{"IA-THROT_M_REASON-MAP_THERMAL", "0x3"}}},
    {0, {{"IA-THROT_M_REASON-MAP_PL1", "65"}}},  // bit 65 tests bit 1
};

// In the first row 0x8 sets bit 3, THERMAL, and 0x3 sets bits 0 and 1, PROCHOT and PL1 (65 - 64 =
// 1). 0x30 sets bits 4 and 5. In the reset row the sample at 3000 is dropped and the one at 4000
// shows 2000, counted from the restart at 2000; it has no active reason, so the filtered metric
// gets no point. In the last row 4000 shows 3000, the distance from the record at 1000, although
// that record itself is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThrotReasonReplays,
    ::testing::Values(
        ReplayCase{"active_reasons_also_reach_the_filtered_metric",
                   c_cpuReasons,
                   {{1000, 0, ReplayHarness::u64s({0x8})}, {2000, 0, ReplayHarness::u64s({0x3})}},
                   {},
                   "CPU",
                   {"@1000: PROCHOT=Not Reason(0) THERMAL=Reason(0) PL1=Not Reason(0)",
                    "@2000: PROCHOT=Reason(1000) THERMAL=Not Reason(1000) PL1=Reason(1000)"},
                   {"@1000: THERMAL=Reason(0)", "@2000: PROCHOT=Reason(1000) PL1=Reason(1000)"}},
        // A later name of the same bit wins; a key without "_" names the reason itself.
        ReplayCase{"names_from_the_keys",
                   {{2, {{"REASON-MAP_A", "4"}, {"REASON-MAP_B", "4"}}}, {2, {{"REASON-MAP", "5"}}}},
                   {{1000, 2, ReplayHarness::u64s({0x30})}},
                   {},
                   "Ring",
                   {"@1000: B=Reason(0) REASON-MAP=Reason(0)"},
                   {"@1000: B=Reason(0) REASON-MAP=Reason(0)"}},
        // A system-state reset starts a new series; states 4 and 5 drop the record.
        ReplayCase{"resets_restart_or_drop",
                   {{0, {{"REASON-MAP_A", "0"}}}},
                   {{1000, 0, ReplayHarness::u64s({1})},
                    {2000, 0, ReplayHarness::u64s({1})},
                    {3000, 0, ReplayHarness::u64s({0})},
                    {4000, 0, ReplayHarness::u64s({0})}},
                   {{2000, 1}, {3000, 5}},
                   "CPU",
                   {"@1000: A=Reason(0)", "@2000: A=Reason(0)", "@4000: A=Not Reason(2000)"},
                   {"@1000: A=Reason(0)", "@2000: A=Reason(0)"}},
        // Records of no domain, too short to hold a status, or of a domain without
        // reasons are dropped; negative bits and unknown domains name no reason.
        ReplayCase{"records_and_metadata_out_of_range_are_dropped",
                   {{0, {{"REASON-MAP_A", "0"}, {"REASON-MAP_NEG", "-1"}}}, {7, {{"REASON-MAP_Z", "0"}}}},
                   {{1000, 7, ReplayHarness::u64s({1})},
                    {2000, 0, {1, 0, 0, 0}},
                    {3000, 2, ReplayHarness::u64s({1})},
                    {4000, 0, ReplayHarness::u64s({1})}},
                   {},
                   "CPU",
                   {"@4000: A=Reason(3000)"},
                   {"@4000: A=Reason(3000)"}}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// The qv-bin / qv-text records of a sample: an active reason reads 1, an inactive one 0.
TEST(ThrotReasonPlugin, RecordFilesTellActiveFromInactiveReasons) {
    ReplayHarness harness;
    for (const auto& [domain, pairs] : c_cpuReasons) {
        harness.addMetricRecord(domain, pairs);
    }
    harness.addRecord(1000, 0, 0, 0, ReplayHarness::u64s({0x8}));
    harness.addRecord(2000, 0, 0, 0, ReplayHarness::u64s({0x3}));
    ThrotReason plugin;
    // Opening, delivering and closing are separate calls here, unlike in runDirect, because the
    // metric has to be read between the last record and the end of the data.
    harness.openDirect(plugin);
    harness.deliverRecords(plugin);
    // The metric holds the sample at 2000 until the end of data publishes it.
    ASSERT_NE(plugin.reasonMetric(0), nullptr);
    QvlBinWriter writer;
    // Must come before closeDirect, while the metric still holds the last sample.
    ASSERT_EQ(writer.writeMessage(*plugin.reasonMetric(0)), 0);
    harness.closeDirect(plugin);
    std::vector<std::string> values;
    for (const MetricRecord& record : writer.GetRecords()) {
        // The low 32 bits of a record's id are the key of its description, whose device field
        // carries the name of the reason. An id without a description makes at() throw, which
        // fails the test.
        const auto& description = writer.GetDescriptions().at(record.id & 0xFFFFFFFFu);
        values.push_back(description.device + "=" + std::to_string(static_cast<int>(record.value)));
    }
    // The sample at 2000: PROCHOT (bit 0) and PL1 (bit 65, so bit 1) active, THERMAL (bit 3) not.
    EXPECT_EQ(values, (std::vector<std::string>{"PROCHOT=1", "THERMAL=0", "PL1=1"}));
}

TEST(ThrotReasonPlugin, CallsBeforeAnyMetadataAreAnInvalidInstance) {
    hxtest::expectInvalidInstanceBeforeMetadata<ThrotReason>("ThrotReason");
}

// The order of the capabilities matches the domain numbers: index 0 is the CPU, 1 the graphics and
// 2 the ring, as the setup rows expect.
TEST(ThrotReasonPlugin, ThreeFeaturesOneDomainEach) {
    ThrotReason plugin;
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities, "throt");
    // Asserted, not just expected, because the lines below index the list.
    ASSERT_EQ(capabilities.size(), 3u);
    EXPECT_EQ(capabilities[0]->getName(), "ia-throt-rsn");
    EXPECT_EQ(capabilities[1]->getName(), "igfx-throt-rsn");
    EXPECT_EQ(capabilities[2]->getName(), "ring-throt-rsn");
    EXPECT_EQ(capabilities[1]->groupNames().count("igfx"), 1u);
}

}  // namespace
