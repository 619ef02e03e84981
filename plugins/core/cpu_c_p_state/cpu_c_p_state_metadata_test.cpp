// Metadata decoding of the C/P-state plug-in: C-state counter maps and
// inferred states per level, wakeup and P-state message layouts, frequency
// lists, the interrupt table, and damaged records from a result file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cpu_c_p_state/cpu_c_p_state.h"
#include "cpu_c_p_state/cpu_core_node.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"
#include "log_expectation.h"

namespace {

using Map = CStateMap;
using Values = std::vector<std::pair<std::string, std::string>>;

struct MapCase {
    const char* name;
    std::vector<Values> inferredBefore;  // metric records before the C-state message
    std::vector<const char*> operations;
    std::vector<Values> inferredAfter;
    Map core;
    Map package;
    bool summed;
    const char* log;
};

class CStateMaps : public ::testing::TestWithParam<MapCase> {};

TEST_P(CStateMaps, FollowTheOperationNamesAndInferredStates) {
    const MapCase& c = GetParam();
    hxtest::ReplayHarness harness;
    for (const Values& values : c.inferredBefore) {
        harness.addMetricRecord(0, values);
    }
    auto& msg = harness.addMessage(0, 1, "HW-CPU-CSTATE", {"POLL"}, {});
    for (const char* op : c.operations) {
        msg.addOperation(std::make_unique<pwr::OperationMetadata>(op, "MSR", 8));
    }
    for (const Values& values : c.inferredAfter) {
        harness.addMetricRecord(0, values);
    }
    CPUCPState plugin;
    plugin.setId(harness.pluginId());
    for (const pwr::Metadata* record : harness.metadata()) {
        plugin.processMetadata(harness.system(), record);
    }
    EXPECT_EQ(plugin.cstateMap(pwr::TOP_CORE), c.core);
    EXPECT_EQ(plugin.cstateMap(pwr::TOP_PACKAGE), c.package);
    EXPECT_EQ(plugin.coreC0C1Summed(), c.summed);
    const std::string log = harness.takeLog();
    EXPECT_TRUE(hxtest::logShows(log, c.log));
}

INSTANTIATE_TEST_SUITE_P(
    Records, CStateMaps,
    ::testing::Values(
        MapCase{"countersOnly", {}, {"CC6_RES", "CC7_RES", "PC2_RES"}, {}, {{6, 0}, {7, 1}}, {{2, 2}}, true, ""},
        MapCase{"inferredFirst",
                {{{"INFERRED-STATES", "CC1,PC0"}}},
                {"CC6_RES", "CC7_RES", "PC2_RES"},
                {},
                {{1, -1}, {6, 0}, {7, 1}},
                {{0, -1}, {2, 2}},
                true,
                ""},
        MapCase{"inferredAfterCounters",
                {},
                {"CC6_RES", "PC2_RES"},
                {{{"INFERRED-STATES", "CC1"}}},
                {{6, 0}},
                {{2, 1}},
                true,
                "FATAL: non-empty c-state indices list when extracting inferred states?!\n"},
        MapCase{"measuredCoreC1", {}, {"CC1_RES", "CC6_RES"}, {}, {{1, 0}, {6, 1}}, {}, false, ""},
        // An operation naming no C-state is skipped and the lists end sorted.
        MapCase{"unknownNameSkipped", {}, {"PC6_RES", "TSC", "PC2_RES", "CC3_RES"}, {}, {{3, 3}}, {{2, 2}, {6, 0}},
                true, ""},
        MapCase{"specifierNotANumber", {}, {"CCX_PC3_RES"}, {}, {}, {{3, 0}}, true,
                "Error: c-state specifier CCX MUST be a number!"},
        // A specifier is read up to its first non-digit: CC6.1 counts C-state 6.
        MapCase{"specifierWithAFraction", {}, {"CC6.1_RES", "PC0x2_RES"}, {}, {{6, 0}}, {{2, 1}}, true, ""},
        // A refused token leaves the states of the tokens before it in place.
        MapCase{"inferredTokenTooShort", {{{"INFERRED-STATES", "PC0,CC"}}}, {"CC6_RES"}, {}, {{6, 0}}, {{0, -1}}, true,
                "WARNING: couldn't extract inferred states!\n"},
        // One digit only: PC10 is refused, not read as PC1 (which would skip PC1's own counter).
        MapCase{"inferredTokenTooLong", {{{"INFERRED-STATES", "CC1,PC10"}}}, {"CC6_RES", "PC1_RES"}, {},
                {{1, -1}, {6, 0}}, {{1, 1}}, true, "malformed inferred c-state value: PC10"},
        MapCase{"inferredTokenNotADigit", {{{"INFERRED-STATES", "CCX"}}}, {"CC6_RES"}, {}, {{6, 0}}, {}, true,
                "malformed inferred c-state value: CCX"},
        // The first state of a level is taken; a second one finds the level's list filled.
        MapCase{"twoInferredForOneLevel", {{{"INFERRED-STATES", "CC1,CC3"}}}, {"CC6_RES"}, {}, {{1, -1}, {6, 0}}, {},
                true, "FATAL: non-empty c-state indices list when extracting inferred states?!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
    const char* name;
    int metricId;
    std::vector<const char*> operations;
    int result;
};

class WakeupAndPStateMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(WakeupAndPStateMessages, AreRefusedWhenTheirLayoutIsUnusable) {
    const MessageCase& c = GetParam();
    hxtest::ReplayHarness harness;
    auto& msg = harness.addMessage(c.metricId, 7, "M", {"TRACEPOINT"}, {});
    for (const char* op : c.operations) {
        msg.addOperation(std::make_unique<pwr::OperationMetadata>(op, "MSR", 8));
    }
    CPUCPState plugin;
    EXPECT_EQ(plugin.processMetadata(harness.system(), &msg), c.result);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WakeupAndPStateMessages,
                         ::testing::Values(MessageCase{"wakeupTwoOperations", 2, {"IRQ", "IPI"}, -1},
                                           MessageCase{"wakeupUnknown", 2, {"KTHREAD"}, -1},
                                           MessageCase{"pstateOnlyAperf", 3, {"IA32_APERF"}, -1},
                                           MessageCase{"pstateUnknownOperation", 3, {"APERF", "MPERF", "X"}, -1},
                                           MessageCase{"pstateOnlyStatus", 3, {"PERF-STATUS"}, 0},
                                           MessageCase{"olderPerCorePStates", 1, {"APERF"}, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CPUCPStateMetadata, WakeupPositionsAndPStateIndexes) {
    hxtest::ReplayHarness harness;
    CPUCPState plugin;
    const std::vector<std::pair<const char*, size_t>> wakeups = {
        {"IRQ", 0}, {"HRTIMER", 1}, {"TIMER", 2}, {"SCHED", 3}, {"IPI", 4}, {"WORKQUEUE", 5}, {"PROCESS_FORK", 8},
        {"PROCESS_EXIT", 9}};
    int id = 100;
    for (const auto& [name, position] : wakeups) {
        auto& msg = harness.addMessage(2, id, name, {"TRACEPOINT"}, {name});
        ASSERT_EQ(plugin.processMetadata(harness.system(), &msg), 0) << name;
        EXPECT_EQ(plugin.wakeupMsgIds()[position], static_cast<uint32_t>(id)) << name;
        ++id;
    }
    EXPECT_EQ(plugin.wakeupMsgIds()[6], c_noMsgId);
    EXPECT_EQ(plugin.wakeupMsgIds()[7], c_noMsgId);
    auto& pstate = harness.addMessage(3, 2, "P", {"POLL"}, {"IA32_APERF", "IA32_MPERF", "PERF-STATUS"});
    EXPECT_EQ(plugin.processMetadata(harness.system(), &pstate), 0);
    EXPECT_EQ(plugin.state().m_aperfIndex, 0u);
    EXPECT_EQ(plugin.state().m_mperfIndex, 1u);
    EXPECT_EQ(plugin.state().m_perfStatusIndex, 2u);
}

struct FrequencyCase {
    const char* name;
    std::string text;
    std::vector<int> list;
    float step;
};

class FrequencyLists : public ::testing::TestWithParam<FrequencyCase> {};

TEST_P(FrequencyLists, EndAscendingWithAPlaceholder) {
    hxtest::ReplayHarness harness;
    CPUCPState plugin;
    auto& record = harness.addMetricRecord(3, {{"AVAIL-FREQS-LIST", GetParam().text}});
    EXPECT_EQ(plugin.processMetadata(harness.system(), &record), 0);
    EXPECT_EQ(plugin.state().m_availFreqs, GetParam().list);
    EXPECT_FLOAT_EQ(plugin.state().m_freqStep, GetParam().step);
}

std::string manyFrequencies() {
    std::string text;
    for (int i = 0; i < 1100; ++i) {
        text += std::to_string(800000 + i * 1000) + " ";
    }
    return text;
}

// 0 and then 800 MHz to 1899 MHz in 1 MHz steps.
std::vector<int> manyFrequenciesListed() {
    std::vector<int> list = {0};
    for (int i = 0; i < 1100; ++i) {
        list.push_back(800 + i);
    }
    return list;
}

INSTANTIATE_TEST_SUITE_P(Texts, FrequencyLists,
                         ::testing::Values(FrequencyCase{"descending", "3000000 2900000 800000 ", {0, 800, 2900, 3000}, 2100.0f},
                                           FrequencyCase{"ascending", "800000 900000", {0, 800, 900}, 100.0f},
                                           FrequencyCase{"single", "800000", {0, 800}, 0.0f},
                                           // A list of any length is taken whole.
                                           FrequencyCase{"long", manyFrequencies(), manyFrequenciesListed(), 1.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CPUCPStateMetadata, PStateConstantsAndAnOutOfRangeShift) {
    hxtest::ReplayHarness harness;
    CPUCPState plugin;
    auto& good = harness.addMetricRecord(
        3, {{"PERF-STATUS-MASK", "255"}, {"PERF-STATUS-SHIFT", "8"}, {"APERF-SCALING-FACTOR", "2"}, {"X", "1"}});
    EXPECT_EQ(plugin.processMetadata(harness.system(), &good), 0);
    EXPECT_EQ(plugin.state().m_perfStatusMask, 255u);
    EXPECT_EQ(plugin.state().m_perfStatusShift, 8u);
    EXPECT_EQ(plugin.state().m_aperfScaling, 2u);
    EXPECT_EQ(plugin.state().m_mperfScaling, 1u);
    EXPECT_NE(harness.takeLog().find("WARNING: Unknown key X: cannot extract p-state meta value!\n"), std::string::npos);
    auto& bad = harness.addMetricRecord(3, {{"PERF-STATUS-MASK", "255"}, {"PERF-STATUS-SHIFT", "64"}});
    EXPECT_EQ(plugin.processMetadata(harness.system(), &bad), 0);
    EXPECT_EQ(plugin.state().m_perfStatusMask, 0u);
    EXPECT_EQ(plugin.state().m_perfStatusShift, 0u);
}

struct InterruptCase {
    const char* name;
    std::string text;
    int result;
    std::map<int, std::string> names;
    const char* log;  // error expected in the log, "" for none
};

class InterruptTables : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTables, MapIrqNumbersToNames) {
    hxtest::ReplayHarness harness;
    std::map<int, std::string> names;
    EXPECT_EQ(extractIRQMappings_i(GetParam().text, names), GetParam().result);
    EXPECT_EQ(names, GetParam().names);
    EXPECT_TRUE(hxtest::logShows(harness.takeLog(), GetParam().log, "ERROR"));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, InterruptTables,
    ::testing::Values(
        InterruptCase{"twoCpus",
                      "           CPU0       CPU1\n  9:          0          0   IR-IO-APIC    9-fasteoi   acpi\n"
                      "NMI:          0          0   Non-maskable interrupts\n"
                      " 16:   1  2  IR-IO-APIC  16-fasteoi   i801_smbus, ehci_hcd:usb1\n  7:  0  0\n",
                      0,
                      {{9, "9-fasteoi acpi"}, {16, "16-fasteoi i801_smbus ehci_hcd:usb1"}},
                      ""},
        InterruptCase{"badHeader", "CPU0 XYZ\n9: 0 0 IO-APIC acpi\n", -1, {},
                      "Invalid token XYZ found in header line CPU0 XYZ of /proc/interrupts file!"},
        InterruptCase{"emptyHeader", "", -1, {},
                      "Couldn't extract num cpus from header line  of /proc/interrupts file!"},
        // The first line is the header, an empty one too.
        InterruptCase{"emptyLineBeforeHeader", "\n  CPU0  CPU1\n  9:  0  0  IO-APIC  acpi\n", -1, {},
                      "Couldn't extract num cpus from header line  of /proc/interrupts file!"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
