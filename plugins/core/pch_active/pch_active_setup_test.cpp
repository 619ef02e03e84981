// Collection set-up of the chipset IP-active plug-in against a register-file
// collector: the messages built from configuration pairs, the enable registers
// written, verified and restored (at the end, or at once when set-up fails),
// the sampling interval, the SSRAM discovery chain, the stored metadata and
// the plug-in's feature table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "pch_active/pch_active.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "operations/testing/register_file_collector.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::RecordedWrite;
using KeyValues = MetricPlugin::KeyValues;

// The base must agree with the PWRMBASE_VALUE text in the pairs below. Its low twelve bits are
// zero, so the address mask 0xFFFFF000 leaves it unchanged, and the derived registers appear in
// the expected messages as 0xfe000100 and 0xfe000104.
constexpr uint64_t c_pwrm = 0xFE000000;
constexpr uint64_t c_enableReg = c_pwrm + 0x100;
constexpr uint64_t c_policyReg = c_pwrm + 0x104;

// Writes to one address "succeed" without changing it, as a read-only register does.
class StuckRegisterCollector : public hxtest::RegisterFileCollector {
public:
    // Returning 0 before the base class is called is what makes the write look successful: the
    // register file keeps its old value and the caller can notice only by reading back. All other
    // writes go to the base class unchanged.
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu) override {
        auto* op = dynamic_cast<HWOperation*>(operation);
        uint64_t address = 0;
        if (op != nullptr && op->get("ADDRESS", address) && address == stuck) {
            return 0;
        }
        return RegisterFileCollector::doImmediateWrite(operation, cpu);
    }
    // Stays 0 unless a test picks a register. No register used in these tests sits at address 0,
    // so by default the collector acts like its base class.
    uint64_t stuck = 0;
};

// XHCI and SATA end up together in the PCH-ACTIVE message, while the MODPHY-FUNC-LANE0 counter
// goes to PCH-MODPHY. An expected address is base plus offset, for example 0xFE000000 + 0x44 =
// 0xfe000044.
const KeyValues c_counters = {{"PCH-IP-ACTIVE_PWRMBASE_VALUE", "0xFE000000"},
                              {"PCH-IP-ACTIVE_PWRM-MMIO_ADDR-MASK", "0xFFFFF000"},
                              {"PCH-IP-ACTIVE_XHCI_PWRM-MMIO_OFFSET", "0x40"},
                              {"PCH-IP-ACTIVE_SATA_PWRM-MMIO_OFFSET", "0x44"},
                              {"PCH-IP-ACTIVE_MODPHY-FUNC-LANE0_PWRM-MMIO_OFFSET", "0x80"}};

// Register EN at PWRM + 0x100: bit 2 must be set.
const KeyValues c_enableRegister = {{"PCH-IP-ACTIVE_EN-REG_PWRM-OFFSET-READ", "0x100"},
                                    {"PCH-IP-ACTIVE_EN-MMIO-WRITE_PWRM-OFFSET-WRITE", "0x100"},
                                    {"PCH-IP-ACTIVE_EN-ON-ENABLECHK_MASK", "1"},
                                    {"PCH-IP-ACTIVE_EN-ON-ENABLECHK_STARTING-BIT", "2"},
                                    {"PCH-IP-ACTIVE_EN-ON-ENABLECHK_OVERWRITE", "1"}};

// Register CTL at PWRM + 0x104 with the counting-policy field at bit 0.
const KeyValues c_policyRegister = {{"PCH-IP-ACTIVE_CTL-REG_PWRM-OFFSET-READ", "0x104"},
                                    {"PCH-IP-ACTIVE_CTL-MMIO-WRITE_PWRM-OFFSET-WRITE", "0x104"},
                                    {"PCH-IP-ACTIVE_CTL-POLICY-ENABLECHK_MASK", "1"},
                                    {"PCH-IP-ACTIVE_CTL-POLICY-ENABLECHK_OVERWRITE", "1"}};

// Keeps the order of the parts and of the pairs within them, and does not merge duplicate keys.
// The exact-vector comparisons of messages and metadata depend on that order.
KeyValues join(std::initializer_list<KeyValues> parts) {
    KeyValues out;
    for (const KeyValues& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// GoogleTest builds a new fixture for each test and each parameter case, so register contents,
// broadcast options and collected messages never carry over from one to the next.
class PCHActiveSetup : public ::testing::Test {
protected:
    // The start values leave the tested bits clear. EN holds 0x3, so setting bit 2 gives 0x7, and
    // CTL holds 0xF0, so setting bit 0 gives 0xF1. A test that needs another starting point calls
    // setMmio again before configure(). The id 3 is the one later expected on the restore message.
    PCHActiveSetup() {
        m_plugin.setId(3);
        m_registers.setMmio(c_enableReg, 0x3);
        m_registers.setMmio(c_policyReg, 0xF0);
    }
    // The vectors hold raw pointers that the fixture owns after set-up, so they are deleted here,
    // including whatever a failed set-up left in them. The body runs before the members are
    // destroyed, so the plug-in and harness still exist at this point.
    ~PCHActiveSetup() override {
        for (pwr::InputMsg* message : m_messages) delete message;
        for (pwr::Metadata* record : m_metadata) delete record;
    }

    // Appends to m_messages and m_metadata and passes back the plug-in's status. The tests see 0
    // for success, 2 when a register cannot be used or enabled, and 1 when the feature's messages
    // cannot be built.
    int configure(const std::string& feature, const KeyValues& pairs) {
        return m_plugin.initializeCollection(m_messages, m_metadata, pairs, m_harness.system(),
                                             FeatureMetadata{feature, "MARPCHLP"});
    }

    // "<name> metric=<id> msg=<id> [interval=<ms>] <triggers> [<op> @<address> VALUE=<v>]..." per message.
    std::vector<std::string> describe() const {
        std::vector<std::string> out;
        for (const pwr::InputMsg* message : m_messages) {
            std::string text = message->getName() + " metric=" + std::to_string(message->getMetricId()) +
                               " msg=" + std::to_string(message->getMsgId());
            // An interval of 0 means none was set, so it is left out of the text. This is why only
            // some expected strings contain "interval=".
            if (message->getSamplingIntervalMs() != 0) {
                text += " interval=" + std::to_string(message->getSamplingIntervalMs());
            }
            for (const std::string& trigger : message->getTrigger().triggerNames) {
                text += " " + trigger;
            }
            for (pwr::Operation* op : message->getOperations()) {
                auto* hw = dynamic_cast<HWOperation*>(op);
                char address[32];
                // The # flag adds the 0x prefix, and a 64-bit address needs at most 2 + 16 digits
                // and the terminator, which fits in 32 bytes.
                std::snprintf(address, sizeof(address), "%#llx", static_cast<unsigned long long>(hw->getAddress()));
                text += " [" + op->getName() + " @" + address;
                // Only operations that write carry VALUE; counter reads print the address alone.
                // The setting is decimal text, so a saved register value of 0xF0 appears as
                // VALUE=240.
                if (hw->hasSetting("VALUE")) {
                    text += " VALUE=" + hw->getSetting("VALUE");
                }
                text += "]";
            }
            out.push_back(text);
        }
        return out;
    }

    std::vector<std::string> metadataPairs() const {
        std::vector<std::string> out;
        for (const pwr::Metadata* record : m_metadata) {
            // Flattens all records into one list in stored order, so a test can check both which
            // pairs were kept and that COUNT-OPTION comes first.
            for (const auto& [key, value] : dynamic_cast<const pwr::MetricMetadata*>(record)->getValues()) {
                out.push_back(key + "=" + value);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order of declaration, so the plug-in goes first, while the
    // register file and the harness are still alive. Keep m_plugin below both.
    hxtest::ReplayHarness m_harness;
    StuckRegisterCollector m_registers;
    PCHActive m_plugin;
    std::vector<pwr::InputMsg*> m_messages;
    std::vector<pwr::Metadata*> m_metadata;
};

TEST_F(PCHActiveSetup, BuildsMessagesEnablesAndSchedulesTheRestore) {
    // UNREAD has a metadata pair but no counter offset, so its pair must be missing from the
    // stored metadata, while XHCI, which is read, keeps its pair.
    const KeyValues pairs = join({c_counters,
                                  c_enableRegister,
                                  {{"PCH-IP-ACTIVE_INTERVAL-MILLISECONDS", "5000"},
                                   {"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
                                   {"PCH-IP-ACTIVE_UNREAD-METADATA_METHOD", "DIFF"},
                                   {"PCH-IP-ACTIVE_TSC-TABLE_DENOMINATOR", "NONE"},
                                   {"PCH-IP-ACTIVE_MODPHY-MAPPING_1", "USB3"},
                                   {"PCH-IP-ACTIVE_MODPHY-LANE-NUMBER", "4"}}});
    ASSERT_EQ(configure("pch-ip-active", pairs), 0) << m_harness.takeLog();
    // The recommended interval reaches the PCH-ACTIVE message but not PCH-MODPHY. The restore
    // message comes last, runs at FINI and carries 3, the value EN held before set-up.
    EXPECT_EQ(describe(), (std::vector<std::string>{
                              "PCH-ACTIVE metric=0 msg=20 interval=5000 BEGIN END [XHCI @0xfe000040] [SATA @0xfe000044]",
                              "PCH-MODPHY metric=0 msg=30 BEGIN END [MODPHY-FUNC-LANE0 @0xfe000080]",
                              "PCH-ACTIVE_REGISTER-RESTORE metric=0 msg=0 FINI [MMIO @0xfe000100 VALUE=3]"}));
    // EN goes from 0x3 to 0x3 | (1 << 2) = 0x7 in a single write. The scheduled restore is only a
    // message at this stage, so it adds no second write.
    EXPECT_EQ(m_registers.writes(), (std::vector<RecordedWrite>{{"MMIO", c_enableReg, 4, 0x7, ~uint64_t{0}}}));
    EXPECT_EQ(m_registers.mmio(c_enableReg), 0x7u);
    EXPECT_EQ(m_messages.back()->getPluginId(), 3);
    EXPECT_EQ(metadataPairs(), (std::vector<std::string>{"COUNT-OPTION=0", "PCH-IP-ACTIVE_XHCI-METADATA_METHOD=DIFF",
                                                         "PCH-IP-ACTIVE_TSC-TABLE_DENOMINATOR=NONE",
                                                         "PCH-IP-ACTIVE_MODPHY-MAPPING_1=USB3",
                                                         "PCH-IP-ACTIVE_MODPHY-LANE-NUMBER=4"}));
}

// A field's start bit counts modulo 32: STARTING-BIT 34 is bit 2 of the register.
TEST_F(PCHActiveSetup, AStartBitAbove31IsTakenModulo32) {
    KeyValues enable = c_enableRegister;
    // The loop edits a local copy through a reference, so the shared constant stays intact for
    // other tests and the pair keeps its position in the list.
    for (auto& [key, value] : enable) {
        if (key == "PCH-IP-ACTIVE_EN-ON-ENABLECHK_STARTING-BIT") value = "34";
    }
    ASSERT_EQ(configure("pch-ip-active", join({c_counters, enable})), 0) << m_harness.takeLog();
    // 34 modulo 32 is 2, so the write and the restore value are the same as with a start bit of 2.
    EXPECT_EQ(m_registers.writes(), (std::vector<RecordedWrite>{{"MMIO", c_enableReg, 4, 0x7, ~uint64_t{0}}}));
    EXPECT_EQ(describe().back(), "PCH-ACTIVE_REGISTER-RESTORE metric=0 msg=0 FINI [MMIO @0xfe000100 VALUE=3]");
}

// One register-field layout and its expected outcome. The mask, start bit and wanted value are
// text because configuration pairs carry text.
struct FieldLayoutCase {
    // Becomes the suffix of the test name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    const char* mask;
    const char* startBit;
    const char* wanted;
    int result;
    // Empty when the register must not be written at all, either because nothing needs changing or
    // because the field is refused.
    std::vector<RecordedWrite> writes;
    uint32_t after;  // the register at the end of set-up
    bool warned;     // "does not fit a 32-bit register"
};

class PCHActiveFieldLayout : public PCHActiveSetup, public ::testing::WithParamInterface<FieldLayoutCase> {};

// Register EN holds 0x3. The field is put in place with its start bit modulo 32
// and the wanted value cut to the mask: bits shifted past bit 31 drop, a mask of
// 0 leaves the register as it is. Only a mask wider than 32 bits is refused.
TEST_P(PCHActiveFieldLayout, PlacesTheFieldWithinTheRegister) {
    const FieldLayoutCase& c = GetParam();
    KeyValues enable = c_enableRegister;
    for (auto& [key, value] : enable) {
        if (key == "PCH-IP-ACTIVE_EN-ON-ENABLECHK_MASK") value = c.mask;
        if (key == "PCH-IP-ACTIVE_EN-ON-ENABLECHK_STARTING-BIT") value = c.startBit;
        if (key == "PCH-IP-ACTIVE_EN-ON-ENABLECHK_OVERWRITE") value = c.wanted;
    }
    // EXPECT is used instead of ASSERT because a refused layout returns 2 and its register, write
    // list and warning must still be checked.
    EXPECT_EQ(configure("pch-ip-active", join({c_counters, enable})), c.result);
    EXPECT_EQ(m_registers.writes(), c.writes);
    EXPECT_EQ(m_registers.mmio(c_enableReg), c.after);
    const std::string log = m_harness.takeLog();
    EXPECT_EQ(log.find("WARNING: Field ON of register EN does not fit a 32-bit register\n") != std::string::npos,
              c.warned)
        << log;
}

// In past_bit_31, 3 << 31 is 0x180000000; cut to 32 bits it leaves 0x80000000, and OR with 0x3
// gives 0x80000003. In whole_word_at_bit_4, 0xF8000000 << 4 is 0xF80000000, which also leaves
// 0x80000000, while the mask becomes 0xFFFFFFF0 and protects the low four bits. The last mask has
// 33 bits, so set-up returns 2 before any write.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PCHActiveFieldLayout,
    ::testing::Values(FieldLayoutCase{"mask_0", "0", "2", "1", 0, {}, 0x3, false},
                      // 0b11 at bit 31: bit 32 drops, bit 31 is set.
                      FieldLayoutCase{"past_bit_31", "3", "31", "3", 0,
                                      {{"MMIO", c_enableReg, 4, 0x80000003, ~uint64_t{0}}}, 0x80000003, false},
                      // Bits 4 up take 0xFFFFFFF of the wanted value; bits 0-3 keep 0x3.
                      FieldLayoutCase{"whole_word_at_bit_4", "0xFFFFFFFF", "4", "0xF8000000", 0,
                                      {{"MMIO", c_enableReg, 4, 0x80000003, ~uint64_t{0}}}, 0x80000003, false},
                      FieldLayoutCase{"wider_than_32_bits", "0x1FFFFFFFF", "0", "1", 2, {}, 0x3, true}),
    [](const ::testing::TestParamInfo<FieldLayoutCase>& info) { return std::string(info.param.name); });

TEST_F(PCHActiveSetup, RegisterAlreadyEnabledIsLeftAlone) {
    // Bit 2 is already set in 0x4, so the field has its wanted value. With no write there is
    // nothing to undo, and no restore message may appear.
    m_registers.setMmio(c_enableReg, 0x4);
    // Raising the detail level adds the POLL trigger to PCH-ACTIVE; PCH-MODPHY keeps only BEGIN
    // and END.
    m_harness.system().maxDetail = 1;
    ASSERT_EQ(configure("pch-ip-active", join({c_counters, c_enableRegister})), 0);
    EXPECT_TRUE(m_registers.writes().empty());
    EXPECT_EQ(describe(), (std::vector<std::string>{
                              "PCH-ACTIVE metric=0 msg=20 BEGIN END POLL [XHCI @0xfe000040] [SATA @0xfe000044]",
                              "PCH-MODPHY metric=0 msg=30 BEGIN END [MODPHY-FUNC-LANE0 @0xfe000080]"}));
}

// The counting-policy field wants the count-always flag; without the option the
// field is moved away from 0, and only that bit of the register changes.
TEST_F(PCHActiveSetup, PolicyFieldChangesOnlyItsBit) {
    ASSERT_EQ(configure("pch-ip-active", join({c_counters, c_policyRegister})), 0) << m_harness.takeLog();
    // Without the option the flag is 0 and the field in 0xF0 is also 0, so the field is moved to
    // 1, giving 0xF1. The upper bits stay as they were, and the restore message carries the old
    // 0xF0 as decimal 240.
    EXPECT_EQ(m_registers.mmio(c_policyReg), 0xF1u);
    EXPECT_EQ(describe().back(), "PCH-ACTIVE_REGISTER-RESTORE metric=0 msg=0 FINI [MMIO @0xfe000104 VALUE=240]");
}

TEST_F(PCHActiveSetup, PolicyFieldWithCountAlways) {
    // The option counts by its presence: even with "=0" attached, the stored COUNT-OPTION is 1.
    m_plugin.handleBroadcastOption("pch-count-always=0");
    // Bit 0 already equals the count-always flag of 1, so the policy field needs no write.
    m_registers.setMmio(c_policyReg, 0xF1);
    ASSERT_EQ(configure("pch-ip-active", join({c_counters, c_policyRegister})), 0);
    EXPECT_TRUE(m_registers.writes().empty());
    EXPECT_EQ(metadataPairs().front(), "COUNT-OPTION=1");
}

// A failure part-way leaves every register as it was found, and schedules nothing.
TEST_F(PCHActiveSetup, FailedWriteRestoresRegistersAlreadyWritten) {
    // EN is handled before CTL, so by the time the CTL write fails EN has already been changed and
    // must be undone.
    m_registers.failWritesAt(c_policyReg);
    EXPECT_EQ(configure("pch-ip-active", join({c_counters, c_enableRegister, c_policyRegister})), 2);
    EXPECT_EQ(m_registers.mmio(c_enableReg), 0x3u);
    EXPECT_EQ(m_registers.mmio(c_policyReg), 0xF0u);
    // The first entry enables EN and the second puts back 0x3. The failed CTL write does not show
    // up in the recorded list.
    EXPECT_EQ(m_registers.writes(), (std::vector<RecordedWrite>{{"MMIO", c_enableReg, 4, 0x7, ~uint64_t{0}},
                                                                {"MMIO", c_enableReg, 4, 0x3, ~uint64_t{0}}}));
    EXPECT_TRUE(describe().empty());
    const std::string log = m_harness.takeLog();
    // The message prints the value in decimal: 241 is 0xF1, the 0xF0 found in CTL with bit 0 set.
    EXPECT_NE(log.find("WARNING: Couldn't disable MMIO because couldn't write 241\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: Register CTL could not be disabled.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: pch-ip-active is not enabled on this system\n"), std::string::npos) << log;
    ASSERT_NE(g_pluginEnvironment, nullptr);
    // The queued text is the same warning as in the log but without the trailing newline.
    EXPECT_EQ(g_pluginEnvironment->queuedTextMessages.back(), "WARNING: pch-ip-active is not enabled on this system");
    // After this kind of failure, status 2, the worker for metric 0 still exists. When building
    // messages fails with status 1, the tests expect it to be gone.
    EXPECT_NE(m_plugin.instance(0), nullptr);
}

TEST_F(PCHActiveSetup, ReadBackMismatchPutsTheRegisterBack) {
    // The write reports success but EN stays at 0x3, so only the read-back comparison against 0x7
    // can reveal the failure.
    m_registers.stuck = c_enableReg;
    EXPECT_EQ(configure("pch-ip-active", join({c_counters, c_enableRegister})), 2);
    EXPECT_NE(m_harness.takeLog().find("WARNING: Couldn't enable MMIO because got 3 instead of 7\n"), std::string::npos);
    EXPECT_EQ(m_registers.mmio(c_enableReg), 0x3u);
}

// A message that cannot be built after the registers were written: they are put back.
TEST_F(PCHActiveSetup, FailureAfterEnablingRestoresRegisters) {
    // The PWRM address mask that c_counters supplies is left out here. The enable register needs
    // only the base, so it is written first, and the failure comes later, when the XHCI counter is
    // turned into a message.
    const KeyValues pairs = join({c_enableRegister,
                                  {{"PCH-IP-ACTIVE_PWRMBASE_VALUE", "0xFE000000"},
                                   {"PCH-IP-ACTIVE_XHCI_PWRM-MMIO_OFFSET", "0x40"}}});
    EXPECT_EQ(configure("pch-ip-active", pairs), 1);
    EXPECT_EQ(m_registers.mmio(c_enableReg), 0x3u);
    // One write enables EN and one puts it back. A count of 2 shows that the register really was
    // changed before the failure, which the final value of 0x3 alone could not show.
    EXPECT_EQ(m_registers.writes().size(), 2u);
    EXPECT_EQ(m_plugin.instance(0), nullptr);
}

// Without a PWRM base the register offsets are not addresses: nothing is read or written.
TEST_F(PCHActiveSetup, RegistersWithoutBaseAreRefused) {
    KeyValues pairs = c_enableRegister;
    pairs.push_back({"PCH-IP-ACTIVE_XHCI_PWRM-MMIO_OFFSET", "0x40"});
    EXPECT_EQ(configure("pch-ip-active", pairs), 2);
    // Checking reads as well as writes matters, because using 0x100 as an absolute address for a
    // read would already be wrong.
    EXPECT_EQ(m_registers.reads(), 0);
    EXPECT_TRUE(m_registers.writes().empty());
    EXPECT_NE(m_harness.takeLog().find("WARNING: Register EN is not used: no PWRM base address is known\n"),
              std::string::npos);
}

// An interval of 0 stands for a message with no sampling interval.
struct IntervalCase {
    const char* option;  // broadcast before set-up; empty for none
    const char* recommended;
    uint16_t interval;
    bool warned;
};

class PCHActiveInterval : public PCHActiveSetup, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(PCHActiveInterval, PicksTheRequestedElseTheRecommendedInterval) {
    const IntervalCase& c = GetParam();
    // Empty strings stand for "not given": the option is not broadcast and, below, the pair is
    // left out instead of being added with an empty value.
    if (*c.option != '\0') {
        m_plugin.handleBroadcastOption(c.option);
    }
    KeyValues pairs = join({c_counters, c_enableRegister});
    if (*c.recommended != '\0') {
        pairs.push_back({"PCH-IP-ACTIVE_INTERVAL-MILLISECONDS", c.recommended});
    }
    ASSERT_EQ(configure("pch-ip-active", pairs), 0);
    EXPECT_EQ(m_messages.front()->getSamplingIntervalMs(), c.interval);
    // The expected text has 1000 and 5000 built in, so a new case that should warn with other
    // numbers needs this string to change too.
    const bool warned = m_harness.takeLog().find("WARNING: Requested interval 1000 ms for PCH data collection is less "
                                                 "than the recommended interval 5000 ms, which may prevent entry to "
                                                 "deep sleep.\n") != std::string::npos;
    EXPECT_EQ(warned, c.warned);
}

// A requested 1000 ms wins over the recommended 5000 ms but triggers the warning. With neither
// given the interval is 0, and "pch-int" without a value, with or without the equals sign, falls
// back to the recommendation.
INSTANTIATE_TEST_SUITE_P(Options, PCHActiveInterval,
                         ::testing::Values(IntervalCase{"pch-int=1000", "5000", 1000, true},
                                           IntervalCase{"", "5000", 5000, false},
                                           IntervalCase{"", "", 0, false},
                                           IntervalCase{"pch-int=", "5000", 5000, false},
                                           IntervalCase{"pch-int", "5000", 5000, false}));

TEST_F(PCHActiveSetup, SlpS0Feature) {
    m_plugin.handleBroadcastOption("pch-count-always");
    // The counter and its metadata use the PCH-SLPS0 prefix, while the PWRM base, address mask and
    // EN register are still taken from PCH-IP-ACTIVE pairs. XHCI has no counter under PCH-SLPS0,
    // so its metadata pair is dropped.
    const KeyValues pairs = join({c_counters,
                                  c_enableRegister,
                                  {{"PCH-SLPS0_SLP-S0_PWRM-MMIO_OFFSET", "0x3C"},
                                   {"PCH-SLPS0_SLP-S0-METADATA_METHOD", "SLP-S0"},
                                   {"PCH-SLPS0_XHCI-METADATA_METHOD", "DIFF"}}});
    ASSERT_EQ(configure("pch-slps0", pairs), 0);
    EXPECT_EQ(describe(), (std::vector<std::string>{
                              "PCH-SLPS0 metric=1 msg=10 BEGIN END [SLP-S0 @0xfe00003c]",
                              "PCH-ACTIVE_REGISTER-RESTORE metric=1 msg=0 FINI [MMIO @0xfe000100 VALUE=3]"}));
    // COUNT-OPTION stays 0 although the option was broadcast, because this set-up has no policy
    // field to apply it to; the log calls the option redundant instead.
    EXPECT_EQ(metadataPairs(),
              (std::vector<std::string>{"COUNT-OPTION=0", "PCH-SLPS0_SLP-S0-METADATA_METHOD=SLP-S0"}));
    EXPECT_NE(m_harness.takeLog().find("Use of option 'pch-count-always' is redundant for this platform which can only "
                                       "count always.\n"),
              std::string::npos);
}

TEST_F(PCHActiveSetup, SlpS0FeatureWithoutItsCounterFails) {
    // The pairs hold only PCH-IP-ACTIVE counters, so the feature has nothing to read: no message
    // is made and no worker is kept for metric 1.
    EXPECT_EQ(configure("pch-slps0", c_counters), 1);
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(m_plugin.instance(1), nullptr);
}

// The SSRAM base is found through PCI, then two chained reads in offset-name
// order give a new SSRAM base and the PWRM base; an SSRAM counter needs the
// SSRAM version word.
TEST_F(PCHActiveSetup, SsramDiscoveryChain) {
    // Only the second location in the discovery list answers. Low bits are dropped at each step:
    // 0xC0000004 gives base 0xC0000000, the word at +0x20 gives the new base 0xD0000000, and the
    // word at +0x30 gives PWRM base 0xFE000000. The word at 0xD0000000 itself serves as the
    // version word.
    m_registers.setPci(0, 0x14, 2, 0x10, 0xC0000004, 8);
    m_registers.setMmio(0xC0000000 + 0x20, 0xD000000F, 8);
    m_registers.setMmio(0xD0000000 + 0x30, c_pwrm | 0x5, 8);
    m_registers.setMmio(0xD0000000, 0x1, 8);
    // SSRAMOFFSET-2 is listed before SSRAMOFFSET-1 on purpose: following list order would read
    // +0x30 from the first base, where no value was set, and the chain would break.
    const KeyValues pairs = {{"PCH-IP-ACTIVE_DISCOVER-SSRAM-WITH-BDF", "0x7/0x1/0/0x10,0/0x14/2/0x10"},
                             {"PCH-IP-ACTIVE_SSRAMOFFSET-2-PWRMBASE", "0x30"},
                             {"PCH-IP-ACTIVE_SSRAMOFFSET-1-SSRAMBASE", "0x20"},
                             {"PCH-IP-ACTIVE_SSRAM-MMIO_ADDR-MASK", "0xFFFFFFF0"},
                             {"PCH-IP-ACTIVE_XHCI_SSRAM-MMIO_OFFSET", "0x40"},
                             {"PCH-IP-ACTIVE_PWRM-MMIO_ADDR-MASK", "0xFFFFF000"},
                             {"PCH-IP-ACTIVE_SATA_PWRM-MMIO_OFFSET", "0x44"},
                             {"PCH-IP-ACTIVE_EN-REG_PWRM-OFFSET-READ", "0x100"},
                             {"PCH-IP-ACTIVE_EN-MMIO-WRITE_PWRM-OFFSET-WRITE", "0x100"},
                             {"PCH-IP-ACTIVE_EN-ON-ENABLECHK_READ", "1"},
                             {"PCH-IP-ACTIVE_EN-ON-ENABLECHK_MASK", "1"}};
    // The EN field sits at bit 0 here and is already 1, so no write is needed and the expected
    // messages contain no restore entry.
    m_registers.setMmio(c_pwrm + 0x100, 0x1);
    ASSERT_EQ(configure("pch-ip-active", pairs), 0) << m_harness.takeLog();
    EXPECT_EQ(m_plugin.instance(0)->ssramLocation(), "0/0x14/2/0x10");
    EXPECT_EQ(describe(), (std::vector<std::string>{
                              "PCH-ACTIVE metric=0 msg=20 BEGIN END [XHCI @0xd0000040] [SATA @0xfe000044]"}));
}

TEST_F(PCHActiveSetup, SsramCounterNeedsTheVersionWord) {
    // The base is given directly and no value is set at 0xD0000000, so the version check fails.
    // The EN field is bit 0, already set in 0x3, so the register keeps that value.
    const KeyValues pairs = {{"PCH-IP-ACTIVE_SSRAMBASE_VALUE", "0xD0000000"},
                             {"PCH-IP-ACTIVE_SSRAM-MMIO_ADDR-MASK", "0xFFFFFFF0"},
                             {"PCH-IP-ACTIVE_XHCI_SSRAM-MMIO_OFFSET", "0x40"},
                             {"PCH-IP-ACTIVE_PWRMBASE_VALUE", "0xFE000000"},
                             {"PCH-IP-ACTIVE_EN-REG_PWRM-OFFSET-READ", "0x100"},
                             {"PCH-IP-ACTIVE_EN-MMIO-WRITE_PWRM-OFFSET-WRITE", "0x100"},
                             {"PCH-IP-ACTIVE_EN-ON-ENABLECHK_MASK", "1"},
                             {"PCH-IP-ACTIVE_EN-ON-ENABLECHK_OVERWRITE", "1"}};
    EXPECT_EQ(configure("pch-ip-active", pairs), 1);
    EXPECT_NE(m_harness.takeLog().find("ERROR: pch-ip-active Invalid SSRAM version specifier!\n"), std::string::npos);
    EXPECT_EQ(m_registers.mmio(c_enableReg), 0x3u);
}

// A HALT field is moved away from its wanted value, like a policy field without count-always.
TEST_F(PCHActiveSetup, HaltFieldIsDisabled) {
    const KeyValues pairs = join({c_counters,
                                  {{"PCH-IP-ACTIVE_CTL-REG_PWRM-OFFSET-READ", "0x104"},
                                   {"PCH-IP-ACTIVE_CTL-MMIO-WRITE_PWRM-OFFSET-WRITE", "0x104"},
                                   {"PCH-IP-ACTIVE_CTL-HALT-ENABLECHK_MASK", "1"},
                                   {"PCH-IP-ACTIVE_CTL-HALT-ENABLECHK_STARTING-BIT", "4"},
                                   {"PCH-IP-ACTIVE_CTL-HALT-ENABLECHK_OVERWRITE", "1"}}});
    // Bit 4 of 0x13 equals the wanted value 1, so it is moved to 0: 0x13 without 0x10 is 0x03. The
    // other bits must survive.
    m_registers.setMmio(c_policyReg, 0x13);
    ASSERT_EQ(configure("pch-ip-active", pairs), 0);
    EXPECT_EQ(m_registers.mmio(c_policyReg), 0x03u);
}

// Mailbox counters carry the mailbox settings and their address; a missing setting fails the feature.
TEST_F(PCHActiveSetup, MailboxCounters) {
    // The PWRM base is here for the EN register; the mailbox counter is located by its own
    // settings.
    KeyValues pairs = join({c_enableRegister, {{"PCH-IP-ACTIVE_PWRMBASE_VALUE", "0xFE000000"}}});
    for (const char* setting : {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "MTPMC-ADDR-OFFSET",
                                "MSG-FULL-STS-ADDR-OFFSET", "MFPMC-ADDR-OFFSET"}) {
        pairs.push_back({std::string("PCH-IP-ACTIVE_PCH-MAILBOX_") + setting, "0x10"});
    }
    pairs.push_back({"PCH-IP-ACTIVE_GBE_PCH-MAILBOX_ADDRESS", "0x2A"});
    ASSERT_EQ(configure("pch-ip-active", pairs), 0) << m_harness.takeLog();
    const auto* op = dynamic_cast<HWOperation*>(m_messages.front()->getOperations().front());
    EXPECT_EQ(op->getType(), "PCH-MAILBOX");
    EXPECT_EQ(op->getName(), "GBE");
    // Settings are stored as decimal text whatever base the configuration used: 0x2A becomes "42"
    // and 0x10 becomes "16".
    EXPECT_EQ(op->getSetting("ADDRESS"), "42");
    EXPECT_EQ(op->getSetting("MFPMC-ADDR-OFFSET"), "16");
}

// Uses its own harness and plug-in instead of the fixture, since no registers are needed.
TEST(PCHActivePlugin, FeatureTableAndRouting) {
    hxtest::ReplayHarness harness;
    PCHActive plugin;
    // Without chipset metadata the energy-reporting requirement of the IP-active features fails.
    std::vector<std::string> rows;
    for (const pwr::PluginCapability* capability : plugin.getCapabilities()) {
        const auto* metric = dynamic_cast<const pwr::MetricPluginCapability*>(capability);
        rows.push_back(std::to_string(metric->getMetricId()) + " " + metric->getName() + " " +
                       metric->getConfigurationPrefix() + " suitable=" +
                       std::to_string(metric->isCapabilitySuitableFor(harness.system(), {})));
    }
    // Each chipset part has a block of ten ids, with the IP-active feature at +0 and the SLPS0
    // feature at +1. Ids and configuration prefixes have to stay paired as listed.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "0 pch-ip-active PCH-IP-ACTIVE suitable=0", "1 pch-slps0 PCH-SLPS0 suitable=1",
                        "10 soc-pch-ip-active SOC-PCH-IP-ACTIVE suitable=0", "11 soc-pch-slps0 SOC-PCH-SLPS0 suitable=1",
                        "20 ioe-pch-ip-active IOE-PCH-IP-ACTIVE suitable=0", "21 ioe-pch-slps0 IOE-PCH-SLPS0 suitable=1",
                        "30 ext-pch-ip-active EXT-PCH-IP-ACTIVE suitable=0", "31 ext-pch-slps0 EXT-PCH-SLPS0 suitable=1",
                        "40 pcd-ip-active PCD-IP-ACTIVE suitable=0", "41 pcd-slps0 PCD-SLPS0 suitable=1"}));
    // Id 2 lies in a gap of the table, so no worker can be created for it.
    EXPECT_EQ(plugin.addFeatureInstance(2), 1);
    EXPECT_NE(harness.takeLog().find("ERROR: int PCHActive::addFeatureInstance(const pw_u32_t): Invalid metric id 2\n"),
              std::string::npos);
    EXPECT_EQ(plugin.process(harness.system(), nullptr), 0);
    // A null message is accepted and returns 0, whereas a zero-filled header of the right size is
    // rejected with 1. The vector owns the bytes, so it must outlive the call.
    const std::vector<uint8_t> bytes(sizeof(hx_driver_msg), 0);
    EXPECT_EQ(plugin.process(harness.system(), reinterpret_cast<const hx_driver_msg*>(bytes.data())), 1);
    // Options broadcast before or after the worker exists reach it at its next metadata call.
    plugin.handleBroadcastOption("pch-count-always");
    // The second argument, 20, is the metric id that routes the record to the ioe-pch-ip-active
    // worker, which exists once processMetadata has run and has picked up the option broadcast
    // earlier.
    pwr::MetricMetadata record(3, 20);
    record.addValue("PCH-IP-ACTIVE_ER-POLICY", "1");
    EXPECT_EQ(plugin.processMetadata(harness.system(), &record), 0);
    ASSERT_NE(plugin.instance(20), nullptr);
    EXPECT_TRUE(plugin.instance(20)->countAlways());
    // Metric id 5 is not in the feature table, so the reset reports failure.
    EXPECT_EQ(plugin.reset(Plugin::RESET_OTHER, 5, harness.system()), 1);
}

}  // namespace
