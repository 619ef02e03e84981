// Replays of metadata and driver records through the C/P-state plug-in: the
// residency arithmetic of the three C-state modes (worked examples as cases),
// the hyper-threaded core, wakeups, P-states and average frequencies, resets,
// topology changes, damaged records and a repeated post-processing.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cpu_c_p_state/cpu_c_p_state.h"
#include "cpu_c_p_state/cpu_core_node.h"
#include "data/data_descriptor.h"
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
};

class ResidencyExamples : public ::testing::TestWithParam<ResidencyCase> {};

TEST_P(ResidencyExamples, PublishTheExpectedStates) {
    const ResidencyCase& c = GetParam();
    ReplayHarness harness(c.topology);
    harness.system().startTsc = c.startTsc;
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
    EXPECT_EQ(linesWith(harness.writer(), "point " + c.metric + " @"), c.points) << harness.takeLog();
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
        // Hyper-threaded core: C0 from the fixed counter the two logical processors share.
        ResidencyCase{"hyperThreadedFixedCounter",
                      cores(2, 2),
                      1000,
                      {{"INFERRED-STATES", "CC1,PC0"}},
                      "POLL",
                      {"CORE_CC0_FIXED_CTR", "CORE_CC6_RES", "PKG_PC6_RES"},
                      {cstates(2000, 0, {1000, 5000, 100}), cstates(3000, 1, {1100, 5300, 400}),
                       cstates(4000, 0, {1400, 5600, 600})},
                      "Core C-State",
                      {"point Core C-State @4000: Core_0/CC6=600(1000) Core_0/CC1=0(1000) Core_0/CC0=400(1000)"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
