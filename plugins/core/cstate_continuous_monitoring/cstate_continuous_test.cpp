// Replays of residency-counter samples through the continuous package and core
// C-state plug-ins: baselines, durations, inferred state, counter scale, 64-bit
// wrap and counter restarts as a table of cases; metadata decoding; set-up
// outside continuous mode; restarts of the collection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cstate_continuous_monitoring/cstate_continuous.h"
#include "data/data_descriptor.h"
#include "messages/metric.h"
#include "plugins/plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::timedPoints;
using hxtest::ReplayTopology;

constexpr uint64_t c_max = ~0ULL;

// Two cores of two threads each in one package: CPUs 0 and 1 on core 0, 2 and 3 on core 1.
ReplayTopology twoCores() {
    return ReplayTopology{};
}

struct Sample {
    uint64_t tsc;
    uint16_t cpu;
    std::vector<uint64_t> counters;
    size_t trailingBytes = 0;  // payload bytes after the last whole counter
};

struct ResidencyCase {
    const char* name;
    bool core;                 // core plug-in, else package
    const char* inferred;      // "" for none
    float scale;               // the environment's clock ratio
    std::vector<Sample> samples;
    std::vector<std::string> points;
};

class ContinuousResidencies : public ::testing::TestWithParam<ResidencyCase> {};

std::vector<uint8_t> u64s(const std::vector<uint64_t>& values) {
    std::vector<uint8_t> bytes;
    for (uint64_t value : values) {
        for (int i = 0; i < 8; ++i) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    return bytes;
}

TEST_P(ContinuousResidencies, PublishEachInterval) {
    const ResidencyCase& c = GetParam();
    ReplayHarness harness(twoCores());
    harness.environment().clockToBaseFreqRatio = c.scale;
    harness.system().continuousQuantumUs = 100000;
    const char* prefix = c.core ? "CPU-CORE-CSTATE-CONTINUOUS" : "CPU-PKGC-CONTINUOUS";
    if (*c.inferred != '\0') {
        harness.addMetricRecord(0, {{"INFERRED-STATE", c.inferred}});
    }
    const std::string c1 = std::string(prefix) + "_C1_MSR";
    const std::string c6 = std::string(prefix) + "_C6_MSR";
    harness.addMessage(0, 1, prefix, {"POLL"}, {c1.c_str(), c6.c_str()});
    for (const Sample& s : c.samples) {
        std::vector<uint8_t> payload = u64s(s.counters);
        payload.resize(payload.size() + s.trailingBytes, 0xAB);
        harness.addRecord(s.tsc, s.cpu, 0, 1, payload);
    }
    PkgCStateContinuous package;
    CoreCStateContinuous core;
    CStateContinuous& plugin = c.core ? static_cast<CStateContinuous&>(core) : package;
    harness.runDirect(plugin);
    const std::string metric = c.core ? "Core C-State Residency" : "Package C-State Residency";
    EXPECT_EQ(timedPoints(harness.writer(), metric), c.points) << harness.takeLog();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContinuousResidencies,
    ::testing::Values(
        // The first sample is the baseline; the second publishes with the interval as
        // its duration, later ones let the metric measure from its previous point.
        ResidencyCase{"core_baseline_then_intervals", true, "C0", 1.0f,
                      {{2000, 0, {100, 200}}, {3000, 0, {400, 500}}, {4000, 0, {500, 1000}}},
                      {"@3000: Core_0/C1=300(1000) Core_0/C6=300(1000) Core_0/C0=400(1000)",
                       "@4000: Core_0/C1=100(1000) Core_0/C6=500(1000) Core_0/C0=400(1000)"}},
        // Both threads of a core feed the core; the other core keeps its own baseline.
        ResidencyCase{"sibling_threads_feed_their_core", true, "", 1.0f,
                      {{2000, 0, {0, 0}}, {2000, 2, {0, 0}}, {3000, 1, {10, 20}}, {3500, 3, {5, 6}}},
                      {"@3000: Core_0/C1=10(1000) Core_0/C6=20(1000)", "@3500: Core_1/C1=5(1500) Core_1/C6=6(1500)"}},
        // With half a tick per count, 3 counts give 2 ticks (1.5 + 0.5 truncated).
        ResidencyCase{"counter_scale_rounds_to_nearest", false, "", 0.5f,
                      {{2000, 0, {0, 0}}, {3000, 0, {3, 1000}}},
                      {"@3000: Package_0/C1=2(1000) Package_0/C6=500(1000)"}},
        // A 64-bit counter that wraps still gives its true increment.
        ResidencyCase{"wrapped_counter_gives_its_increment", false, "PC0", 1.0f,
                      {{2000, 0, {c_max - 99, 0}}, {3000, 0, {50, 300}}},
                      {"@3000: Package_0/C1=150(1000) Package_0/C6=300(1000) Package_0/PC0=550(1000)"}},
        // More measured than elapsed: the inferred state gets nothing.
        ResidencyCase{"inferred_state_never_negative", false, "PC0", 1.0f,
                      {{2000, 0, {0, 0}}, {3000, 0, {700, 400}}},
                      {"@3000: Package_0/C1=700(1000) Package_0/C6=400(1000) Package_0/PC0=0(1000)"}},
        // A counter that went backwards restarted: no publication, a new baseline,
        // and the next interval carries its own duration.
        ResidencyCase{"restarted_counter_is_a_new_baseline", false, "", 1.0f,
                      {{2000, 0, {0, 0}}, {3000, 0, {500, 500}}, {4000, 0, {10, 900}}, {5000, 0, {110, 1000}}},
                      {"@3000: Package_0/C1=500(1000) Package_0/C6=500(1000)",
                       "@5000: Package_0/C1=100(1000) Package_0/C6=100(1000)"}},
        // A counter the metadata names no state for is dropped with its sample:
        // its time would otherwise fall into the inferred state.
        ResidencyCase{"sample_with_an_unnamed_counter_is_dropped", false, "PC0", 1.0f,
                      {{2000, 0, {0, 0}}, {3000, 0, {1, 2, 3}}, {4000, 0, {11, 22}}},
                      {"@4000: Package_0/C1=11(2000) Package_0/C6=22(2000) Package_0/PC0=1967(2000)"}},
        // Bytes after the last whole counter are no counter: 19 bytes hold two.
        ResidencyCase{"trailing_bytes_after_the_counters_are_ignored", false, "PC0", 1.0f,
                      {{2000, 0, {0, 0}, 3}, {3000, 0, {100, 200}, 3}},
                      {"@3000: Package_0/C1=100(1000) Package_0/C6=200(1000) Package_0/PC0=700(1000)"}},
        // So is a sample that lacks the counter of a named state.
        ResidencyCase{"sample_missing_a_counter_is_dropped", false, "PC0", 1.0f,
                      {{2000, 0, {0, 0}}, {3000, 0, {250}}, {4000, 0, {300, 100}}},
                      {"@4000: Package_0/C1=300(2000) Package_0/C6=100(2000) Package_0/PC0=1600(2000)"}}),
    [](const ::testing::TestParamInfo<ResidencyCase>& info) { return std::string(info.param.name); });

TEST(CStateContinuousMetadata, StateNamesFromOperationsInArrivalOrder) {
    ReplayHarness harness(twoCores());
    harness.addMessage(0, 1, "A", {"POLL"}, {"CPU-PKGC-CONTINUOUS_PC2_MSR", "CPU-PKGC-CONTINUOUS_PC6_MSR"});
    harness.addMessage(0, 2, "B", {"POLL"}, {"CPU-PKGC-CONTINUOUS__PC8__MSR"});
    // A malformed name stops its message's walk; the names before it stay, and the
    // plug-in still answers success so the continuous road keeps the period.
    harness.addMessage(0, 3, "C", {"POLL"}, {"X_PC9_MSR", "BROKEN_MSR", "Y_PC10_MSR"});
    harness.addMetricRecord(0, {{"CPU-PKGC-CONTINUOUS_INFERRED-STATE", "PC1"}, {"OTHER", "x"}, {"INFERRED-STATE", "PC0"}});
    PkgCStateContinuous plugin;
    harness.system().continuousQuantumUs = 1000;
    EXPECT_EQ(harness.runDirect(plugin), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(plugin.stateNames(), (std::vector<std::string>{"PC2", "PC6", "PC8", "PC9"}));
    EXPECT_EQ(plugin.inferredStateName(), "PC0");
    const std::string log = harness.takeLog();
    EXPECT_NE(log.find("WARNING: C-State Continuous Collection Plugin: Unexpected number of tokens in message metadata. "
                       "Expected format: PKGC-CONTINUOUS_<C-STATE-NAME>_MSR"),
              std::string::npos)
        << log;
    // One combination per state and entity, the inferred state last.
    ASSERT_NE(plugin.metric(), nullptr);
    const auto& combinations = plugin.metric()->getEntityDescriptorCombinations();
    ASSERT_EQ(combinations.size(), 5u);
    EXPECT_EQ(combinations.back().descriptor->getName(), "PC0");
}

TEST(CStateContinuousSetup, RefusedOutsideContinuousModeAndKeepsInitValuesInside) {
    ReplayHarness harness(twoCores());
    CoreCStateContinuous plugin;
    plugin.setId(7);
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    const MetricPlugin::KeyValues init{{"INFERRED-STATE", "CC0"}, {"OTHER", "1"}};
    EXPECT_EQ(plugin.initializeCollection(msgs, metadata, init, harness.system(), {}), 1);
    EXPECT_TRUE(metadata.empty());
    EXPECT_NE(harness.takeLog().find("WARNING: C-State Continuous Collection Plugin: Should only be used in continuous "
                                     "mode!"),
              std::string::npos);
    harness.system().continuousQuantumUs = 200000;
    EXPECT_EQ(plugin.initializeCollection(msgs, metadata, init, harness.system(), {}), 0);
    ASSERT_EQ(metadata.size(), 1u);
    std::unique_ptr<pwr::Metadata> owned(metadata.front());
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(owned.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getPluginID(), 7);
    EXPECT_EQ(record->getValues(), init);
    EXPECT_TRUE(msgs.empty());
}

TEST(CStateContinuousSetup, CapabilityIsHiddenContinuousAndSkipsTheConstantCheck) {
    hxtest::ScopedEnvironment env;
    PkgCStateContinuous package;
    CoreCStateContinuous core;
    for (CStateContinuous* plugin : {static_cast<CStateContinuous*>(&package), static_cast<CStateContinuous*>(&core)}) {
        ASSERT_EQ(plugin->getCapabilities().size(), 1u);
        const auto* capability = plugin->getCapabilities().front();
        EXPECT_EQ(capability->getFlags(), 0x4u | 0x2u | 0x400u);
        EXPECT_TRUE(capability->groupNames().empty());
    }
    EXPECT_EQ(package.getCapabilities().front()->getName(), "cpu-pkgc-continuous");
    EXPECT_EQ(core.getCapabilities().front()->getName(), "cpu-core-cstate-continuous");
    EXPECT_EQ(package.getUUID(), "248787b7-f80e-42bc-972b-32afe67f6cdb");
    EXPECT_EQ(core.getUUID(), "458787b7-f80e-42bc-972b-32afe67f6cdb");
}

// A later initReports starts every entity afresh: its first sample is a baseline
// and its first interval carries its own duration.
TEST(CStateContinuousRestart, NextCollectionStartsFromANewBaseline) {
    ReplayHarness harness(twoCores());
    harness.system().continuousQuantumUs = 1000;
    harness.addMessage(0, 1, "M", {"POLL"}, {"P_C6_MSR"});
    PkgCStateContinuous plugin;
    harness.addRecord(2000, 0, 0, 1, u64s({0}));
    harness.addRecord(3000, 0, 0, 1, u64s({100}));
    harness.runDirect(plugin);
    harness.clearRecords();
    harness.addRecord(5000, 0, 0, 1, u64s({5000}));
    harness.addRecord(5200, 0, 0, 1, u64s({5150}));
    harness.runDirect(plugin);
    EXPECT_EQ(timedPoints(harness.writer(), "Package C-State Residency"),
              (std::vector<std::string>{"@3000: Package_0/C6=100(1000)", "@5200: Package_0/C6=150(200)"}))
        << harness.takeLog();
    // Each collection's metadata names the states afresh, replacing the earlier collection's.
    EXPECT_EQ(plugin.stateNames(), (std::vector<std::string>{"C6"}));
}

// A name that cannot be read leaves its counter without a state: no sample
// of the message is published.
TEST(CStateContinuousDrop, SamplesOfAMessageWithAnUnreadableNameAreDropped) {
    ReplayHarness harness(twoCores());
    harness.system().continuousQuantumUs = 1000;
    harness.addMessage(0, 1, "M", {"POLL"}, {"P_C1_MSR", "BROKEN_MSR"});
    harness.addRecord(2000, 0, 0, 1, u64s({0, 0}));
    harness.addRecord(3000, 0, 0, 1, u64s({10, 20}));
    PkgCStateContinuous plugin;
    harness.runDirect(plugin);
    EXPECT_TRUE(timedPoints(harness.writer(), "Package C-State Residency").empty()) << harness.takeLog();
}

TEST(CStateContinuousDrop, UnmappedProcessorWarnsOnceForTheProcess) {
    ReplayHarness harness(twoCores());
    harness.system().continuousQuantumUs = 1000;
    harness.addMessage(0, 1, "M", {"POLL"}, {"P_C6_MSR"});
    harness.addRecord(2000, 9, 0, 1, u64s({0}));
    harness.addRecord(3000, 9, 0, 1, u64s({10}));
    CoreCStateContinuous plugin;
    harness.runDirect(plugin);
    const std::string log = harness.takeLog();
    EXPECT_TRUE(timedPoints(harness.writer(), "Core C-State Residency").empty());
    const std::string text =
        "2WARNING: no reporting entity for logical processor 9; its residency samples are being dropped";
    const size_t first = log.find(text);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(text, first + 1), std::string::npos);
}

}  // namespace
