// Collection set-up of the C/P-state plug-in against an MSR collector that
// records immediate reads and writes: fixed-counter enabling with its restore
// and counter-reset messages, the wakeup tracepoints, the P-state record, and
// what happens when enabling fails part-way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cpu_c_p_state/cpu_c_p_state.h"
#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "plugins/plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "testing/fake_msr_collector.h"
#include "testing/replay_harness.h"

namespace {

using Access = hxtest::FakeMsrCollector::Access;
using KeyValues = MetricPlugin::KeyValues;

// The warnings expected further down print this address and the next in lower-case hex, as 0x38d
// and 0x38f, so a change here must be repeated in those strings.
constexpr uint64_t c_fixedCtl = 0x38D;
constexpr uint64_t c_globalCtl = 0x38F;
// The messages print register values in decimal, so these masks come back there as 819 (0x333) and
// 30064771072 (0x700000000). The third pair is only stored as metadata, under the key
// INFERRED-STATES.
const KeyValues c_masks = {{"HW-CPU-CSTATE_IA32-FIXED-CTR-MASK", "0x333"},
                           {"HW-CPU-CSTATE_IA32-PERF-GLOBAL-CTR-MASK", "0x700000000"},
                           {"HW-CPU-CSTATE_INFERRED-STATES", "CC1,PC0,MC1"}};

// Owns everything one initializeCollection call produced. The unique_ptr members make it movable
// but not copyable, so tests keep the returned object and read it through the two const helpers.
struct Collected {
    int result = 0;
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
    std::vector<std::unique_ptr<pwr::Metadata>> metadata;

    // "<name> cpu=<cpu> <triggers> VALUE=<value>" per message.
    std::vector<std::string> describe() const {
        // The text is built in a fixed order: name and ids, trigger names, notifiers after "on",
        // tracepoints after "tp", then one bracket per operation. Expected strings in the tests
        // compare the whole text, so a new part or another order breaks them.
        std::vector<std::string> out;
        for (const auto& message : messages) {
            std::string text = message->getName() + " cpu=" + message->getCPU() + " metric=" +
                               std::to_string(message->getMetricId()) + " msg=" + std::to_string(message->getMsgId());
            for (const std::string& trigger : message->getTrigger().triggerNames) {
                text += " " + trigger;
            }
            for (const std::string& notifier : message->getTrigger().notifierNames) {
                text += " on " + notifier;
            }
            for (const std::string& tracepoint : message->getTrigger().tracepointNames) {
                text += " tp " + tracepoint;
            }
            for (pwr::Operation* op : message->getOperations()) {
                // Each operation is expected to be an HWOperation, since the settings and the size
                // are read through the cast pointer.
                auto* hw = dynamic_cast<HWOperation*>(op);
                text += " [" + op->getName();
                // VALUE and TYPE are optional: a register operation has both and reads "[...
                // VALUE=48 THREAD size=8]", while a tracepoint operation has neither and reads
                // "[IRQ size=4]".
                if (hw->hasSetting("VALUE")) {
                    text += " VALUE=" + hw->getSetting("VALUE");
                }
                if (hw->hasSetting("TYPE")) {
                    text += " " + hw->getSetting("TYPE");
                }
                text += " size=" + std::to_string(hw->getSize()) + "]";
            }
            out.push_back(text);
        }
        return out;
    }
    // Flattens the records into one list, keeping the record order and, within a record, the order
    // of its values. The metric id is put in front of the key, so PERF-STATUS-MASK of metric 3
    // becomes "3:PERF-STATUS-MASK" and a value stored under the wrong metric fails the comparison.
    std::vector<std::pair<std::string, std::string>> metricValues() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& record : metadata) {
            const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(record.get());
            for (const auto& pair : metric->getValues()) {
                out.emplace_back(std::to_string(metric->getMetricID()) + ":" + pair.first, pair.second);
            }
        }
        return out;
    }
};

class CPUCPStateSetup : public ::testing::Test {
protected:
    CPUCPStateSetup() { m_plugin.setId(2); }

    // Runs one set-up and takes ownership of the raw pointers it appended. They are wrapped
    // whatever the result is, so a refused set-up frees its objects too. The vectors are new for
    // each call, but the plug-in, the system and the recorded register accesses carry over between
    // calls in one test.
    Collected initialize(const std::string& feature, const KeyValues& values) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> metadata;
        Collected out;
        out.result = m_plugin.initializeCollection(messages, metadata, values, m_harness.system(), {feature, ""});
        for (pwr::InputMsg* message : messages) {
            out.messages.emplace_back(message);
        }
        for (pwr::Metadata* record : metadata) {
            out.metadata.emplace_back(record);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the plug-in goes first and the collector and the
    // harness outlive it.
    hxtest::ReplayHarness m_harness;  // 4 logical CPUs, driver 2.16.0
    hxtest::FakeMsrCollector m_msr;
    CPUCPState m_plugin;
};

TEST_F(CPUCPStateSetup, EnablesTheFixedCountersAndRestoresThemAtTheEnd) {
    // 0x30 lies inside the mask 0x333, so the enabled value is still 0x333; the earlier value
    // shows up again only in the restore message, as decimal 48.
    m_msr.set(0, c_fixedCtl, 0x30);
    const Collected c = initialize("hw-cpu-cstate", c_masks);
    ASSERT_EQ(c.result, 0);
    // The enabled value keeps the bits that were set; the mask bits are added.
    const std::vector<Access> expectedWrites = {
        {true, 0, c_fixedCtl, 0x333, ~0ULL}, {true, 0, c_globalCtl, 0x700000000, ~0ULL},
        {true, 1, c_fixedCtl, 0x333, ~0ULL}, {true, 1, c_globalCtl, 0x700000000, ~0ULL},
        {true, 2, c_fixedCtl, 0x333, ~0ULL}, {true, 2, c_globalCtl, 0x700000000, ~0ULL},
        {true, 3, c_fixedCtl, 0x333, ~0ULL}, {true, 3, c_globalCtl, 0x700000000, ~0ULL}};
    // Comparing whole vectors also fixes the order: CPU by CPU, the fixed-counter register before
    // the global one.
    EXPECT_EQ(m_msr.writes(), expectedWrites);
    const std::vector<std::string> described = c.describe();
    // Sixteen is eight counter-reset messages followed by eight restore messages, two registers on
    // four CPUs each. The assertion ends the test on a shorter list, because indices up to 15 are
    // read next.
    ASSERT_EQ(described.size(), 16u);
    // A reset message carries the enabled value, 819 = 0x333, not the value found before enabling.
    EXPECT_EQ(described[0],
              "IA32_FIXED_CTR_CTL_RESET-ANY-THREAD_0 cpu=0 metric=0 msg=0 NOTIFIER on COUNTER-RESET "
              "[IA32_FIXED_CTR_CTL_RESET-ANY-THREAD_0 VALUE=819 THREAD size=8]");
    EXPECT_EQ(described[1],
              "IA32_PERF_GLOBAL_CTR_CTL_RESET-ANY-THREAD_0 cpu=0 metric=0 msg=0 NOTIFIER on COUNTER-RESET "
              "[IA32_PERF_GLOBAL_CTR_CTL_RESET-ANY-THREAD_0 VALUE=30064771072 THREAD size=8]");
    // Restore messages carry the value read before the write: 48 on CPU 0, and 0 on CPU 3, where
    // nothing was set. Index 8 is CPU 0 and index 11 is CPU 3 of the same register, so restores
    // are grouped by register, whereas the resets alternate between the two registers of a CPU.
    EXPECT_EQ(described[8], "IA32_FIXED_CTR_CTL_0 cpu=0 metric=0 msg=0 FINI [IA32_FIXED_CTR_CTL_0 VALUE=48 THREAD size=8]");
    EXPECT_EQ(described[11], "IA32_FIXED_CTR_CTL_3 cpu=3 metric=0 msg=0 FINI [IA32_FIXED_CTR_CTL_3 VALUE=0 THREAD size=8]");
    EXPECT_EQ(described[15],
              "IA32_PERF_GLOBAL_CTR_CTL_3 cpu=3 metric=0 msg=0 FINI [IA32_PERF_GLOBAL_CTR_CTL_3 VALUE=0 THREAD size=8]");
    EXPECT_EQ(c.metricValues(), (std::vector<std::pair<std::string, std::string>>{{"0:INFERRED-STATES", "CC1,PC0,MC1"}}));
}

TEST_F(CPUCPStateSetup, AlreadyEnabledCountersAreNotWrittenNorRestored) {
    for (int cpu = 0; cpu < 4; ++cpu) {
        m_msr.set(cpu, c_fixedCtl, 0x333);
        // The extra low bits 0xF show that a register counts as enabled when it contains the mask
        // bits; it need not equal the mask.
        m_msr.set(cpu, c_globalCtl, 0x70000000F);
    }
    const Collected c = initialize("hw-cpu-cstate", c_masks);
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(m_msr.writes().empty());
    ASSERT_EQ(c.messages.size(), 8u);
    // The eight messages left are all counter resets, since a register that was not changed has
    // nothing to restore.
    for (const auto& message : c.messages) {
        EXPECT_NE(message->getName().find("_RESET-ANY-THREAD_"), std::string::npos) << message->getName();
    }
    // The reset value is the register's full content, 30064771072 + 15 = 30064771087, so the bits
    // outside the mask survive a counter reset.
    EXPECT_EQ(c.describe()[1], "IA32_PERF_GLOBAL_CTR_CTL_RESET-ANY-THREAD_0 cpu=0 metric=0 msg=0 NOTIFIER on "
                               "COUNTER-RESET [IA32_PERF_GLOBAL_CTR_CTL_RESET-ANY-THREAD_0 VALUE=30064771087 THREAD "
                               "size=8]");
    EXPECT_EQ(m_harness.takeLog(), "");
}

// One driver version and the number of counter-reset messages expected with it.
struct DriverCase {
    const char* name;
    uint32_t version;
    size_t resetMessages;
};

class CounterResetByDriver : public CPUCPStateSetup, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(CounterResetByDriver, NeedsDriver240) {
    // The version has to be set before initialize, which is where the plug-in decides whether to
    // add the reset messages.
    m_harness.system().driverVersion = GetParam().version;
    const Collected c = initialize("hw-cpu-cstate", c_masks);
    size_t resets = 0;
    for (const auto& message : c.messages) {
        resets += message->getName().find("_RESET-ANY-THREAD_") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(resets, GetParam().resetMessages);
    // The other eight messages are the restores; they are produced with either driver version.
    EXPECT_EQ(c.messages.size(), 8u + GetParam().resetMessages);
}

// 0x203FF is the number directly below 0x20400, so the two cases pin the limit exactly: 0x20400
// itself already gets the reset messages.
INSTANTIATE_TEST_SUITE_P(Versions, CounterResetByDriver,
                         ::testing::Values(DriverCase{"below", 0x203FF, 0}, DriverCase{"exact", 0x20400, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// The accesses member counts reads and writes together, and log is a fragment looked for in the
// output, not the complete output.
struct MaskCase {
    const char* name;
    KeyValues values;
    int result;
    size_t accesses;
    const char* log;
};

class MaskValues : public CPUCPStateSetup, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskValues, DecideWhetherTheRegistersAreTouched) {
    const MaskCase& m = GetParam();
    const Collected c = initialize("hw-cpu-cstate", m.values);
    EXPECT_EQ(c.result, m.result);
    // Sixteen accesses are one read and one write for two registers on four CPUs. Zero means that
    // the masks were judged before a register was even read.
    EXPECT_EQ(m_msr.accesses().size(), m.accesses);
    EXPECT_NE(m_harness.takeLog().find(m.log), std::string::npos);
}

// The keys have differing prefixes (X_, A_, B_, C_) because only the rest of the key selects the
// setting. A mask without a 0x prefix is accepted as well: "7" is reported as 0x7. A single mask
// is refused with -1, while giving neither is a valid request that leaves the registers alone.
INSTANTIATE_TEST_SUITE_P(
    Masks, MaskValues,
    ::testing::Values(
        MaskCase{"onlyFixed", {{"X_IA32-FIXED-CTR-MASK", "7"}}, -1, 0,
                 "WARNING: only one of IA32-FIXED-CTR-MASK and IA32-PERF-GLOBAL-CTR-MASK specified! fixed = 0x7, "
                 "global = 0x0\n"},
        MaskCase{"neither", {{"X_INFERRED-STATES", "CC1"}}, 0, 0, ""},
        // A zero mask counts as not given; a later pair may supply it.
        MaskCase{"laterPairSupplies",
                 {{"A_IA32-FIXED-CTR-MASK", "0"}, {"B_IA32-PERF-GLOBAL-CTR-MASK", "1"}, {"C_IA32-FIXED-CTR-MASK", "2"}},
                 0, 16, ""},
        MaskCase{"noInferredStates", {{"A_IA32-FIXED-CTR-MASK", "1"}, {"B_IA32-PERF-GLOBAL-CTR-MASK", "1"}}, 0, 16,
                 "WARNING: No inferred c-states?!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed write stops the enabling: the registers enabled before it keep their
// enabled values and their counter-reset messages; nothing is restored at the end.
TEST_F(CPUCPStateSetup, AFailedEnableKeepsWhatWasWrittenAndInfersCoreC0) {
    // The two starting values differ on purpose: 0x10 is part of the fixed mask and disappears in
    // 0x333, while 0x1 is outside the global mask and stays visible as 0x700000001.
    m_msr.set(0, c_fixedCtl, 0x10);
    m_msr.set(1, c_globalCtl, 0x1);
    m_msr.failWrite(2, c_globalCtl);
    const Collected c = initialize("hw-cpu-cstate", c_masks);
    EXPECT_EQ(c.result, 0);
    // CPUs 0 and 1 and the first register of CPU 2 were written; CPU 3 was not reached.
    const uint64_t fixed[4] = {0x333, 0x333, 0x333, 0};
    // The zero for CPU 2 is the refused write, which leaves the register as it was.
    const uint64_t global[4] = {0x700000000, 0x700000001, 0, 0};
    for (int cpu = 0; cpu < 4; ++cpu) {
        EXPECT_EQ(m_msr.get(cpu, c_fixedCtl), fixed[cpu]) << cpu;
        EXPECT_EQ(m_msr.get(cpu, c_globalCtl), global[cpu]) << cpu;
    }
    // Two writes each on CPUs 0 and 1 and one on CPU 2; the refused write is not recorded as a
    // write.
    EXPECT_EQ(m_msr.writes().size(), 5u);
    std::vector<std::string> names;
    for (const auto& message : c.messages) {
        names.push_back(message->getName());
    }
    // A register gets its reset message only once its own write succeeded, so the list ends with
    // the first register of CPU 2. No FINI names appear among them.
    EXPECT_EQ(names, (std::vector<std::string>{"IA32_FIXED_CTR_CTL_RESET-ANY-THREAD_0",
                                               "IA32_PERF_GLOBAL_CTR_CTL_RESET-ANY-THREAD_0",
                                               "IA32_FIXED_CTR_CTL_RESET-ANY-THREAD_1",
                                               "IA32_PERF_GLOBAL_CTR_CTL_RESET-ANY-THREAD_1",
                                               "IA32_FIXED_CTR_CTL_RESET-ANY-THREAD_2"}));
    ASSERT_EQ(c.messages.size(), 5u);
    // The value is 0x700000001 in decimal, 30064771072 + 1, which shows that the merged value is
    // used here and not the bare mask.
    EXPECT_EQ(c.describe()[3], "IA32_PERF_GLOBAL_CTR_CTL_RESET-ANY-THREAD_1 cpu=1 metric=0 msg=0 NOTIFIER on "
                               "COUNTER-RESET [IA32_PERF_GLOBAL_CTR_CTL_RESET-ANY-THREAD_1 VALUE=30064771073 THREAD "
                               "size=8]");
    // Only the core state changes, from CC1 to CC0; the package and module entries are passed on
    // as given.
    EXPECT_EQ(c.metricValues(), (std::vector<std::pair<std::string, std::string>>{{"0:INFERRED-STATES", "CC0,PC0,MC1"}}));
    // The warnings are level 2: on the output logger, not the error logger.
    EXPECT_EQ(static_cast<hxtest::RecordingLogger*>(m_harness.environment().errorLogger)->all(), "");
    const std::string log = m_harness.takeLog();
    // The complete log is compared, so a failed write gives exactly two lines: one naming value,
    // address and CPU, and one for the feature as a whole. Set-up still returns 0 and collection
    // can go on without the counters.
    EXPECT_EQ(log, "WARNING: writing value 0x700000000 to addr 0x38f on cpu 2!\n"
                   "WARNING: cpu-cstate metric plugin couldn't enable fixed-ctr!\n");
}

TEST_F(CPUCPStateSetup, AFailedReadStopsBeforeAnyWrite) {
    // This is the first register of the first CPU, so the failure comes before there is anything
    // to write. Like a failed write it does not fail the set-up.
    m_msr.failRead(0, c_fixedCtl);
    const Collected c = initialize("hw-cpu-cstate", c_masks);
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(m_msr.writes().empty());
    EXPECT_NE(m_harness.takeLog().find("WARNING: reading addr 0x38d on cpu 0!\n"), std::string::npos);
}

TEST_F(CPUCPStateSetup, WakeupTracepointsOnlyWithMaxDetail) {
    // No masks are given here, so no register messages mix with the tracepoint messages and the
    // expected list is complete.
    const KeyValues values = {{"/proc/interrupts", "CPU0\n9: 1 IO-APIC acpi\n"}};
    EXPECT_TRUE(initialize("hw-cpu-cstate", values).messages.empty());
    // The plug-in reads this setting during each set-up, so the second call on the same plug-in
    // object gives a different result.
    m_harness.system().maxDetail = 1;
    const Collected c = initialize("hw-cpu-cstate", values);
    // The wakeup messages share metric 2 and are numbered from 100 to 107 in this order. They
    // apply to any CPU and, having no register to write, show just a size in their operation.
    const std::vector<std::string> expected = {
        "IRQ cpu=ANY metric=2 msg=100 TRACEPOINT tp IRQ-ENTRY [IRQ size=4]",
        "TIMER cpu=ANY metric=2 msg=101 TRACEPOINT tp TIMER-ENTRY [TIMER size=8]",
        "HRTIMER cpu=ANY metric=2 msg=102 TRACEPOINT tp HRTIMER-ENTRY [HRTIMER size=8]",
        "SCHED cpu=ANY metric=2 msg=103 TRACEPOINT tp SCHED-WAKEUP [SCHED size=8]",
        "IPI cpu=ANY metric=2 msg=104 TRACEPOINT tp IPI [IPI size=4]",
        "PROCESS_FORK cpu=ANY metric=2 msg=105 TRACEPOINT tp PROCESS-FORK [PROCESS_FORK size=24]",
        "PROCESS_EXIT cpu=ANY metric=2 msg=106 TRACEPOINT tp PROCESS-EXIT [PROCESS_EXIT size=8]",
        "WORKQUEUE cpu=ANY metric=2 msg=107 TRACEPOINT tp WORKQUEUE-START [WORKQUEUE size=0]"};
    EXPECT_EQ(c.describe(), expected);
    // The interrupt list is stored under metric 0, the C-state metric, although the wakeup
    // messages themselves carry metric 2.
    EXPECT_EQ(c.metricValues(),
              (std::vector<std::pair<std::string, std::string>>{{"0:INTERRUPTS", "CPU0\n9: 1 IO-APIC acpi\n"}}));
    // Another feature name of the C-state group gets no tracepoints.
    EXPECT_TRUE(initialize("cpu-cstate", values).messages.empty());
}

// The stored member lists all the metadata expected, in order, so an additional or missing value
// fails the case.
struct PStateCase {
    const char* name;
    KeyValues values;
    int result;
    std::vector<std::pair<std::string, std::string>> stored;
};

class PStateSetup : public CPUCPStateSetup, public ::testing::WithParamInterface<PStateCase> {};

TEST_P(PStateSetup, StoresTheStatusFieldAndFactors) {
    const Collected c = initialize("hw-cpu-pstate", GetParam().values);
    EXPECT_EQ(c.result, GetParam().result);
    EXPECT_EQ(c.metricValues(), GetParam().stored);
    // P-state set-up only records how to read the status field; it touches no register itself.
    EXPECT_TRUE(m_msr.accesses().empty());
}

// The mask is stored right-aligned, next to the shift: bits 8 to 15 are 8 bits wide, giving mask
// 255 and shift 8, not 0xFF00. Bits 0 to 63 are the widest field and must give all ones, a case
// where shifting a 64-bit one by the width would be undefined in C++. Frequencies without a status
// field succeed but store nothing, and one bound without the other is refused.
INSTANTIATE_TEST_SUITE_P(
    Bits, PStateSetup,
    ::testing::Values(
        PStateCase{"byte", {{"P_PERF-STATUS-BITS_LOW", "8"}, {"P_PERF-STATUS-BITS_HIGH", "15"}}, 0,
                   {{"3:PERF-STATUS-MASK", "255"}, {"3:PERF-STATUS-SHIFT", "8"}}},
        PStateCase{"whole",
                   {{"P_PERF-STATUS-BITS_LOW", "0"},
                    {"P_PERF-STATUS-BITS_HIGH", "63"},
                    {"P_APERF-SCALING-FACTOR", "2"},
                    {"cpu0/cpufreq/scaling_available_frequencies", "800000 2400000"}},
                   0,
                   {{"3:PERF-STATUS-MASK", "18446744073709551615"},
                    {"3:PERF-STATUS-SHIFT", "0"},
                    {"3:APERF-SCALING-FACTOR", "2"},
                    {"3:AVAIL-FREQS-LIST", "800000 2400000"}}},
        PStateCase{"onlyFrequencies", {{"cpu0/cpufreq/scaling_available_frequencies", "800000"}}, 0, {}},
        PStateCase{"onlyLow", {{"P_PERF-STATUS-BITS_LOW", "8"}}, -1, {}},
        // A field that does not fit the register is refused instead of shifting out of range.
        PStateCase{"reversed", {{"P_PERF-STATUS-BITS_LOW", "15"}, {"P_PERF-STATUS-BITS_HIGH", "8"}}, -1, {}},
        PStateCase{"beyond63", {{"P_PERF-STATUS-BITS_LOW", "8"}, {"P_PERF-STATUS-BITS_HIGH", "64"}}, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CPUCPStateSetup, UnknownFeatureIsRefused) {
    // The name resembles a valid feature, so this also shows that a partial match is not enough.
    EXPECT_EQ(initialize("hw-gpu-cstate", {}).result, -1);
    EXPECT_NE(m_harness.takeLog().find(
                  "1ERROR: ERROR: unknown metric switch hw-gpu-cstate passed to cpu c/p state metric plugin!"),
              std::string::npos);
}

TEST_F(CPUCPStateSetup, PStateFeatureNeedsTheProcessorFrequencies) {
    FrequencyPluginRequirement requirement;
    EXPECT_TRUE(requirement.isPluginRequirementSatisfied_i(m_harness.system(), {}));
    // One zero among the three frequencies is enough for a refusal; the message shows the other
    // two still at 800 and 100.
    m_harness.system().getCPUMetadata()->hfmFreqMHz = 0.0f;
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied_i(m_harness.system(), {}));
    EXPECT_NE(m_harness.takeLog().find("ERROR: CANNOT collect hw-cpu-pstate metric because invalid low, high and bus "
                                       "frequency values (800.00, 0.00, 100.00) were read from system.\n"),
              std::string::npos);
}

// The order of the capabilities matters here: index 0 is the C-state feature and index 1 the
// P-state feature, and only the latter has the continuous flag.
TEST_F(CPUCPStateSetup, FeaturesAndTags) {
    const auto& capabilities = m_plugin.getCapabilities();
    ASSERT_EQ(capabilities.size(), 2u);
    EXPECT_EQ(capabilities[0]->getName(), "hw-cpu-cstate");
    EXPECT_EQ(capabilities[0]->getFlags() & pwr::PluginCapability::c_flagContinuous, 0u);
    EXPECT_EQ(capabilities[1]->getName(), "hw-cpu-pstate");
    EXPECT_NE(capabilities[1]->getFlags() & pwr::PluginCapability::c_flagContinuous, 0u);
    for (const char* group : {"cpu-hw", "cpu", "sys"}) {
        EXPECT_EQ(capabilities[0]->groupNames().count(group), 1u) << group;
    }
    // The tag starts with a word so that a message leaving it alone can be told from one that
    // clears it. The P-state message then replaces the word rather than appending to it.
    std::string tag = "keep";
    const hx_driver_msg wakeup{1, 0, 2, 2, 100, 0};
    m_plugin.getOrgMsgTag(&wakeup, tag);
    EXPECT_EQ(tag, "keep");
    const hx_driver_msg pstate{1, 0, 2, 3, 0, 0};
    m_plugin.getOrgMsgTag(&pstate, tag);
    EXPECT_EQ(tag, "TPF");
}

}  // namespace
