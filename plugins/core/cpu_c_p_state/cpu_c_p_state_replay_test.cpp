// Replays of metadata and driver records through the C/P-state plug-in: the
// residency arithmetic of the three C-state modes (worked examples as cases),
// the hyper-threaded core, wakeups, P-states and average frequencies, resets,
// topology changes, damaged records and a repeated post-processing.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_c_p_state/cpu_c_p_state.h"
#include "cpu_c_p_state/cpu_core_node.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/id_manager.h"
#include "data/process.h"
#include "entity/entity_handle.h"
#include "messages/metric.h"
#include "system/message_metadata.h"
#include "system/top_tree.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::ReplayTopology;

ReplayTopology cores(int coreCount, int threadsPerCore) {
    ReplayTopology t;
    t.coresPerPackage = coreCount;
    t.threadsPerCore = threadsPerCore;
    return t;
}

// The lines of the writer that start with `prefix`.
std::vector<std::string> linesWith(const hxtest::TableDumpWriter& writer, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// One worked example: metadata, records and the data points expected on one metric.
struct ResidencyCase {
    const char* name;
    ReplayTopology topology;
    uint64_t startTsc;
    std::vector<std::pair<std::string, std::string>> inferred;  // metric record of metric id 0
    const char* trigger;
    std::vector<const char*> operations;
    std::vector<ReplayHarness::Record> records;
    std::string metric;
    std::vector<std::string> points;
    std::vector<std::tuple<uint64_t, int32_t, uint16_t>> changes = {};  // TSC, type, logical processor
};

// Replays the case through a new plug-in; what it logged.
std::string replay(const ResidencyCase& c, ReplayHarness& harness) {
    harness.system().startTsc = c.startTsc;
    for (const auto& [tsc, type, cpu] : c.changes) {
        pwr::TopologyChange change;
        change.tsc = tsc;
        change.type = type;
        change.logicalProcId = cpu;
        harness.system().getCPUMetadata()->topologyChanges().push_back(change);
    }
    harness.addMetricRecord(0, c.inferred);
    auto& msg = harness.addMessage(0, 1, "HW-CPU-CSTATE", {}, {});
    msg.triggerNames().insert(c.trigger);
    for (const char* op : c.operations) {
        msg.addOperation(std::make_unique<pwr::OperationMetadata>(op, "MSR", 8));
    }
    for (const auto& record : c.records) {
        harness.addRecord(record.tsc, record.cpu, record.metricId, record.msgId, record.payload);
    }
    CPUCPState plugin;
    harness.runDirect(plugin);
    return harness.takeLog();
}

class ResidencyExamples : public ::testing::TestWithParam<ResidencyCase> {};

TEST_P(ResidencyExamples, PublishTheExpectedStates) {
    const ResidencyCase& c = GetParam();
    ReplayHarness harness(c.topology);
    const std::string log = replay(c, harness);
    EXPECT_EQ(linesWith(harness.writer(), "point " + c.metric + " @"), c.points) << log;
}

ReplayHarness::Record cstates(uint64_t tsc, uint16_t cpu, std::initializer_list<uint64_t> counters) {
    return {tsc, cpu, 0, 1, ReplayHarness::u64s(counters)};
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ResidencyExamples,
    ::testing::Values(
        // Polled: C0 counted 40 and C6 50 of 100 ticks; the inferred C1 gets the other 10.
        ResidencyCase{"polledCoreWithInferredC1",
                      cores(2, 1),
                      1000,
                      {{"INFERRED-STATES", "CC1"}},
                      "POLL",
                      {"CORE_CC0_RES", "CORE_CC6_RES"},
                      {cstates(1100, 0, {0, 0}), cstates(1200, 0, {40, 50})},
                      "Core C-State",
                      {"point Core C-State @1200: Core_0/CC6=50(100) Core_0/CC1=10(100) Core_0/CC0=40(100)"}},
        // Polled package over three intervals: each point holds that interval's increase only.
        ResidencyCase{"polledPackageSeries",
                      cores(2, 1),
                      1000,
                      {{"INFERRED-STATES", "PC0"}},
                      "POLL",
                      {"PKG_PC6_RES"},
                      {cstates(1100, 0, {0}), cstates(1200, 0, {30}), cstates(1300, 0, {50}), cstates(1400, 0, {100})},
                      "Package C-State",
                      {"point Package C-State @1200: Package_0/PC6=30(100) Package_0/PC0=70(100)",
                       "point Package C-State @1300: Package_0/PC6=20(100) Package_0/PC0=80(100)",
                       "point Package C-State @1400: Package_0/PC6=50(100) Package_0/PC0=50(100)"}},
        // A package with two processors that send C-state samples at 1000 and 1400: one package interval
        // of 400 ticks from the two samples, whichever processor sent them.
        ResidencyCase{"packageIntervalFromTheSamplesOfAnyProcessor",
                      cores(2, 1),
                      500,
                      {{"INFERRED-STATES", "PC0"}},
                      "POLL",
                      {"PKG_PC6_RES"},
                      {cstates(1000, 0, {0}), cstates(1400, 1, {100})},
                      "Package C-State",
                      {"point Package C-State @1400: Package_0/PC6=100(400) Package_0/PC0=300(400)"}},
        // Polled package read by both of its processors: every sample is the end of an interval of the
        // package, so the intervals are shorter and more; together they cover the time and the counts.
        ResidencyCase{"polledPackageTakesEverySample",
                      cores(2, 1),
                      1000,
                      {{"INFERRED-STATES", "PC0"}},
                      "POLL",
                      {"PKG_PC6_RES"},
                      {cstates(1100, 0, {0}), cstates(1150, 1, {10}), cstates(1200, 0, {30}), cstates(1250, 1, {40})},
                      "Package C-State",
                      {"point Package C-State @1150: Package_0/PC6=10(50) Package_0/PC0=40(50)",
                       "point Package C-State @1200: Package_0/PC6=20(50) Package_0/PC0=30(50)",
                       "point Package C-State @1250: Package_0/PC6=10(50) Package_0/PC0=40(50)"}},
        ResidencyCase{"polledCoresEndAtTheirOwnLastSample",
                      cores(2, 1),
                      1000,
                      {{"INFERRED-STATES", "CC1"}},
                      "POLL",
                      {"CORE_CC0_RES", "CORE_CC6_RES"},
                      {cstates(1100, 0, {0, 0}), cstates(1101, 1, {0, 0}), cstates(1200, 0, {40, 50}),
                       cstates(1201, 1, {30, 60})},
                      "Core C-State",
                      {"point Core C-State @1200: Core_0/CC6=50(100) Core_0/CC1=10(100) Core_0/CC0=40(100)",
                       "point Core C-State @1201: Core_1/CC6=60(100) Core_1/CC1=10(100) Core_1/CC0=30(100)"}},
        // Traced package: 300 active ticks shared between the two idle states.
        ResidencyCase{"tracedPackageSharesActiveTime",
                      cores(2, 1),
                      500,
                      {{"INFERRED-STATES", "PC0"}},
                      "TRACEPOINT",
                      {"PKG_PC1_RES", "PKG_PC6_RES"},
                      {cstates(1000, 0, {0, 0}), cstates(2000, 1, {300, 400})},
                      "Package C-State",
                      {"point Package C-State @1000: Package_0=PC0(500)",
                       "point Package C-State @1300: Package_0=PC1(300)",
                       "point Package C-State @1450: Package_0=PC0(150)",
                       "point Package C-State @1850: Package_0=PC6(400)",
                       "point Package C-State @2000: Package_0=PC0(150)"}},
        // Traced core: the active period that ended at the previous sample comes first, then the idle
        // states back to back; the tail waits for the end of the run.
        ResidencyCase{"tracedCoreTimeline",
                      cores(2, 1),
                      500,
                      {{"INFERRED-STATES", "CC0"}},
                      "TRACEPOINT",
                      {"CORE_CC1_RES", "CORE_CC6_RES"},
                      {cstates(800, 0, {0, 0}), cstates(1000, 0, {100, 0}), cstates(2000, 0, {400, 400})},
                      "Core C-State",
                      {"point Core C-State @900: Core_0=CC1(400)", "point Core C-State @1000: Core_0=CC0(100)",
                       "point Core C-State @1300: Core_0=CC1(300)", "point Core C-State @1700: Core_0=CC6(400)",
                       "point Core C-State @2000: Core_0=CC0(300)"}},
        // Accumulated (neither polled nor traced): totals per node, reported once at the end.
        ResidencyCase{"accumulatedTotals",
                      cores(2, 1),
                      1000,
                      {{"INFERRED-STATES", "CC1"}},
                      "BEGIN",
                      {"CORE_CC0_RES", "CORE_CC6_RES"},
                      {cstates(1000, 0, {0, 0}), cstates(2000, 0, {300, 400})},
                      "Core C-State",
                      {"point Core C-State @2000: Core_0/CC0=300(1000) Core_0/CC1=300(1000) Core_0/CC6=400(1000)"}},
        // Hyper-threaded core: C0 from the fixed counter of the processor that sent the sample, the core's
        // interval from the previous sample of either processor. The second processor's first sample is its
        // fixed counter's baseline and starts the core's interval: 3000 to 4000, CC6 5300 to 5600, C0 the
        // first processor's 1000 to 1400, CC1 what they leave.
        ResidencyCase{"hyperThreadedFixedCounter",
                      cores(2, 2),
                      1000,
                      {{"INFERRED-STATES", "CC1,PC0"}},
                      "POLL",
                      {"CORE_CC0_FIXED_CTR", "CORE_CC6_RES", "PKG_PC6_RES"},
                      {cstates(2000, 0, {1000, 5000, 100}), cstates(3000, 1, {1100, 5300, 400}),
                       cstates(4000, 0, {1400, 5600, 600})},
                      "Core C-State",
                      {"point Core C-State @4000: Core_0/CC6=300(1000) Core_0/CC1=300(1000) Core_0/CC0=400(1000)"}},
        // Hyper-threaded core read by both of its processors at each poll: every sample ends an interval
        // of the core; a processor's delta of the fixed counter is taken off its sibling's next one.
        ResidencyCase{"hyperThreadedCoreTakesEverySample",
                      cores(1, 2),
                      1000,
                      {{"INFERRED-STATES", "CC1"}},
                      "POLL",
                      {"CORE_CC0_FIXED_CTR", "CORE_CC6_RES"},
                      {cstates(1000, 0, {100, 1000}), cstates(1001, 1, {100, 1000}), cstates(2000, 0, {400, 1500}),
                       cstates(2001, 1, {400, 1501})},
                      "Core C-State",
                      {"point Core C-State @2000: Core_0/CC6=500(999) Core_0/CC1=199(999) Core_0/CC0=300(999)",
                       "point Core C-State @2001: Core_0/CC0=1(1) Core_0/CC1=0(1) Core_0/CC6=0(1)"}},
        // Without the fixed counter (C0 inferred) the same: every sample ends an interval.
        ResidencyCase{"hyperThreadedCoreInferredC0TakesEverySample",
                      cores(1, 2),
                      1000,
                      {{"INFERRED-STATES", "CC0"}},
                      "POLL",
                      {"CORE_CC1_RES", "CORE_CC6_RES"},
                      {cstates(1000, 0, {100, 1000}), cstates(1001, 1, {100, 1000}), cstates(2000, 0, {300, 1500}),
                       cstates(2001, 1, {300, 1501})},
                      "Core C-State",
                      {"point Core C-State @1001: Core_0/CC0=1(1) Core_0/CC1=0(1) Core_0/CC6=0(1)",
                       "point Core C-State @2000: Core_0/CC1=200(999) Core_0/CC6=500(999) Core_0/CC0=299(999)",
                       "point Core C-State @2001: Core_0/CC6=1(1) Core_0/CC0=0(1) Core_0/CC1=0(1)"}}),
    [](const auto& info) { return std::string(info.param.name); });


// A hyper-threaded core's residency counter that steps back (0x0E, then 0) gives
// a delta near 2^64: the state takes what the interval has left after C0 (the
// fixed counter's 300 of 1000 ticks), in each mode.
INSTANTIATE_TEST_SUITE_P(
    CounterSteppedBack, ResidencyExamples,
    ::testing::Values(
        ResidencyCase{"polledHyperThreadedCore",
                      cores(1, 2),
                      500,
                      {{"INFERRED-STATES", "CC1"}},
                      "POLL",
                      {"CORE_CC0_FIXED_CTR", "CORE_CC6_RES"},
                      {cstates(1000, 0, {100, 0x0E}), cstates(2000, 0, {400, 0})},
                      "Core C-State",
                      {"point Core C-State @2000: Core_0/CC6=700(1000) Core_0/CC1=0(1000) Core_0/CC0=300(1000)"}},
        ResidencyCase{"accumulatedHyperThreadedCore",
                      cores(1, 2),
                      500,
                      {{"INFERRED-STATES", "CC1"}},
                      "BEGIN",
                      {"CORE_CC0_FIXED_CTR", "CORE_CC6_RES"},
                      {cstates(1000, 0, {100, 0x0E}), cstates(2000, 0, {400, 0})},
                      "Core C-State",
                      {"point Core C-State @2000: Core_0/CC0=300(1000) Core_0/CC1=0(1000) Core_0/CC6=700(1000)"}},
        // Without the fixed counter C0 (reported with C1) is inferred: the state takes the whole interval.
        ResidencyCase{"polledHyperThreadedCoreInferredC0",
                      cores(1, 2),
                      500,
                      {{"INFERRED-STATES", "CC0"}},
                      "POLL",
                      {"CORE_CC6_RES"},
                      {cstates(1000, 0, {0x0E}), cstates(2000, 0, {0})},
                      "Core C-State",
                      {"point Core C-State @2000: Core_0/CC6=1000(1000) Core_0/CC0+CC1=0(1000)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A level whose map has a measured C0 but no inferred state: the time that neither C0 nor a
// measured idle state accounts for has no state to be reported under, which each mode says
// once, and the rest of the interval is reported as in any other.
class RemainderWithoutInferredState : public ::testing::TestWithParam<ResidencyCase> {};

TEST_P(RemainderWithoutInferredState, IsNamedByTheMissingDescriptorWarning) {
    const ResidencyCase& c = GetParam();
    ReplayHarness harness(c.topology);
    const std::string log = replay(c, harness);
    EXPECT_EQ(linesWith(harness.writer(), "point " + c.metric + " @"), c.points) << log;
    const std::string warning = "WARNING: cpu c-state metric plugin couldn't find a valid descriptor for idle state -1!\n";
    const size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RemainderWithoutInferredState,
    ::testing::Values(
        // 100 ticks: PC0 40, PC6 50; the other 10 are idle without a state, PC0 stays 40.
        ResidencyCase{"polledPackage",
                      cores(1, 1),
                      500,
                      {},
                      "POLL",
                      {"PKG_PC0_RES", "PKG_PC6_RES"},
                      {cstates(1000, 0, {0, 0}), cstates(1100, 0, {40, 50})},
                      "Package C-State",
                      {"point Package C-State @1100: Package_0/PC6=50(100) Package_0/PC0=40(100)"}},
        // 1000 ticks: PC0 400, PC6 0; the 600 idle ticks follow C0 from the previous sample and
        // have no state of their own, so C0 reaches to the end of the run.
        ResidencyCase{"tracedPackage",
                      cores(1, 1),
                      500,
                      {},
                      "TRACEPOINT",
                      {"PKG_PC0_RES", "PKG_PC6_RES"},
                      {cstates(1000, 0, {0, 0}), cstates(2000, 0, {400, 0})},
                      "Package C-State",
                      {"point Package C-State @1000: Package_0=PC0(500)",
                       "point Package C-State @2000: Package_0=PC0(1000)"}},
        // A traced core lays the 600 ticks after its C0 as well; its active time runs on to the end.
        ResidencyCase{"tracedCore",
                      cores(1, 1),
                      500,
                      {},
                      "TRACEPOINT",
                      {"CORE_CC0_RES", "CORE_CC6_RES"},
                      {cstates(1000, 0, {0, 0}), cstates(2000, 0, {400, 0})},
                      "Core C-State",
                      {"point Core C-State @2000: Core_0=CC0(1500)"}},
        // 1000 ticks: PC0 300, PC6 400; the other 300 are left out of the totals.
        ResidencyCase{"accumulatedPackage",
                      cores(1, 1),
                      500,
                      {},
                      "BEGIN",
                      {"PKG_PC0_RES", "PKG_PC6_RES"},
                      {cstates(1000, 0, {0, 0}), cstates(2000, 0, {300, 400})},
                      "Package C-State",
                      {"point Package C-State @2000: Package_0/PC0=300(1000) Package_0/PC6=400(1000)"}},
        // Hyper-threaded core, C0 from the fixed counter: 3000 to 4000, C0 400, CC6 300.
        ResidencyCase{"polledHyperThreadedCore",
                      cores(1, 2),
                      500,
                      {},
                      "POLL",
                      {"CORE_CC0_FIXED_CTR", "CORE_CC6_RES"},
                      {cstates(2000, 0, {1000, 5000}), cstates(3000, 1, {1100, 5300}), cstates(4000, 0, {1400, 5600})},
                      "Core C-State",
                      {"point Core C-State @4000: Core_0/CC6=300(1000) Core_0/CC0=400(1000)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without processor metadata the plug-in has no node tree; that error is a debug line (level 2),
// which the plug-in's log tag does not bring out at a lower level.
struct MissingCpuCase {
    const char* name;
    int debugLevel;
    bool tagEnabled;
    bool shown;
};

class MissingCpuMetadata : public ::testing::TestWithParam<MissingCpuCase> {};

TEST_P(MissingCpuMetadata, IsReportedAtDebugLevelTwo) {
    const MissingCpuCase& c = GetParam();
    ReplayHarness harness(cores(1, 1));
    harness.environment().debugLevel = c.debugLevel;
    if (c.tagEnabled) {
        harness.environment().enabledLogTags.insert("cpu-c-p");
    }
    harness.system().setPlatformMetadata(pwr::PLATFORM_CPU, nullptr);
    harness.addMetricRecord(0, {{"INFERRED-STATES", "CC1"}});
    harness.addMessage(0, 1, "HW-CPU-CSTATE", {"POLL"}, {"CORE_CC0_RES", "CORE_CC6_RES"});
    CPUCPState plugin;
    harness.runDirect(plugin);
    const std::string log = harness.takeLog();
    const std::string line = "ERROR building CPUNode topology! CPU Metadata is not available!\n";
    EXPECT_EQ(log.find(line) != std::string::npos, c.shown) << log;
}

INSTANTIATE_TEST_SUITE_P(Levels, MissingCpuMetadata,
                         ::testing::Values(MissingCpuCase{"levelOne", 1, false, false},
                                           MissingCpuCase{"levelOneWithTheTag", 1, true, false},
                                           MissingCpuCase{"levelTwo", 2, false, true},
                                           MissingCpuCase{"levelTwoWithTheTag", 2, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A traced collection with max detail on two single-thread cores.
class TracedWakeups : public ::testing::Test {
protected:
    TracedWakeups() : m_harness(cores(2, 1)) {
        m_harness.system().startTsc = 500;
        m_harness.system().maxDetail = 1;
        m_harness.system().clockFreqMHz = 0.001f;  // one tick per millisecond
        m_harness.addMetricRecord(0, {{"INFERRED-STATES", "CC0"},
                                      {"INTERRUPTS", "CPU0 CPU1\n9: 0 0 IR-IO-APIC 9-fasteoi acpi\n"}});
        m_harness.addMessage(2, 100, "IRQ", {"TRACEPOINT"}, {"IRQ"});
        m_harness.addMessage(2, 103, "SCHED", {"TRACEPOINT"}, {"SCHED"});
        m_harness.addMessage(0, 1, "HW-CPU-CSTATE", {"TRACEPOINT"}, {"CORE_CC1_RES", "CORE_CC6_RES"});
    }
    void irq(uint64_t tsc, uint32_t number) { m_harness.addRecord(tsc, 0, 2, 100, ReplayHarness::u32s({number})); }
    const pwr::DataDescriptor* find(const std::string& name,
                                    const std::vector<std::pair<const pwr::Attribute*, pwr::Data>>& values) {
        pwr::DataDescriptorBuilder builder(name, "");
        for (const auto& [attribute, value] : values) {
            builder.addAttributeValue(attribute, value);
        }
        return pwr::IdManager::instance().findDataDescriptor(builder);
    }

    ReplayHarness m_harness;
    CPUCPState m_plugin;
};

TEST_F(TracedWakeups, TheFirstCauseAfterAnIdlePeriodIsPublishedAtItsEnd) {
    m_harness.addCounters(800, 0, 0, 1, {0, 0});
    m_harness.addCounters(850, 1, 0, 1, {0, 0});
    m_harness.addCounters(1000, 0, 0, 1, {100, 0});
    irq(1500, 9);
    irq(1600, 12);
    m_harness.addCounters(2000, 0, 0, 1, {400, 400});
    // Recorded on processor 0, the scheduler wakeup names processor 1.
    m_harness.addRecord(2100, 0, 2, 103, ReplayHarness::u32s({0, 1}));
    m_harness.addCounters(2500, 1, 0, 1, {200, 0});
    m_harness.addCounters(3000, 0, 0, 1, {400, 400});  // no idle time: the idle entry was aborted
    irq(3500, 9);
    m_harness.addCounters(4000, 0, 0, 1, {500, 400});
    m_harness.runDirect(m_plugin);
    const auto& writer = m_harness.writer();
    EXPECT_EQ(linesWith(writer, "point Wakeups @"),
              (std::vector<std::string>{"point Wakeups @900: Core_0=UNKNOWN(400)", "point Wakeups @1700: Core_0=IRQ(800)",
                                        "point Wakeups @1050: Core_1=SCHEDULER(550)",
                                        "point Wakeups @3100: Core_0=ABORT(1400)"}));
    EXPECT_EQ(linesWith(writer, "point Aborts @"), (std::vector<std::string>{"point Aborts @3000: Core_0=ABORT(2500)"}));
    const CPUState& state = m_plugin.state();
    EXPECT_NE(find("IRQ", {{state.m_irqAttribute, pwr::Data(std::string("9"))},
                           {state.m_timerIRQNameAttribute, pwr::Data(std::string("9-fasteoi acpi"))}}),
              nullptr);
    EXPECT_NE(find("SCHEDULER", {{pwr::Attribute::get(pwr::ATTRIBUTE_SOURCE),
                                  pwr::Data(*pwr::EntityHandle::getCPUCoreHandle(0))}}),
              nullptr);
    EXPECT_EQ(linesWith(writer, "note: N.B: \"Unknown\" wakeups").size(), 1u);
    const auto* core0 = dynamic_cast<const CPUCoreNode*>(m_plugin.nodeForCpu(0)->getParent());
    ASSERT_NE(core0, nullptr);
    EXPECT_EQ(core0->wakeupCounts(KIND_IRQ).size(), 1u);
    EXPECT_EQ(core0->wakeupCounts(KIND_IRQ).begin()->first.source, 9);
}

TEST_F(TracedWakeups, AnIRQRenamedDuringTheRunIsPublishedUnderItsNewName) {
    m_harness.addMessage(0, 6, "IRQ-NAMES", {"BEGIN"}, {"FILE"});
    m_harness.addCounters(800, 0, 0, 1, {0, 0});
    m_harness.addCounters(1000, 0, 0, 1, {100, 0});
    irq(1500, 9);
    m_harness.addCounters(2000, 0, 0, 1, {400, 400});
    m_harness.addRecord(2200, 0, 0, 6,
                        ReplayHarness::keyValues({{"/proc/interrupts", "CPU0 CPU1\n9: 0 0 IR-IO-APIC 9-edge renamed\n"}}));
    irq(2500, 9);
    m_harness.addCounters(3000, 0, 0, 1, {700, 800});
    m_harness.runDirect(m_plugin);
    EXPECT_EQ(linesWith(m_harness.writer(), "point Wakeups @"),
              (std::vector<std::string>{"point Wakeups @900: Core_0=UNKNOWN(400)", "point Wakeups @1700: Core_0=IRQ(800)",
                                        "point Wakeups @2700: Core_0=IRQ(1000)"}));
    const CPUState& state = m_plugin.state();
    EXPECT_NE(find("IRQ", {{state.m_irqAttribute, pwr::Data(std::string("9"))},
                           {state.m_timerIRQNameAttribute, pwr::Data(std::string("9-edge renamed"))}}),
              nullptr);
}

TEST_F(TracedWakeups, CoreConcurrencyTableFollowsTheCoreTimelines) {
    m_harness.addCounters(800, 0, 0, 1, {0, 0});
    m_harness.addCounters(1000, 0, 0, 1, {100, 0});
    m_harness.addCounters(2000, 0, 0, 1, {400, 400});
    m_harness.runDirect(m_plugin);
    // Core 0 is in CC1 (active) until 900, then CC0 to 1000, CC1 to 1300, CC6 (idle) to 1700 and CC0 to the
    // end; core 1 never reports and counts as idle.
    const std::string tables = m_harness.writer().tables();
    const std::string expected = "table: CPU Core Concurrency\n"
                                 "columns: # Active Cores | Time Active (%) | Time Active (ms)\n"
                                 "row: 0 | 53.33 | 800.00\n"
                                 "row: 1 | 46.67 | 700.00\n"
                                 "row: 2 | 0.00 | 0.00\n"
                                 "table: Total time during which at least one core was active: 700.00ms\n"
                                 "columns: \n";
    EXPECT_NE(tables.find(expected), std::string::npos) << tables;
}

TEST(CPUCPStatePStates, DescriptorsAreNamedFromTheProcessorFrequencies) {
    ReplayHarness harness(cores(1, 1));
    harness.addMessage(3, 2, "HW-CPU-PSTATE-PER-THREAD", {"POLL"}, {"IA32_APERF", "IA32_MPERF"});
    harness.addCounters(1000, 0, 3, 2, {0, 0});
    CPUCPState plugin;
    harness.runDirect(plugin);
    const pwr::Metric* metric = plugin.state().m_pstateMetric.get();
    ASSERT_NE(metric, nullptr);
    std::vector<std::string> names;
    std::vector<std::string> frequencies;
    const pwr::Attribute* frequency = pwr::Attribute::get(pwr::ATTRIBUTE_FREQUENCY);
    for (const auto& combo : metric->getEntityDescriptorCombinations()) {
        names.push_back(combo.descriptor->getName());
        const pwr::Data* value = combo.descriptor->getAttributeValue(frequency);
        std::pair<unsigned long, unsigned long> range;
        std::string text;
        unsigned long single = 0;
        if (value->toUIntRange(range) == 0) {
            frequencies.push_back(std::to_string(range.first) + ".." + std::to_string(range.second));
        } else if (value->toString(text) == 0) {
            frequencies.push_back(text);
        } else if (value->toUInt(single) == 0) {
            frequencies.push_back(std::to_string(single));
        }
    }
    ASSERT_EQ(names.size(), 18u);
    EXPECT_EQ(names.front(), "P0");
    EXPECT_EQ(frequencies.front(), "2301..2400");
    EXPECT_EQ(names[15], "P15");
    EXPECT_EQ(frequencies[15], "801..900");
    EXPECT_EQ(names[16], "P16");
    EXPECT_EQ(frequencies[16], "<= 800");
    EXPECT_EQ(names[17], "CPU Idle");
    EXPECT_EQ(frequencies[17], "0");
}

TEST(CPUCPStatePStates, TurboAndBelowLowFrequenciesFromAMetadataList) {
    ReplayTopology topology = cores(1, 1);
    topology.baseMHz = 2000.0f;
    ReplayHarness harness(topology);
    harness.addMetricRecord(3, {{"AVAIL-FREQS-LIST", "3000000 2500000 2000000 800000 400000"}});
    harness.addMessage(3, 2, "HW-CPU-PSTATE-PER-THREAD", {"POLL"}, {"IA32_APERF", "IA32_MPERF"});
    CPUCPState plugin;
    harness.addCounters(1000, 0, 3, 2, {0, 0});
    harness.runDirect(plugin);
    std::vector<std::string> names;
    for (const auto& combo : plugin.state().m_pstateMetric->getEntityDescriptorCombinations()) {
        names.push_back(combo.descriptor->getName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"P0", "P0", "P1", "P2", "T3", "CPU Idle"}));
}

struct BinCase {
    const char* name;
    uint64_t aperf;  // per 2400 reference cycles at 2400 MHz: the frequency in MHz
    const char* state;
};

class PStateBins : public ::testing::TestWithParam<BinCase> {};

TEST_P(PStateBins, SortTheIntervalFrequency) {
    ReplayHarness harness(cores(1, 1));
    harness.system().startTsc = 100;
    harness.addMessage(3, 2, "HW-CPU-PSTATE-PER-THREAD", {"POLL"}, {"IA32_APERF", "IA32_MPERF"});
    harness.addCounters(1000, 0, 3, 2, {0, 0});
    harness.addCounters(5000, 0, 3, 2, {GetParam().aperf, 2400});
    CPUCPState plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point CPU P-State/Frequency @5000"),
              (std::vector<std::string>{"point CPU P-State/Frequency @5000: Thread_0/" + std::string(GetParam().state) +
                                        "=2400(4000) Thread_0/CPU Idle=1600(4000)"}));
}

INSTANTIATE_TEST_SUITE_P(Frequencies, PStateBins,
                         ::testing::Values(BinCase{"turbo", 4000, "P0"}, BinCase{"highest", 2400, "P0"},
                                           BinCase{"justBelowHighest", 2350, "P0"}, BinCase{"exact", 2300, "P1"},
                                           BinCase{"aboveLowest", 801, "P15"}, BinCase{"lowest", 800, "P16"},
                                           BinCase{"belowLowest", 500, "P16"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CPUCPStatePStates, IntervalsWithoutTailAndAverageFrequency) {
    ReplayHarness harness(cores(1, 2));
    harness.addMessage(3, 2, "HW-CPU-PSTATE-PER-THREAD", {"POLL"}, {"IA32_APERF", "IA32_MPERF"});
    harness.addCounters(1000, 0, 3, 2, {0, 0});
    harness.addCounters(2000, 0, 3, 2, {450, 600});     // 1800 MHz for 600 of 1000 ticks
    harness.addCounters(3000, 0, 3, 2, {2450, 1600});   // 4800 MHz, busy throughout
    harness.addCounters(3400, 1, 3, 2, {100, 100});     // the other thread: 2400 MHz up to the end
    harness.addCounters(3500, 1, 3, 2, {200, 100 + 100});
    CPUCPState plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point CPU P-State/Frequency @"),
              (std::vector<std::string>{
                  "point CPU P-State/Frequency @2000: Thread_0/P6=600(1000) Thread_0/CPU Idle=400(1000)",
                  "point CPU P-State/Frequency @3000: Thread_0/P0=1000(1000) Thread_0/CPU Idle=0(1000)",
                  // Nothing was measured after a thread's last sample: the run ends there for it.
                  "point CPU P-State/Frequency @3500: Thread_1/P0=100(100) Thread_1/CPU Idle=0(100)"}));
    const std::string tables = harness.writer().tables();
    EXPECT_NE(tables.find("table: CPU P-State Average Frequency (excluding CPU idle time)\n"
                          "columns: CPU ID | Average (MHz)\n"
                          "row: CPU/Package_0/Core_0/Thread_0 | 3675\n"
                          "row: CPU/Package_0/Core_0/Thread_1 | 2400\n"),
              std::string::npos)
        << tables;
}

// A reference counter that steps back gives a delta near 2^64: the interval is
// active throughout (what the interval has), at the frequency that delta gives
// (the lowest bin); the next interval counts from the new value.
TEST(CPUCPStatePStates, AReferenceCounterThatStepsBackLeavesTheIntervalActive) {
    ReplayHarness harness(cores(1, 1));
    harness.addMessage(3, 2, "HW-CPU-PSTATE-PER-THREAD", {"POLL"}, {"IA32_APERF", "IA32_MPERF"});
    harness.addCounters(1000, 0, 3, 2, {0, 0x0E});
    harness.addCounters(2000, 0, 3, 2, {100, 0});
    harness.addCounters(3000, 0, 3, 2, {700, 600});
    CPUCPState plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point CPU P-State/Frequency @"),
              (std::vector<std::string>{
                  "point CPU P-State/Frequency @2000: Thread_0/P16=1000(1000) Thread_0/CPU Idle=0(1000)",
                  "point CPU P-State/Frequency @3000: Thread_0/P0=600(1000) Thread_0/CPU Idle=400(1000)"}));
}

TEST(CPUCPStateResets, PolledFirstSampleAfterAResetIsUnknown) {
    ReplayHarness harness(cores(2, 1));
    harness.addMetricRecord(0, {{"INFERRED-STATES", "CC1"}});
    harness.addMessage(0, 1, "HW-CPU-CSTATE", {"POLL"}, {"CORE_CC0_RES", "CORE_CC6_RES"});
    harness.addCounters(1100, 0, 0, 1, {0, 0});
    harness.addCounters(1200, 0, 0, 1, {40, 50});
    harness.addCounters(1300, 0, 0, 1, {80, 100});
    harness.addReset(0, 1, 1200);
    CPUCPState plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point Core C-State @"),
              (std::vector<std::string>{"point Core C-State @1200: Core_0/CC6=0(100) Core_0/CC1=0(100) Core_0/CC0=0(100) "
                                        "Core_0/Unknown=100(100)",
                                        "point Core C-State @1300: Core_0/CC6=50(100) Core_0/CC1=10(100) "
                                        "Core_0/CC0=40(100) Core_0/Unknown=0(100)"}));
    EXPECT_EQ(linesWith(harness.writer(), "note: N.B: \"Unknown\" state occurs").size(), 1u);
}

TEST(CPUCPStateResets, PlatformSleepResetsDropTheirSample) {
    ReplayHarness harness(cores(2, 1));
    harness.addMetricRecord(0, {{"INFERRED-STATES", "CC1"}});
    harness.addMessage(0, 1, "HW-CPU-CSTATE", {"POLL"}, {"CORE_CC0_RES", "CORE_CC6_RES"});
    harness.addCounters(1100, 0, 0, 1, {0, 0});
    harness.addCounters(1200, 0, 0, 1, {40, 50});
    harness.addCounters(1300, 0, 0, 1, {80, 100});
    harness.addReset(0, 1, 1200, 4);
    CPUCPState plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point Core C-State @"),
              (std::vector<std::string>{"point Core C-State @1300: Core_0/CC6=100(200) Core_0/CC1=20(200) "
                                        "Core_0/CC0=80(200) Core_0/Unknown=0(200)"}));
}

struct TopologyCase {
    const char* name;
    std::vector<std::tuple<uint64_t, int32_t, uint16_t>> changes;  // TSC, type, logical processor
    uint64_t coreOffline;
    bool coreOnline;
    size_t droppedSamples;
};

class TopologyChanges : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(TopologyChanges, DecideWhetherACoreIsOnline) {
    const TopologyCase& c = GetParam();
    ReplayHarness harness(cores(1, 2));
    for (const auto& [tsc, type, cpu] : c.changes) {
        pwr::TopologyChange change;
        change.tsc = tsc;
        change.type = type;
        change.logicalProcId = cpu;
        harness.system().getCPUMetadata()->topologyChanges().push_back(change);
    }
    harness.addMessage(3, 2, "HW-CPU-PSTATE-PER-THREAD", {"POLL"}, {"IA32_APERF", "IA32_MPERF"});
    for (uint64_t tsc = 1100; tsc <= 2100; tsc += 100) {
        harness.addCounters(tsc, 0, 3, 2, {tsc, tsc});
    }
    CPUCPState plugin;
    harness.runDirect(plugin);
    const CPUNode* core = plugin.nodeForCpu(0)->getParent();
    EXPECT_EQ(core->getOfflineTsc(), c.coreOffline);
    EXPECT_EQ(core->isOnline(), c.coreOnline);
    const std::string log = harness.takeLog();
    size_t dropped = 0;
    for (size_t at = log.find("for a core marked offline"); at != std::string::npos;
         at = log.find("for a core marked offline", at + 1)) {
        ++dropped;
    }
    EXPECT_EQ(dropped, c.droppedSamples);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TopologyChanges,
    ::testing::Values(
        TopologyCase{"oneThreadOffline", {{1500, 1, 1}}, 0, true, 0},
        TopologyCase{"bothThreadsOffline", {{1500, 1, 1}, {1700, 1, 0}}, 1700, false, 5},
        TopologyCase{"prepareCountsAsOffline", {{1500, 2, 0}, {1800, 3, 0}}, 0, true, 3},
        // A processor whose first change is ONLINE was offline at the start.
        TopologyCase{"offlineAtStart", {{1350, 3, 0}}, 0, true, 3},
        // Back online after both went offline: the core is online again.
        TopologyCase{"coreBackOnline", {{1500, 1, 1}, {1700, 1, 0}, {1900, 3, 1}}, 0, true, 5},
        // A change of no known type changes nothing.
        TopologyCase{"nop", {{1500, 0, 0}}, 0, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A polled collection in which one processor of the package goes offline: the package's
// intervals go on from the samples of the other.
INSTANTIATE_TEST_SUITE_P(
    Offline, ResidencyExamples,
    ::testing::Values(ResidencyCase{"packageGoesOnWithTheOtherProcessor",
                                    cores(2, 1),
                                    1000,
                                    {{"INFERRED-STATES", "PC0"}},
                                    "POLL",
                                    {"PKG_PC6_RES"},
                                    {cstates(1100, 0, {0}), cstates(1200, 0, {30}), cstates(1301, 1, {51}),
                                     cstates(1401, 1, {81})},
                                    "Package C-State",
                                    {"point Package C-State @1200: Package_0/PC6=30(100) Package_0/PC0=70(100)",
                                     "point Package C-State @1301: Package_0/PC6=21(101) Package_0/PC0=80(101)",
                                     "point Package C-State @1401: Package_0/PC6=30(100) Package_0/PC0=70(100)"},
                                    {{1250, pwr::TopologyChange::OFFLINE, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShortRecordCase {
    const char* name;
    uint8_t metricId;
    uint8_t msgId;
    std::vector<uint8_t> payload;
};

class ShortRecords : public ::testing::TestWithParam<ShortRecordCase> {};

// Records read back from a result file are outside input: a record too short for its layout is dropped.
TEST_P(ShortRecords, AreDroppedWithOneWarning) {
    ReplayHarness harness(cores(2, 1));
    harness.system().maxDetail = 1;
    harness.addMetricRecord(0, {{"INFERRED-STATES", "CC0"}});
    harness.addMessage(2, 100, "IRQ", {"TRACEPOINT"}, {"IRQ"});
    harness.addMessage(2, 101, "TIMER", {"TRACEPOINT"}, {"TIMER"});
    harness.addMessage(2, 103, "SCHED", {"TRACEPOINT"}, {"SCHED"});
    harness.addMessage(2, 105, "PROCESS_FORK", {"TRACEPOINT"}, {"PROCESS_FORK"});
    harness.addMessage(0, 1, "HW-CPU-CSTATE", {"TRACEPOINT"}, {"CORE_CC1_RES", "CORE_CC6_RES"});
    harness.addMessage(3, 2, "HW-CPU-PSTATE-PER-THREAD", {"POLL"}, {"IA32_APERF", "IA32_MPERF"});
    const ShortRecordCase& c = GetParam();
    harness.addRecord(1100, 0, c.metricId, c.msgId, c.payload);
    harness.addRecord(1200, 0, c.metricId, c.msgId, c.payload);
    CPUCPState plugin;
    harness.runDirect(plugin);
    const std::string log = harness.takeLog();
    const size_t first = log.find("WARNING: Dropping record of metric");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING: Dropping record of metric", first + 1), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShortRecords,
                         ::testing::Values(ShortRecordCase{"cstateCounters", 0, 1, ReplayHarness::u64s({1})},
                                           ShortRecordCase{"irq", 2, 100, {1, 2}},
                                           ShortRecordCase{"timer", 2, 101, ReplayHarness::u32s({1})},
                                           ShortRecordCase{"sched", 2, 103, ReplayHarness::u32s({1})},
                                           ShortRecordCase{"fork", 2, 105, ReplayHarness::u32s({1})},
                                           ShortRecordCase{"pstate", 3, 2, ReplayHarness::u64s({1})}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record is taken by every role its message id has: the core nodes take the
// records of any metric other than C-states and P-states by message id (wakeup,
// fork, exit), and the package takes a C-state record whose id a name message
// shares. The record must hold the longest layout of those roles.
struct SharedIdCase {
    const char* name;
    std::vector<std::tuple<int, int, const char*, const char*>> messages;  // metric, msg id, name, operation
    uint8_t metricId;
    uint8_t msgId;
    size_t payloadBytes;
    bool dropped;
};

class SharedMessageIds : public ::testing::TestWithParam<SharedIdCase> {};

TEST_P(SharedMessageIds, TakeTheLongestLayoutOfTheirRoles) {
    const SharedIdCase& c = GetParam();
    ReplayHarness harness(cores(2, 1));
    harness.system().maxDetail = 1;
    harness.addMetricRecord(0, {{"INFERRED-STATES", "CC0"}});
    for (const auto& [metricId, msgId, name, operation] : c.messages) {
        harness.addMessage(metricId, msgId, name, {"TRACEPOINT"}, {operation});
    }
    harness.addMessage(0, 1, "HW-CPU-CSTATE", {"TRACEPOINT"}, {"CORE_CC1_RES", "PKG_PC6_RES"});
    harness.addRecord(1100, 0, c.metricId, c.msgId, std::vector<uint8_t>(c.payloadBytes, 0));
    CPUCPState plugin;
    harness.runDirect(plugin);
    const std::string log = harness.takeLog();
    const std::string line = "WARNING: Dropping record of metric " + std::to_string(c.metricId) + ", msg " +
                             std::to_string(c.msgId) + " at TSC 1100 with a payload of " +
                             std::to_string(c.payloadBytes) + " bytes, too short for its layout\n";
    EXPECT_EQ(log.find(line) != std::string::npos, c.dropped) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Roles, SharedMessageIds,
    ::testing::Values(
        SharedIdCase{"irqAndFork", {{2, 100, "IRQ", "IRQ"}, {2, 100, "FORK", "PROCESS_FORK"}}, 2, 100, 4, true},
        SharedIdCase{"irqAndForkWholeLayout", {{2, 100, "IRQ", "IRQ"}, {2, 100, "FORK", "PROCESS_FORK"}}, 2, 100, 8, false},
        SharedIdCase{"irqAndSched", {{2, 100, "IRQ", "IRQ"}, {2, 100, "SCHED", "SCHED"}}, 2, 100, 4, true},
        SharedIdCase{"irqAlone", {{2, 100, "IRQ", "IRQ"}}, 2, 100, 4, false},
        SharedIdCase{"irqIdUnderAnotherMetric", {{2, 100, "IRQ", "IRQ"}}, 16, 100, 0, true},
        SharedIdCase{"irqIdUnderAnotherMetricWholeLayout", {{2, 100, "IRQ", "IRQ"}}, 16, 100, 4, false},
        SharedIdCase{"exitIdUnderMetricOne", {{2, 106, "EXIT", "PROCESS_EXIT"}}, 1, 106, 4, true},
        SharedIdCase{"noRoleUnderAnotherMetric", {{2, 100, "IRQ", "IRQ"}}, 16, 7, 0, false},
        SharedIdCase{"cstateAndProcessNames", {{0, 1, "PROC-NAMES", "FILE"}}, 0, 1, 8, true},
        SharedIdCase{"processNamesAlone", {{0, 5, "PROC-NAMES", "FILE"}}, 0, 5, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The length a C-state record needs is the longest layout a node reads: the
// counters of every C-state message of the result (their entries share the
// level maps), and the fixed counter's word on a hyper-threaded core that takes
// C0 from it, even when no operation names a counter. A shorter record is
// dropped; where no node reads a word, the record is kept.
struct CStateLayoutCase {
    const char* name;
    ReplayTopology topology;
    const char* inferred;
    std::vector<std::vector<const char*>> messages;  // operations of each C-state message (msg id 1)
    size_t payloadBytes;
    bool dropped;
};

class CStateRecordLength : public ::testing::TestWithParam<CStateLayoutCase> {};

TEST_P(CStateRecordLength, IsTheLongestLayoutANodeReads) {
    const CStateLayoutCase& c = GetParam();
    ReplayHarness harness(c.topology);
    harness.addMetricRecord(0, {{"INFERRED-STATES", c.inferred}});
    for (const auto& operations : c.messages) {
        auto& msg = harness.addMessage(0, 1, "HW-CPU-CSTATE", {"POLL"}, {});
        for (const char* operation : operations) {
            msg.addOperation(std::make_unique<pwr::OperationMetadata>(operation, "MSR", 8));
        }
    }
    harness.addRecord(1100, 0, 0, 1, std::vector<uint8_t>(c.payloadBytes, 0x11));
    harness.addRecord(1200, 0, 0, 1, std::vector<uint8_t>(c.payloadBytes, 0x22));
    CPUCPState plugin;
    harness.runDirect(plugin);
    const std::string log = harness.takeLog();
    const std::string line = "WARNING: Dropping record of metric 0, msg 1 at TSC 1100 with a payload of " +
                             std::to_string(c.payloadBytes) + " bytes, too short for its layout\n";
    EXPECT_EQ(log.find(line) != std::string::npos, c.dropped) << log;
    EXPECT_EQ(log.find("WARNING: Dropping record of metric") != std::string::npos, c.dropped) << log;
}

INSTANTIATE_TEST_SUITE_P(
    FixedCounterWord, CStateRecordLength,
    ::testing::Values(CStateLayoutCase{"hyperThreadedEmptyPayload", cores(1, 2), "CC1", {{"TIMESTAMP"}}, 0, true},
                      CStateLayoutCase{"hyperThreadedSevenBytes", cores(2, 2), "CC1", {{"TIMESTAMP"}}, 7, true},
                      CStateLayoutCase{"hyperThreadedWholeWord", cores(1, 2), "CC1", {{"TIMESTAMP"}}, 8, false},
                      CStateLayoutCase{"oneThreadPerCoreEmptyPayload", cores(2, 1), "CC1", {{"TIMESTAMP"}}, 0, false},
                      // C0 inferred: the hyper-threaded core does not read the fixed counter.
                      CStateLayoutCase{"hyperThreadedInferredC0", cores(1, 2), "CC0", {{"TIMESTAMP"}}, 0, false},
                      // No core level in the maps: the core reads nothing.
                      CStateLayoutCase{"hyperThreadedPackageOnly", cores(1, 2), "PC0", {{"TIMESTAMP"}}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    TwoMessages, CStateRecordLength,
    ::testing::Values(
        CStateLayoutCase{"shorterSecond", cores(2, 1), "CC0", {{"CORE_CC1_RES", "CORE_CC6_RES", "PKG_PC6_RES"}, {"CORE_CC3_RES"}}, 8, true},
        CStateLayoutCase{"shorterSecondWholeLayout", cores(2, 1), "CC0", {{"CORE_CC1_RES", "CORE_CC6_RES", "PKG_PC6_RES"}, {"CORE_CC3_RES"}}, 24, false},
        CStateLayoutCase{"longerSecond", cores(2, 1), "CC0", {{"CORE_CC3_RES"}, {"CORE_CC1_RES", "CORE_CC6_RES", "PKG_PC6_RES"}}, 16, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CPUCPStateNames, ProcessAndIrqNameMessages) {
    ReplayHarness harness(cores(2, 1));
    harness.addMessage(0, 5, "PROC-NAMES", {"BEGIN"}, {"FILE"});
    harness.addMessage(0, 6, "IRQ-NAMES", {"BEGIN"}, {"FILE"});
    harness.addRecord(1100, 0, 0, 5,
                      ReplayHarness::keyValues({{"/proc/42/task/43/comm", "worker"}, {"/proc/7/task/7/comm", "init"}}));
    harness.addRecord(1100, 0, 0, 6, ReplayHarness::keyValues({{"/proc/interrupts", "CPU0\n 5:  1  IO-APIC  timer\n"}}));
    CPUCPState plugin;
    harness.runDirect(plugin);
    ASSERT_NE(pwr::Process::get(42), nullptr);
    EXPECT_EQ(pwr::Process::get(42)->getPath(), "worker");
    ASSERT_NE(pwr::Thread::get(43), nullptr);
    EXPECT_NE(pwr::Process::get(0), nullptr);  // "swapper"
    EXPECT_EQ(plugin.state().m_irqNameMap, (std::map<int, std::string>{{5, "timer"}}));
}

TEST(CPUCPStateNames, AProcessNamePathWithoutThreadIdIsRefused) {
    ReplayHarness harness(cores(2, 1));
    harness.addMessage(0, 5, "PROC-NAMES", {"BEGIN"}, {"FILE"});
    harness.addRecord(1100, 0, 0, 5, ReplayHarness::keyValues({{"/proc/42", "worker"}}));
    CPUCPState plugin;
    harness.runDirect(plugin);
    EXPECT_NE(pwr::Process::get(42)->getPath(), "worker");
    EXPECT_NE(harness.takeLog().find("WARNING: invalid process name path /proc/42!\n"), std::string::npos);
}

// Replaces the numbers that count metric containers, which grow from run to run.
std::string withoutContainerIds(const std::string& text) {
    return std::regex_replace(text, std::regex("container [0-9]+"), "container N");
}

TEST(CPUCPStateRuns, TwoPostProcessingsOfOneResultGiveTheSameReports) {
    ReplayHarness harness(cores(2, 2));
    harness.system().maxDetail = 1;
    harness.addMetricRecord(0, {{"INFERRED-STATES", "CC1,PC0"}});
    harness.addMetricRecord(3, {{"AVAIL-FREQS-LIST", "2400000 1600000 800000"}});
    harness.addMessage(0, 1, "HW-CPU-CSTATE", {"POLL"}, {"CORE_CC0_FIXED_CTR", "CORE_CC6_RES", "PKG_PC6_RES"});
    harness.addMessage(3, 2, "HW-CPU-PSTATE-PER-THREAD", {"POLL"}, {"IA32_APERF", "IA32_MPERF"});
    for (uint64_t step = 0; step < 6; ++step) {
        const uint64_t tsc = 2000 + step * 1000;
        const auto cpu = static_cast<uint16_t>(step % 4);
        harness.addCounters(tsc, cpu, 0, 1, {1000 + step * 300, 5000 + step * 400, 100 + step * 200});
        harness.addCounters(tsc + 1, cpu, 3, 2, {step * 900, step * 1000});
    }
    CPUCPState plugin;
    harness.runDirect(plugin);
    const std::string first = withoutContainerIds(harness.writer().dump());
    ASSERT_NE(first.find("point Core C-State"), std::string::npos);
    harness.writer().lines.clear();
    harness.writer().tableLines.clear();
    harness.writer().seenTables.clear();
    harness.runDirect(plugin);
    EXPECT_EQ(withoutContainerIds(harness.writer().dump()), first);
    EXPECT_EQ(plugin.cstateMap(pwr::TOP_CORE), (CStateMap{{0, 0}, {1, -1}, {6, 1}}));
    EXPECT_EQ(plugin.state().m_availFreqs, (std::vector<int>{0, 800, 1600, 2400}));
}

TEST(CPUCPStateRuns, ThroughTheMetricManager) {
    ReplayHarness harness(cores(2, 1));
    harness.addMetricRecord(0, {{"INFERRED-STATES", "CC1"}});
    harness.addMessage(0, 1, "HW-CPU-CSTATE", {"POLL"}, {"CORE_CC0_RES", "CORE_CC6_RES"});
    harness.addCounters(1100, 0, 0, 1, {0, 0});
    harness.addCounters(1200, 0, 0, 1, {40, 50});
    CPUCPState plugin;
    EXPECT_EQ(harness.runThroughManager(plugin), 0);
    EXPECT_EQ(linesWith(harness.writer(), "point Core C-State @"),
              (std::vector<std::string>{"point Core C-State @1200: Core_0/CC6=50(100) Core_0/CC1=10(100) Core_0/CC0=40(100)"}));
}

// The raw-record dump routes records without any writer: no metric can be made, nothing escapes the plug-in.
TEST(CPUCPStateRuns, WithoutAWriterStreamNothingIsPublished) {
    ReplayHarness harness(cores(2, 1));
    harness.environment().writerStream = nullptr;
    harness.addMetricRecord(0, {{"INFERRED-STATES", "CC1"}});
    harness.addMessage(0, 1, "HW-CPU-CSTATE", {"POLL"}, {"CORE_CC0_RES", "CORE_CC6_RES"});
    harness.addMessage(3, 2, "HW-CPU-PSTATE-PER-THREAD", {"POLL"}, {"IA32_APERF", "IA32_MPERF"});
    harness.addCounters(1100, 0, 0, 1, {0, 0});
    harness.addCounters(1200, 0, 0, 1, {40, 50});
    harness.addCounters(1200, 0, 3, 2, {40, 50});
    CPUCPState plugin;
    EXPECT_NO_THROW(harness.runDirect(plugin));
    EXPECT_EQ(plugin.state().m_sampledCStateMetrics[pwr::TOP_CORE], nullptr);
    EXPECT_EQ(plugin.state().m_pstateMetric, nullptr);
    EXPECT_NE(harness.takeLog().find("couldn't create metric Core C-State: Writer stream is not initialized"),
              std::string::npos);
}

}  // namespace
