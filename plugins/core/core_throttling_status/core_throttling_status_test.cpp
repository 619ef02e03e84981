// Replays of thermal status readings through the throttling-status plug-in:
// instant and interval mode, restarts and log bits shared between the two
// features as a table of cases; the status-bit lists; the read messages and
// metadata of a collection's set-up, the mode option and the driver check;
// stored results without status bits; damaged and unmapped records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_throttling_status/core_throttling_status.h"
#include "messages/metric.h"
#include "operations/input_msg.h"
#include "operations/hw_operation.h"
#include "operations/operation.h"
#include "plugins/plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::timedPoints;
using Mode = CoreThrottlingReportingMode;

// A piece may have blanks or a newline around it, and each accepted bit n sets 1 << n: "0, 4"
// gives 0x1 | 0x10 = 0x11, and all six bits give 0x5415. One bad piece voids the whole list, so
// "0,6" is 0 and not 0x1. Empty pieces and padded numbers such as "004" count as bad, and so does
// the odd log bit 1. The result 0 can therefore stand for "invalid", because a valid list sets at
// least one bit.
TEST(CoreThrottlingStatusBits, OnlyListsOfBitsThatHaveALogBit) {
    const std::vector<std::pair<const char*, uint64_t>> cases = {
        {"0, 4", 0x11},  {"14", 0x4000}, {" 2 ,10\n", 0x404}, {"0,2,4,10,12,14", 0x5415},
        {"0,6", 0},      {"0,", 0},      {"", 0},             {"004", 0},
        {"x", 0},        {"1", 0},       {"16", 0},           {"0,,2", 0},
    };
    for (const auto& [text, mask] : cases) {
        EXPECT_EQ(CoreThrottlingStatusInstance::parseStatusBits(text), mask) << '"' << text << '"';
    }
}

// One recorded read of the status register. The metric id tells which feature issued the read: 0
// for the general one, 1 for the thermal one. The value holds status and log bits together.
struct Reading {
    uint64_t tsc;
    uint16_t cpu;
    uint8_t metricId;
    uint64_t value;
};

// An expected point reads "@tsc: core/Throttled=value(duration)". The duration runs from the
// core's previous point of that feature, or from the first reading of the replay for its first
// point. Points of several cores at the same time share one string.
struct ReplayCase {
    const char* name;
    const char* mode;  // REPORTING-MODE of both features
    bool bothFeatures;
    std::vector<Reading> readings;
    std::vector<std::pair<uint64_t, int>> resets;  // (tsc, state code of the recorded reset)
    std::vector<std::string> general;              // points of the general feature
    std::vector<std::string> thermal;              // points of the thermal feature
};

class ThrottlingReplays : public ::testing::TestWithParam<ReplayCase> {};

// Two cores of two logical processors: CPUs 0 and 1 on core 0, 2 and 3 on core 1.
// The general feature counts status bits 0 and 2, the thermal one bit 0.
TEST_P(ThrottlingReplays, ReportEveryCoreReading) {
    // The metric records stand in for what a collection's set-up stores, so the plug-in takes mode
    // and status bits from them and needs no mode option here.
    const ReplayCase& c = GetParam();
    ReplayHarness harness;
    harness.addMetricRecord(0, {{"REPORTING-MODE", c.mode}, {"STATUS-BITS", "0, 2"}});
    // Without a record for metric id 1 the thermal feature has nothing to report, which is why the
    // cases with one feature expect an empty thermal list.
    if (c.bothFeatures) {
        harness.addMetricRecord(1, {{"REPORTING-MODE", c.mode}, {"STATUS-BITS", "0"}});
    }
    for (const Reading& r : c.readings) {
        harness.addRecord(r.tsc, r.cpu, r.metricId, 0, ReplayHarness::u64s({r.value}));
    }
    // The resets carry the same time stamps as readings in the case, so each one decides what
    // happens to the reading at exactly that time.
    for (const auto& [tsc, state] : c.resets) {
        harness.addReset(0, 0, tsc, static_cast<uint32_t>(state));
    }
    CoreThrottlingStatus plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(timedPoints(harness.writer(), "CPU Core Throttling Status"), c.general) << harness.takeLog();
    EXPECT_EQ(timedPoints(harness.writer(), "CPU Core Thermal Throttling Status"), c.thermal);
}

// Status bits "0, 2" give the mask 0x5, with log bits 0x2 and 0x8. In the second case the baseline
// 0x1 yields no point, 0x0 at 2000 is throttled because of that baseline, 0x0 at 3000 is not, and
// 0x2 and 0x8 then count as log bits. In the third case 0x20 is log bit 5, which belongs to the
// unselected status bit 4. In the reset case the record dropped at 3000 leaves a gap, so the point
// at 4000 lasts 4000 - 2000 = 2000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThrottlingReplays,
    ::testing::Values(
        // Instant: only the status bits of the reading count, a latched log bit does not.
        ReplayCase{"instant_counts_status_bits_only",
                   "instant",
                   false,
                   {{1000, 0, 0, 0x1}, {1000, 2, 0, 0x2}, {2000, 1, 0, 0x4}, {2000, 3, 0, 0x10}},
                   {},
                   {"@1000: Core_0/Throttled=1(0) Core_1/Throttled=0(0)",
                    "@2000: Core_0/Throttled=1(1000) Core_1/Throttled=0(1000)"},
                   {}},
        // Interval: the first reading of a core is its baseline; then a status bit
        // at the previous reading or a log bit in between counts.
        ReplayCase{"interval_counts_the_time_since_the_previous_reading",
                   "interval",
                   false,
                   {{1000, 0, 0, 0x1}, {2000, 0, 0, 0x0}, {3000, 0, 0, 0x0}, {4000, 0, 0, 0x2}, {5000, 0, 0, 0x8}},
                   {},
                   {"@2000: Core_0/Throttled=1(1000)", "@3000: Core_0/Throttled=0(1000)",
                    "@4000: Core_0/Throttled=1(1000)", "@5000: Core_0/Throttled=1(1000)"},
                   {}},
        // A log bit of a status bit that is not selected does not count.
        ReplayCase{"interval_ignores_other_log_bits",
                   "interval",
                   false,
                   {{1000, 2, 0, 0x0}, {2000, 2, 0, 0x20}},
                   {},
                   {"@2000: Core_1/Throttled=0(1000)"},
                   {}},
        // The general feature's read cleared log bit 1; the thermal feature still
        // sees it at its next reading of that core, and the other way round.
        ReplayCase{"log_bits_are_shared_between_the_features",
                   "interval",
                   true,
                   {{1000, 0, 0, 0x0},
                    {1000, 0, 1, 0x0},
                    {2000, 0, 0, 0x2},
                    {2001, 0, 1, 0x0},
                    {3000, 0, 1, 0x2},
                    {3001, 0, 0, 0x0},
                    {4000, 0, 0, 0x0},
                    {4001, 0, 1, 0x0}},
                   {},
                   {"@2000: Core_0/Throttled=1(1000)", "@3001: Core_0/Throttled=1(1001)",
                    "@4000: Core_0/Throttled=0(999)"},
                   {"@2001: Core_0/Throttled=1(1001)", "@3000: Core_0/Throttled=1(999)",
                    "@4001: Core_0/Throttled=0(1001)"}},
        // A system-state reset restarts the core with "Not Throttled"; the other
        // resets (states 4 and 5) drop their record.
        ReplayCase{"resets_restart_or_drop",
                   "instant",
                   false,
                   {{1000, 0, 0, 0x1}, {2000, 0, 0, 0x1}, {3000, 0, 0, 0x1}, {4000, 0, 0, 0x1}},
                   {{2000, 1}, {3000, 4}},
                   {"@1000: Core_0/Throttled=1(0)", "@2000: Core_0/Throttled=0(0)", "@4000: Core_0/Throttled=1(2000)"},
                   {}}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// The cast to a reference throws std::bad_cast for an operation of another type, so such a test
// fails with an exception instead of reading through a null pointer.
std::string setting(const pwr::Operation& op, const char* key) {
    return dynamic_cast<const HWOperation&>(op).getSetting(key);
}

// Calls the set-up directly, without a replay, so that tests can inspect the messages and metadata
// it produces. Both vectors collect raw pointers across every init() call of a test, and the
// fixture frees them at the end.
struct SetupFixture : ::testing::Test {
    ReplayHarness harness;
    CoreThrottlingStatus plugin;
    std::vector<pwr::InputMsg*> inputs;
    std::vector<pwr::Metadata*> metadata;

    void SetUp() override {
        plugin.setId(7);
        // 0x2100B unpacks to 2.16.11 (0x02, 0x10, 0x0B), the oldest driver on which interval mode
        // is accepted. Tests of a refusal lower it themselves.
        harness.system().driverVersion = 0x2100B;
        harness.takeLog();
    }
    // The set-up hands over ownership of what it appends, so the entries have to be deleted here.
    // This also covers tests that stop early at a failed ASSERT, since TearDown still runs.
    void TearDown() override {
        for (pwr::InputMsg* msg : inputs) delete msg;
        for (pwr::Metadata* md : metadata) delete md;
    }
    // The default bits "0, 4" make the status mask 0x11. Passing other bits lets a test provoke a
    // refusal while the register address stays valid.
    int init(const char* feature, const char* bits = "0, 4") {
        return plugin.initializeCollection(inputs, metadata,
                                           {{"MARBLE_X_THERM-STATUS-ADDRESS", "0x19C"}, {"MARBLE_X_STATUS-BITS", bits}},
                                           harness.system(), FeatureMetadata{feature, "MARBLE"});
    }
};

TEST_F(SetupFixture, IntervalModeReadsAndClearsTheSelectedLogBitsOfEveryCore) {
    // The option has to come before init(), because the set-up builds the read operations and the
    // stored metadata from the mode in force at that moment.
    plugin.handleBroadcastOption("core-throttling-mode=interval");
    ASSERT_EQ(init("core-thermal-throttling-status"), 0);
    // One message per core, not per logical processor: the machine has four logical processors on
    // two cores, and each core is read through its first thread, CPU 0 or CPU 2.
    ASSERT_EQ(inputs.size(), 2u);
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"CORE-THERMAL-THROTTLING-STATUS_THERM-STATUS-0", "0"}, {"CORE-THERMAL-THROTTLING-STATUS_THERM-STATUS-2", "2"}};
    for (size_t i = 0; i < inputs.size(); ++i) {
        const pwr::InputMsg& msg = *inputs[i];
        EXPECT_EQ(msg.getName(), expected[i].first);
        EXPECT_EQ(msg.getCPU(), expected[i].second);
        EXPECT_EQ(msg.getPluginId(), 7);
        EXPECT_EQ(msg.getMetricId(), 1);
        // The message id is the core's index (0, 1), which here differs from the CPU number (0,
        // 2).
        EXPECT_EQ(msg.getMsgId(), static_cast<int>(i));
        // The count of three together with the three lookups below pins the set exactly: an
        // additional or a missing trigger fails.
        EXPECT_EQ(msg.getTrigger().triggerNames.size(), 3u);
        for (const char* trigger : {"BEGIN", "POLL", "END"}) {
            EXPECT_EQ(msg.getTrigger().triggerNames.count(trigger), 1u) << trigger;
        }
        ASSERT_EQ(msg.getOperations().size(), 1u);
        const pwr::Operation& op = *msg.getOperations().front();
        EXPECT_EQ(op.getName(), expected[i].first);
        // Settings are kept as decimal text, so the configured 0x19C appears as 412.
        EXPECT_EQ(setting(op, "ADDRESS"), "412");
        EXPECT_EQ(setting(op, "TYPE"), "THREAD");
        // 43690 is 0xAAAA, all eight log bits, whatever the configuration selects. The selection
        // is made by VALUE-MASK alone: the status mask 0x11 moved up one bit is 0x22, or 34.
        EXPECT_EQ(setting(op, "VALUE"), "43690");
        EXPECT_EQ(setting(op, "VALUE-MASK"), "34");  // log bits 1 and 5 of status bits 0 and 4
    }
    // The metadata keeps the mode and the bit list as text under the same keys that the replays
    // above feed in, so a stored result can be reported without the original options.
    ASSERT_EQ(metadata.size(), 1u);
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata.front());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getMetricID(), 1);
    EXPECT_EQ(record->getValues(), (std::vector<std::pair<std::string, std::string>>{
                                       {"REPORTING-MODE", "interval"}, {"STATUS-BITS", "0, 4"}}));
}

// No option is given, so this also pins instant as the default mode. Without VALUE and VALUE-MASK
// the read clears nothing, and latched log bits stay in the register.
TEST_F(SetupFixture, InstantModeOnlyReads) {
    ASSERT_EQ(init("core-throttling-status"), 0);
    ASSERT_EQ(inputs.size(), 2u);
    const pwr::Operation& op = *inputs.front()->getOperations().front();
    EXPECT_FALSE(dynamic_cast<const HWOperation&>(op).hasSetting("VALUE"));
    EXPECT_FALSE(dynamic_cast<const HWOperation&>(op).hasSetting("VALUE-MASK"));
    EXPECT_EQ(dynamic_cast<const pwr::MetricMetadata*>(metadata.front())->getValues().front().second, "instant");
}

TEST_F(SetupFixture, IntervalModeNeedsAReadAndClearDriver) {
    // One patch level below the limit: 0x2100A is 2.16.10.
    harness.system().driverVersion = 0x2100A;
    plugin.handleBroadcastOption("core-throttling-mode=interval");
    harness.environment().debugLevel = 0;
    EXPECT_EQ(init("core-throttling-status"), 1);
    EXPECT_NE(harness.takeLog().find("WARNING: feature core-throttling-status cannot be collected with \"--option "
                                     "core-throttling-mode=interval\" -- that requires a v2.16.11 or newer driver"),
              std::string::npos);
    // The refusal must leave no read message behind and no instance, or the collection would go on
    // with a feature that has been turned down.
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(plugin.instance(0), nullptr);
    // The mode stays; instant mode runs on that driver.
    plugin.handleBroadcastOption("core-throttling-mode=instant");
    // The same plug-in object is set up again after the refusal, which shows that a failed set-up
    // does not block a later one.
    EXPECT_EQ(init("core-throttling-status"), 0);
}

// Three different causes, one after another on the same plug-in: a status bit outside the list, a
// configuration without the register address, and a feature name with no metric id. Each must
// return 1 and log its own message.
TEST_F(SetupFixture, RefusedConfigurationsDestroyTheInstance) {
    EXPECT_EQ(init("core-throttling-status", "0,6"), 1);
    EXPECT_NE(harness.takeLog().find("WARNING: core-throttling-status: the config file's STATUS-BITS \"0,6\" is not a "
                                     "list of throttling status bits (0, 2, 4, 10, 12, 14)"),
              std::string::npos);
    EXPECT_EQ(plugin.instance(0), nullptr);
    EXPECT_EQ(plugin.initializeCollection(inputs, metadata, {{"STATUS-BITS", "0"}}, harness.system(),
                                          FeatureMetadata{"core-throttling-status", ""}),
              1);
    EXPECT_NE(harness.takeLog().find("no usable THERM-STATUS-ADDRESS in the config file (\"\")"), std::string::npos);
    EXPECT_EQ(init("no-such-feature"), 1);
    EXPECT_NE(harness.takeLog().find("ERROR: Unable to find a metric ID for no-such-feature"), std::string::npos);
    // Checked after all three refusals, so none of them may have appended anything before it
    // failed.
    EXPECT_TRUE(inputs.empty());
    EXPECT_TRUE(metadata.empty());
}

// Only the exact option name with a known value changes the mode. "fast" is reported and keeps the
// earlier interval; the longer name "core-throttling-mode-x" and the option without a value are
// passed over. Any of them taking effect would show up as a mode other than Interval.
TEST_F(SetupFixture, ModeOptions) {
    harness.environment().debugLevel = 0;
    plugin.handleBroadcastOption("core-throttling-mode=interval");
    plugin.handleBroadcastOption("core-throttling-mode=fast");
    plugin.handleBroadcastOption("core-throttling-mode-x=instant");
    plugin.handleBroadcastOption("core-throttling-mode");
    ASSERT_EQ(init("core-throttling-status"), 0);
    EXPECT_EQ(plugin.mode(), Mode::Interval);
    EXPECT_NE(harness.takeLog().find("WARNING: unrecognized value \"fast\" for --option core-throttling-mode; expected "
                                     "\"instant\" or \"interval\". Reporting \"interval\"."),
              std::string::npos);
}

// Bit 3 is a log bit, so the list "3" parses to the mask 0. The reading itself is well formed, so
// the missing points are due to the status bits and not to a dropped record.
TEST(CoreThrottlingStatusReports, StoredResultWithoutValidStatusBitsIsNotReported) {
    ReplayHarness harness;
    harness.environment().debugLevel = 0;
    harness.addMetricRecord(0, {{"REPORTING-MODE", "instant"}, {"STATUS-BITS", "3"}});
    harness.addRecord(1000, 0, 0, 0, ReplayHarness::u64s({1}));
    CoreThrottlingStatus plugin;
    harness.runDirect(plugin);
    EXPECT_NE(harness.takeLog().find("WARNING: the result file does not record which IA32_THERM_STATUS bits "
                                     "core-throttling-status counts, so it is not reported."),
              std::string::npos);
    // Here the instance exists but has no metric. That differs from a refused set-up, after which
    // instance(0) is null.
    EXPECT_EQ(plugin.instance(0)->metric(), nullptr);
    EXPECT_TRUE(timedPoints(harness.writer(), "CPU Core Throttling Status").empty());
}

// Two readings are needed: in interval mode the one at 1000 is the baseline, and the one at 2000
// yields the first point that gets into the summary.
TEST(CoreThrottlingStatusReports, NoteAndStateNamesOfTheSummary) {
    ReplayHarness harness;
    harness.addMetricRecord(0, {{"REPORTING-MODE", "interval"}, {"STATUS-BITS", "0"}});
    harness.addRecord(1000, 0, 0, 0, ReplayHarness::u64s({0}));
    harness.addRecord(2000, 0, 0, 0, ReplayHarness::u64s({1}));
    CoreThrottlingStatus plugin;
    harness.runDirect(plugin);
    const std::string dump = harness.writer().dump();
    EXPECT_NE(dump.find("note: A core counts as throttled if it was throttled at any point since the previous sample."),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("Throttled"), std::string::npos);
}

// Each kind of bad record appears twice, so that the second one shows the warning is not repeated.
// The records have a payload of 4 bytes instead of 8, or come from logical processor 9 on a
// machine that has 0 to 3. Just the reading at 5000 on CPU 1 survives and is reported for core 0;
// its duration of 4000 reaches back to the first record at 1000.
TEST(CoreThrottlingStatusReports, ShortAndUnmappedRecordsAreDroppedWithOneWarning) {
    ReplayHarness harness;
    harness.addMetricRecord(0, {{"REPORTING-MODE", "instant"}, {"STATUS-BITS", "0"}});
    harness.addRecord(1000, 0, 0, 0, {1, 0, 0, 0});
    harness.addRecord(2000, 0, 0, 0, {1, 0, 0, 0});
    harness.addRecord(3000, 9, 0, 0, ReplayHarness::u64s({1}));
    harness.addRecord(4000, 9, 0, 0, ReplayHarness::u64s({1}));
    harness.addRecord(5000, 1, 0, 0, ReplayHarness::u64s({1}));
    harness.addRecord(6000, 0, 5, 0, ReplayHarness::u64s({1}));  // a metric id of no feature
    CoreThrottlingStatus plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(timedPoints(harness.writer(), "CPU Core Throttling Status"),
              (std::vector<std::string>{"@5000: Core_0/Throttled=1(4000)"}));
    const std::string log = harness.takeLog();
    const std::string shortLine = "sample payload is only 4 bytes; IA32_THERM_STATUS needs 8. Dropping these samples";
    const std::string unmapped = "no reporting entity for logical processor 9; its throttling samples are being dropped";
    // This has to be an ASSERT: were the text missing, npos + 1 would wrap to 0 and the search
    // below would start at the beginning of the log. With a match, the second search starts one
    // character past it and finds only a repetition.
    ASSERT_NE(log.find(shortLine), std::string::npos) << log;
    EXPECT_EQ(log.find(shortLine, log.find(shortLine) + 1), std::string::npos);
    ASSERT_NE(log.find(unmapped), std::string::npos) << log;
    EXPECT_EQ(log.find(unmapped, log.find(unmapped) + 1), std::string::npos);
}

// The order matters: a capability's position here equals the metric id under which the tests above
// set up and replay that feature.
TEST(CoreThrottlingStatusPlugin, TwoFeaturesInTheThrottlingGroup) {
    CoreThrottlingStatus plugin;
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities, "");
    ASSERT_EQ(capabilities.size(), 2u);
    EXPECT_EQ(capabilities[0]->getName(), "core-throttling-status");
    EXPECT_EQ(capabilities[1]->getName(), "core-thermal-throttling-status");
    EXPECT_EQ(capabilities[1]->groupNames().count("throt"), 1u);
}

}  // namespace
