// The HWP plug-in: set-up reads of the registers through an MSR collector and
// the package request gated by CPUID leaf 6 (through the CPUID source), the
// enable check, and replays of register samples (capability fields, desired
// performance from the request or the package request, autonomous mode,
// restarts, short and unlisted records) as tables of cases.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "environment/plugin_environment.h"
#include "hwp/hwp.h"
#include "messages/metric.h"
#include "operations/input_msg.h"
#include "operations/operation.h"
#include "plugins/plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "testing/fake_msr_collector.h"
#include "testing/invalid_instance_check.h"
#include "testing/replay_harness.h"
#include "utils/cpuid_source.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::timedPoints;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// CPUID answering leaf 6 with the given EAX on every CPU.
class Leaf6 : public pwr::CpuidSource {
public:
    explicit Leaf6(uint32_t eax) : m_eax(eax) {}
    bool query(int, uint32_t leaf, uint32_t, pwr::CpuidRegisters& out) const override {
        out = {};
        out.eax = leaf == 0 ? 0x20 : leaf == 6 ? m_eax : 0;
        return true;
    }
    int cpuCount() const override { return 4; }

private:
    uint32_t m_eax;
};

struct ScopedCpuid {
    explicit ScopedCpuid(uint32_t eax) { pwr::installCpuidSource(std::make_shared<Leaf6>(eax)); }
    ~ScopedCpuid() { pwr::installCpuidSource(nullptr); }
};

const Pairs c_registers = {{"HWP_R_COUNTER-IA32-HWP-CAPABILITIES_VALUE", "0x771"},
                           {"HWP_F_CAP-Highest_Performance-STARTING-BIT", "0"},
                           {"HWP_R_COUNTER-IA32-HWP-REQUEST-PKG_VALUE", "0x772"},
                           {"HWP_R_COUNTER-IA32-HWP-REQUEST_VALUE", "0x774"}};

struct SetupFixture : ::testing::Test {
    ReplayHarness harness;
    hxtest::FakeMsrCollector msr;
    HWP plugin;
    std::vector<pwr::InputMsg*> inputs;
    std::vector<pwr::Metadata*> metadata;

    void SetUp() override {
        plugin.setId(9);
        msr.set(0, 0x771, 0x040C181E);
        msr.set(0, 0x772, 0x1400);
        msr.set(0, 0x774, 0x80141E04);
        harness.environment().queuedTextMessages.clear();
        harness.takeLog();
    }
    void TearDown() override {
        for (pwr::InputMsg* msg : inputs) delete msg;
        for (pwr::Metadata* md : metadata) delete md;
    }
    // The stored records: "op:<name>=<value>" or "<key>=<value>".
    std::vector<std::string> stored() const {
        std::vector<std::string> out;
        for (const pwr::Metadata* record : metadata) {
            if (const auto* op = dynamic_cast<const pwr::OperationMetadata*>(record)) {
                out.push_back("op:" + op->getName() + "=" + op->getOperation());
            } else if (const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(record)) {
                EXPECT_EQ(metric->getPluginID(), 9);
                for (const auto& [key, value] : metric->getValues()) out.push_back(key + "=" + value);
            }
        }
        return out;
    }
    std::vector<std::string> operations() const {
        std::vector<std::string> out;
        for (const pwr::Operation* op : inputs.at(0)->getOperations()) out.push_back(op->getName());
        return out;
    }
};

TEST_F(SetupFixture, ReadsEveryRegisterOnceAndTheMessageOnEveryCpu) {
    ScopedCpuid cpuid(0x880);
    Pairs pairs = c_registers;
    pairs.insert(pairs.begin(), {"HWP_E_IA32-PM-ENABLE", "0x1"});
    ASSERT_EQ(plugin.initializeCollection(inputs, metadata, pairs, harness.system(), FeatureMetadata{"hw-cpu-hwp", ""}),
              0);
    ASSERT_EQ(inputs.size(), 1u);
    const pwr::InputMsg& msg = *inputs[0];
    EXPECT_EQ(msg.getName(), "HWP-COUNTERS");
    EXPECT_EQ(msg.getCPU(), "ALL");
    EXPECT_EQ(msg.getPluginId(), 9);
    EXPECT_EQ(msg.getMetricId(), 0);
    EXPECT_EQ(msg.getMsgId(), 1);
    EXPECT_EQ(msg.getTrigger().triggerNames.size(), 3u);
    EXPECT_EQ(operations(),
              (std::vector<std::string>{"IA32-HWP-CAPABILITIES", "IA32-HWP-REQUEST-PKG", "IA32-HWP-REQUEST"}));
    EXPECT_EQ(stored(), (std::vector<std::string>{"op:HWP_ENABLE=1", "IA32-HWP-CAPABILITIES=67901470",
                                                  "HWP_F_CAP-Highest_Performance-STARTING-BIT=0",
                                                  "IA32-HWP-REQUEST-PKG=5120", "IA32-HWP-REQUEST=2148802052"}));
}

// Without the package-level request (CPUID leaf 6 EAX bit 11) its register is
// neither read nor collected; a failed set-up read is still collected.
TEST_F(SetupFixture, PackageRequestOnlyWhereCpuidReportsIt) {
    ScopedCpuid cpuid(0x80);
    msr.failRead(0, 0x771);
    ASSERT_EQ(plugin.initializeCollection(inputs, metadata, c_registers, harness.system(),
                                          FeatureMetadata{"hw-cpu-hwp", ""}),
              0);
    EXPECT_EQ(operations(), (std::vector<std::string>{"IA32-HWP-CAPABILITIES", "IA32-HWP-REQUEST"}));
    EXPECT_EQ(stored(), (std::vector<std::string>{"HWP_F_CAP-Highest_Performance-STARTING-BIT=0",
                                                  "IA32-HWP-REQUEST=2148802052"}));
    EXPECT_NE(harness.takeLog().find("WARNING: reading addr 0x771 on ANY cpu!"), std::string::npos);
}

TEST_F(SetupFixture, NotEnabledIsRefusedAndToldToTheWriters) {
    ScopedCpuid cpuid(0x80);
    harness.environment().debugLevel = 0;
    Pairs pairs = c_registers;
    pairs.insert(pairs.begin() + 1, {"HWP_E_IA32-PM-ENABLE", "0x2"});
    EXPECT_EQ(plugin.initializeCollection(inputs, metadata, pairs, harness.system(), FeatureMetadata{"hw-cpu-hwp", ""}),
              1);
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(stored(), (std::vector<std::string>{"IA32-HWP-CAPABILITIES=67901470", "op:HWP_ENABLE=0"}));
    EXPECT_NE(harness.takeLog().find("WARNING: Hardware Controlled Performance(HWP) is not enabled on this system\n"),
              std::string::npos);
    EXPECT_EQ(harness.environment().queuedTextMessages,
              (std::deque<std::string>{"WARNING: Hardware Controlled Performance(HWP) is not enabled on this system"}));
}

struct Sample {
    uint64_t tsc;
    uint16_t cpu;
    std::vector<uint64_t> words;  // capabilities, request, package request
};

struct ReplayCase {
    const char* name;
    Pairs fields;
    uint64_t setupRequest;  // stored set-up value of the request register
    std::vector<Sample> samples;
    std::vector<std::pair<uint64_t, int>> resets;  // (tsc, state code of the recorded reset)
    std::vector<std::string> highest;
    std::vector<std::string> desired;  // empty name: no desired-performance metric
    const char* note;
    const char* warning;  // "" for none
};

class HwpReplays : public ::testing::TestWithParam<ReplayCase> {};

// Two cores of two logical processors; CPUs 0 to 3.
TEST_P(HwpReplays, ReportFieldsPerLogicalProcessor) {
    const ReplayCase& c = GetParam();
    ReplayHarness harness;
    harness.addMessage(0, 1, "HWP-COUNTERS", {"BEGIN", "END", "POLL"},
                       {"IA32-HWP-CAPABILITIES", "IA32-HWP-REQUEST", "IA32-HWP-REQUEST-PKG"});
    harness.addMetricRecord(0, c.fields);
    harness.addMetricRecord(0, {{"IA32-HWP-REQUEST", std::to_string(c.setupRequest)}});
    for (const Sample& s : c.samples) {
        std::vector<uint8_t> bytes;
        for (uint64_t w : s.words) {
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
        harness.addRecord(s.tsc, s.cpu, 0, 1, bytes);
    }
    for (const auto& [tsc, state] : c.resets) {
        harness.addReset(0, 1, tsc, static_cast<uint32_t>(state));
    }
    HWP plugin;
    harness.runDirect(plugin);
    const std::string log = harness.takeLog();
    EXPECT_EQ(timedPoints(harness.writer(), "HWP Capabilities - Highest_Performance"), c.highest) << log;
    EXPECT_EQ(timedPoints(harness.writer(), "HWP Capabilities - Desired_Performance"), c.desired);
    EXPECT_NE(harness.writer().dump().find(std::string("Note: Hardware Controlled Performance (HWP) States is enabled in ") +
                                           c.note + " mode."),
              std::string::npos);
    if (*c.warning != '\0') {
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
}

// Highest performance in bits 7..0 of the capabilities, the desired one in bits
// 23..16 of the request; fields of 8 bits in units of 100 MHz; the request defers
// to the package request when its bit 42 is set.
const Pairs c_fields = {{"HWP_CAP-Highest_Performance-STARTING-BIT", "0"},
                        {"HWP_REQUEST-Desired_Performance-STARTING-BIT", "16"},
                        {"HWP_PERFORMANCE-MASK", "0xFF"},
                        {"HWP_PERFORMANCE-UNIT", "100"},
                        {"HWP_PKG-CTRL-BIT", "42"}};
constexpr uint64_t c_packageControl = uint64_t{1} << 42;

INSTANTIATE_TEST_SUITE_P(
    Cases, HwpReplays,
    ::testing::Values(
        ReplayCase{"request_and_package_request",
                   c_fields,
                   0x140000,
                   {{1000, 0, {0x1E, 0x140000, 0x180000}},
                    {2000, 3, {0x1F, 0x140000 | c_packageControl, 0x180000}},
                    {3000, 1, {0x1E}}},  // no request in a short record
                   {},
                   {"@1000: CPU/Package_0/Core_0/Thread_0=3000(0)", "@2000: CPU/Package_0/Core_1/Thread_3=3100(1000)",
                    "@3000: CPU/Package_0/Core_0/Thread_1=3000(2000)"},
                   {"@1000: CPU/Package_0/Core_0/Thread_0=2000(0)", "@2000: CPU/Package_0/Core_1/Thread_3=2400(1000)"},
                   "OS Guided",
                   ""},
        // Package control without the package register: no desired value.
        ReplayCase{"package_control_without_the_package_request",
                   c_fields,
                   0x140000,
                   {{1000, 2, {0x1E, 0x140000 | c_packageControl}}},
                   {},
                   {"@1000: CPU/Package_0/Core_1/Thread_2=3000(0)"},
                   {},
                   "OS Guided",
                   "WARNING: Package_Control bit for IA32-HWP-REQUEST set but cannot find IA32-HWP-REQUEST-PKG data."},
        // A set-up request without a desired level: the processor chooses.
        ReplayCase{"autonomous",
                   c_fields,
                   0x1E04,
                   {{1000, 0, {0x1E, 0x140000, 0}}},
                   {},
                   {"@1000: CPU/Package_0/Core_0/Thread_0=3000(0)"},
                   {},
                   "autonomous",
                   ""},
        // Without a mask every value is 0, so the set-up request asks for no level.
        ReplayCase{"fields_without_mask_or_control_bit",
                   {{"HWP_CAP-Highest_Performance-STARTING-BIT", "0"},
                    {"HWP_REQUEST-Desired_Performance-STARTING-BIT", "16"}},
                   0x140000,
                   {{1000, 0, {0x1E, 0x140000, 0}}},
                   {},
                   {"@1000: CPU/Package_0/Core_0/Thread_0=0(0)"},
                   {},
                   "autonomous",
                   ""},
        // A system-state reset hands every CPU's next sample over as a new series;
        // states 4 and 5 drop the record; a CPU the topology does not list is refused.
        ReplayCase{"resets_and_unlisted_cpus",
                   c_fields,
                   0x140000,
                   {{1000, 0, {0x1E, 0x140000, 0}},
                    {2000, 0, {0x1F, 0x140000, 0}},
                    {3000, 0, {0x20, 0x140000, 0}},
                    {4000, 0, {0x21, 0x140000, 0}},
                    {5000, 9, {0x21, 0x140000, 0}}},
                   {{2000, 1}, {3000, 4}},
                   {"@1000: CPU/Package_0/Core_0/Thread_0=3000(0)", "@2000: CPU/Package_0/Core_0/Thread_0=3100(0)",
                    "@4000: CPU/Package_0/Core_0/Thread_0=3300(2000)"},
                   {"@1000: CPU/Package_0/Core_0/Thread_0=2000(0)", "@2000: CPU/Package_0/Core_0/Thread_0=2000(0)",
                    "@4000: CPU/Package_0/Core_0/Thread_0=2000(2000)"},
                   "OS Guided",
                   "WARNING: hwp reason metric plugin couldn't set data for HWP Capabilities - Highest_Performance at "
                   "TSC 5000!"}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// Two collections with the same plug-in: the first in autonomous mode (no desired-performance metric),
// the second OS guided. The second gets metrics of its own, the desired performance among them, and
// its desired values do not land in the highest-performance metric.
TEST(HwpPlugin, EachCollectionMakesTheMetricsOfItsMode) {
    ReplayHarness harness;
    harness.addMessage(0, 1, "HWP-COUNTERS", {"BEGIN", "END", "POLL"},
                       {"IA32-HWP-CAPABILITIES", "IA32-HWP-REQUEST", "IA32-HWP-REQUEST-PKG"});
    harness.addMetricRecord(0, c_fields);
    harness.addMetricRecord(0, {{"IA32-HWP-REQUEST", std::to_string(0x1E04)}});
    harness.addRecord(1000, 0, 0, 1, ReplayHarness::u64s({0x1E, 0x140000, 0}));
    HWP plugin;
    harness.runDirect(plugin);
    EXPECT_TRUE(plugin.autonomous());
    EXPECT_TRUE(timedPoints(harness.writer(), "HWP Capabilities - Desired_Performance").empty());

    harness.writer().lines.clear();
    harness.clearRecords();
    harness.addMetricRecord(0, {{"IA32-HWP-REQUEST", std::to_string(0x140000)}});
    harness.addRecord(2000, 0, 0, 1, ReplayHarness::u64s({0x1F, 0x180000, 0}));
    harness.runDirect(plugin);
    EXPECT_FALSE(plugin.autonomous());
    EXPECT_EQ(timedPoints(harness.writer(), "HWP Capabilities - Highest_Performance"),
              std::vector<std::string>{"@2000: CPU/Package_0/Core_0/Thread_0=3100(1000)"})
        << harness.takeLog();
    EXPECT_EQ(timedPoints(harness.writer(), "HWP Capabilities - Desired_Performance"),
              std::vector<std::string>{"@2000: CPU/Package_0/Core_0/Thread_0=2400(1000)"});
}

TEST(HwpPlugin, CallsBeforeAnyMetadataAreAnInvalidInstance) { hxtest::expectInvalidInstanceBeforeMetadata<HWP>("HWP"); }

TEST(HwpPlugin, OneFeatureThatNeedsHwpInCpuid) {
    HWP plugin;
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities, "cpu-pstate");
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0]->getName(), "hw-cpu-hwp");
    pwr::SystemMetadata system;
    {
        ScopedCpuid cpuid(0x80);
        EXPECT_EQ(capabilities[0]->isCapabilitySuitableFor(system, {}), 2);
    }
    {
        ScopedCpuid cpuid(0x0);
        EXPECT_EQ(capabilities[0]->isCapabilitySuitableFor(system, {}), 0);
    }
}

}  // namespace
