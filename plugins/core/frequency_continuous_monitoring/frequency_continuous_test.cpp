// Replays of APERF/MPERF samples through the continuous frequency plug-in:
// frequencies from the worked examples, baselines, unchanged MPERF, wrap and
// restart as a table of cases; counter positions from the metadata; damaged
// and unmapped samples; set-up outside continuous mode; collection restarts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frequency_continuous_monitoring/frequency_continuous.h"
#include "data/data_descriptor.h"
#include "messages/metric.h"
#include "plugins/plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::ReplayTopology;

// The largest 64-bit count; the wrap case starts its counters a little below it so that the second
// sample lies past the overflow.
constexpr uint64_t c_max = ~0ULL;
constexpr const char* c_aperf = "CPU-FREQUENCY-CONTINUOUS_APERF_MSR";
constexpr const char* c_mperf = "CPU-FREQUENCY-CONTINUOUS_MPERF_MSR";

std::vector<std::string> points(const hxtest::TableDumpWriter& writer) {
    return hxtest::timedPoints(writer, "CPU Frequency");
}

// One record to replay. The counters are a list, not two fields, so that a case can leave one out
// and produce a payload too short to hold both.
struct Sample {
    uint64_t tsc;
    uint16_t cpu;
    std::vector<uint64_t> counters;  // APERF, MPERF
};

// A case's records and the points expected from them. In "@3000: Thread_0/Frequency=1200.0(2000)",
// 3000 is the stamp of the sample that closed the interval, 1200.0 the MHz value and 2000 the time
// since the collection start at 1000.
struct FrequencyCase {
    const char* name;
    std::vector<Sample> samples;
    std::vector<std::string> points;
};

class ContinuousFrequencies : public ::testing::TestWithParam<FrequencyCase> {};

TEST_P(ContinuousFrequencies, PublishBaseTimesTheCounterRatio) {
    const FrequencyCase& c = GetParam();
    ReplayHarness harness;  // 2400 MHz base, CPUs 0 to 3
    harness.system().continuousQuantumUs = 100000;
    // The operation order decides the payload layout: APERF is named first, so it is counter 0,
    // and MPERF is counter 1. Swapping the names would invert the ratios expected below.
    harness.addMessage(0, 1, "CPU-FREQUENCY-CONTINUOUS", {"POLL"}, {c_aperf, c_mperf});
    for (const Sample& s : c.samples) {
        std::vector<uint8_t> bytes;
        for (uint64_t value : s.counters) {
            // Least significant byte first: 1,200,000 is 0x124F80 and becomes 80 4F 12 followed by
            // five zero bytes. A sample with one counter therefore has 8 bytes where the two
            // positions need 16.
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
        harness.addRecord(s.tsc, s.cpu, 0, 1, bytes);
    }
    FrequencyContinuous plugin;
    // The same single 0 is expected of every case, including those whose samples are dropped or
    // become a new baseline: such samples are not failures.
    EXPECT_EQ(harness.runDirect(plugin), (std::vector<int>{0}));
    EXPECT_EQ(points(harness.writer()), c.points) << harness.takeLog();
}

// How the less obvious values arise: turbo is 2400 x 3,000,000 / 2,400,000 = 3000. The wrapped
// APERF goes from 2^64 - 1000 to 1000, a step of 2000, and MPERF steps by 4000, giving 1200. With
// unchanged MPERF the last step is 1000 / 2000 from the second sample; measured from the first it
// would be 1500 / 2000, or 1800. The short payload leaves the first baseline in force, so the last
// sample gives 2000 / 2000, or 2400.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContinuousFrequencies,
    ::testing::Values(
        // 2400 MHz x 1,200,000 / 2,400,000; the first sample of each CPU is its baseline
        // (the metric measures the first value from the collection start at 1000).
        FrequencyCase{"half_the_reference_cycles",
                      {{2000, 0, {0, 0}}, {3000, 0, {1200000, 2400000}}},
                      {"@3000: Thread_0/Frequency=1200.0(2000)"}},
        FrequencyCase{"more_actual_than_reference_cycles_is_turbo",
                      {{2000, 1, {1000, 1000}}, {3000, 1, {3001000, 2401000}}},
                      {"@3000: Thread_1/Frequency=3000.0(2000)"}},
        // An unchanged MPERF publishes nothing; the next sample is measured from it.
        FrequencyCase{"unchanged_mperf_is_the_next_baseline",
                      {{2000, 2, {0, 0}}, {3000, 2, {500, 0}}, {4000, 2, {1500, 2000}}},
                      {"@4000: Thread_2/Frequency=1200.0(3000)"}},
        FrequencyCase{"wrapped_counters_give_their_increment",
                      {{2000, 3, {c_max - 999, c_max - 1999}}, {3000, 3, {1000, 2000}}},
                      {"@3000: Thread_3/Frequency=1200.0(2000)"}},
        // Counters that went backwards restarted: a new baseline, no value.
        FrequencyCase{"restarted_counters_are_a_new_baseline",
                      {{2000, 0, {5000, 5000}}, {3000, 0, {10, 10}}, {4000, 0, {1010, 2010}}},
                      {"@4000: Thread_0/Frequency=1200.0(3000)"}},
        // A payload too short for the counter positions is dropped.
        FrequencyCase{"short_payload_is_dropped",
                      {{2000, 0, {0, 0}}, {3000, 0, {100}}, {4000, 0, {2000, 2000}}},
                      {"@4000: Thread_0/Frequency=2400.0(3000)"}}),
    [](const ::testing::TestParamInfo<FrequencyCase>& info) { return std::string(info.param.name); });

// Each inner list of messages holds the operation names of one message, in sample order. The
// expected positions are those left after the last message has been processed.
struct PositionCase {
    const char* name;
    std::vector<std::vector<const char*>> messages;
    int aperf;
    int mperf;
    bool warned;
};

class CounterPositions : public ::testing::TestWithParam<PositionCase> {};

TEST_P(CounterPositions, FollowTheOperationNames) {
    const PositionCase& c = GetParam();
    ReplayHarness harness;
    int id = 1;
    for (const auto& operations : c.messages) {
        // The message is created without operations, and they are added by hand below, so that a
        // case controls each name and its position.
        auto& msg = harness.addMessage(0, id++, "M", {"POLL"}, {});
        for (const char* name : operations) {
            msg.addOperation(std::make_unique<pwr::OperationMetadata>(name, "MSR", 8));
        }
    }
    FrequencyContinuous plugin;
    // Missing counters are warned about, never answered with a failure (the
    // continuous road would drop the period for every plug-in).
    for (int result : harness.runDirect(plugin)) EXPECT_EQ(result, 0);
    EXPECT_EQ(plugin.aperfIndex(), c.aperf);
    EXPECT_EQ(plugin.mperfIndex(), c.mperf);
    // The log is searched only for this one warning, so other output does not disturb a case. With
    // no message at all nothing is expected: the warning belongs to the handling of a message, not
    // to the defaults.
    const bool warned = harness.takeLog().find("WARNING: cpu-frequency-continuous: APERF and/or MPERF missing from "
                                               "metadata; both are required to compute frequency.") !=
                        std::string::npos;
    EXPECT_EQ(warned, c.warned);
}

// In the two-message case the first message sets MPERF to 0 and APERF to 1. The second names only
// MPERF, at 1, so both positions end at 1 and the warning is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, CounterPositions,
    ::testing::Values(PositionCase{"mperf_before_aperf", {{"X", "CORE_MPERF", "CORE_APERF"}}, 2, 1, false},
                      PositionCase{"name_with_both_counts_as_aperf", {{"APERF_MPERF", "MPERF"}}, 0, 1, false},
                      // A counter a message does not name keeps its earlier position (APERF 0, MPERF 1 at first).
                      PositionCase{"missing_mperf_stays_at_one", {{"A", "B", "APERF"}}, 2, 1, true},
                      PositionCase{"missing_aperf_keeps_an_earlier_message", {{"MPERF", "APERF"}, {"Y", "MPERF"}}, 1,
                                   1, true},
                      PositionCase{"no_message_keeps_the_defaults", {}, 0, 1, false}),
    [](const ::testing::TestParamInfo<PositionCase>& info) { return std::string(info.param.name); });

TEST(FrequencyContinuousSetup, RefusedOutsideContinuousModeAndKeepsInitValuesInside) {
    ReplayHarness harness;
    FrequencyContinuous plugin;
    // The id is set before the set-up because the metadata record made there must carry it.
    plugin.setId(5);
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    const MetricPlugin::KeyValues init{{"K", "V"}};
    // The quantum has not been set yet, so the set-up must answer 1 and leave the metadata list
    // empty.
    EXPECT_EQ(plugin.initializeCollection(msgs, metadata, init, harness.system(), {}), 1);
    EXPECT_TRUE(metadata.empty());
    EXPECT_NE(harness.takeLog().find("WARNING: cpu-frequency-continuous: Should only be used in continuous mode!"),
              std::string::npos);
    harness.system().continuousQuantumUs = 200000;
    EXPECT_EQ(plugin.initializeCollection(msgs, metadata, init, harness.system(), {}), 0);
    ASSERT_EQ(metadata.size(), 1u);
    // The plug-in hands the record over as a raw pointer; holding it here frees it even when a
    // later assertion ends the test.
    std::unique_ptr<pwr::Metadata> owned(metadata.front());
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(owned.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getPluginID(), 5);
    EXPECT_EQ(record->getValues(), init);
    ASSERT_EQ(plugin.getCapabilities().size(), 1u);
    // The flags are compared as a whole, so an additional flag fails the test just as a lost one
    // does.
    EXPECT_EQ(plugin.getCapabilities().front()->getFlags(), 0x4u | 0x2u | 0x400u);
    EXPECT_EQ(plugin.getCapabilities().front()->getName(), "cpu-frequency-continuous");
}

// The first run gives 2400 x 100 / 200 = 1200. In the second, the sample at 5000 must only set a
// baseline, and 2400 x 300 / 400 = 1800 follows at 6000. Had the old counters survived, a point at
// 5000 would appear as well.
TEST(FrequencyContinuousRestart, NextCollectionStartsFromANewBaseline) {
    ReplayHarness harness;
    harness.addMessage(0, 1, "M", {"POLL"}, {c_aperf, c_mperf});
    FrequencyContinuous plugin;
    harness.addRecord(2000, 0, 0, 1, ReplayHarness::u64s({0, 0}));
    harness.addRecord(3000, 0, 0, 1, ReplayHarness::u64s({100, 200}));
    harness.runDirect(plugin);
    // Only the records are cleared. The writer keeps its points, which is why the final comparison
    // lists those of both runs.
    harness.clearRecords();
    // The next collection starts at 4000: its first point spans the time since then, none of the gap.
    harness.system().startTsc = 4000;
    harness.addRecord(5000, 0, 0, 1, ReplayHarness::u64s({10000, 10000}));
    harness.addRecord(6000, 0, 0, 1, ReplayHarness::u64s({10300, 10400}));
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer()), (std::vector<std::string>{"@3000: Thread_0/Frequency=1200.0(2000)",
                                                                  "@6000: Thread_0/Frequency=1800.0(2000)"}))
        << harness.takeLog();
    EXPECT_FLOAT_EQ(plugin.baseFrequencyMHz(), 2400.0f);
}

// A message without MPERF leaves its position at 1: the samples are read there.
TEST(FrequencyContinuousPositions, AMessageWithoutMperfReadsItAtItsDefaultPosition) {
    ReplayHarness harness;
    harness.system().continuousQuantumUs = 100000;
    // The second operation is a counter of another name, yet its value is used as MPERF: 2400 x
    // 1,200,000 / 2,400,000 = 1200.
    harness.addMessage(0, 1, "M", {"POLL"}, {c_aperf, "CPU-FREQUENCY-CONTINUOUS_TSC_MSR"});
    harness.addRecord(2000, 0, 0, 1, ReplayHarness::u64s({0, 0}));
    harness.addRecord(3000, 0, 0, 1, ReplayHarness::u64s({1200000, 2400000}));
    FrequencyContinuous plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer()), (std::vector<std::string>{"@3000: Thread_0/Frequency=1200.0(2000)"}));
}

// The harness maps processors 0 to 3, so samples of processor 4 have no entity to report to. The
// other tests here stay within 0 to 3 and so cannot use up a warning that is given only once.
TEST(FrequencyContinuousDrop, UnmappedProcessorWarnsOnceForTheProcess) {
    ReplayHarness harness;
    harness.addMessage(0, 1, "M", {"POLL"}, {c_aperf, c_mperf});
    harness.addRecord(2000, 4, 0, 1, ReplayHarness::u64s({0, 0}));
    harness.addRecord(3000, 4, 0, 1, ReplayHarness::u64s({1, 2}));
    FrequencyContinuous plugin;
    harness.runDirect(plugin);
    EXPECT_TRUE(points(harness.writer()).empty());
    const std::string log = harness.takeLog();
    const std::string text =
        "2WARNING: no reporting entity for logical processor 4; its frequency samples are being dropped";
    const size_t first = log.find(text);
    ASSERT_NE(first, std::string::npos) << log;
    // Two samples were dropped, so a warning for each sample would be found again by searching on
    // from just past the first match.
    EXPECT_EQ(log.find(text, first + 1), std::string::npos);
}

}  // namespace
