// S-state plug-in: the messages its configuration builds, S0ix residencies from
// counter records (read, inferred and no-op states, the interval cap, a counter
// that went backwards), ACPI transitions by message id and record parity, and
// damaged input.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "sstate/sstate.h"
#include "sstate/sstate_test_support.h"
#include "system/keyvalue_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;
using KeyValues = MetricPlugin::KeyValues;

std::vector<std::string> linesWith(const hxtest::TableDumpWriter& writer, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

const KeyValues& c_s0ixStates = hxtest::s0ixStateSettings();

TEST(SStateSetup, BuildsTheMmioAndAcpiMessages) {
    ReplayHarness harness;
    SState plugin;
    plugin.setId(4);
    KeyValues pairs = {{"S0IX-SSTATE_MMIO-ADDR", "4261416975"},  // 0xFE00100F, the low 12 bits cleared
                       {"S0IX-SSTATE_MMIO-ZERO", "FFF"},
                       {"S0IX-SSTATE_MMIO-OFFSET", "1C0"},
                       {"S0IX-SSTATE_SIZE", "4"}};
    pairs.insert(pairs.end(), c_s0ixStates.begin(), c_s0ixStates.end());
    pairs.push_back({"TRACED-ACPI-SSTATE_ACPI-NAME_S3", "S3"});
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    ASSERT_EQ(plugin.initializeCollection(messages, metadata, pairs, harness.system(), {"s0ix-sstate", ""}), 0);
    std::vector<std::string> described;
    for (pwr::InputMsg* message : messages) {
        std::string text = message->getName() + " metric=" + std::to_string(message->getMetricId()) + " msg=" +
                           std::to_string(message->getMsgId());
        for (const std::string& trigger : message->getTrigger().triggerNames) text += " " + trigger;
        for (const std::string& notifier : message->getTrigger().notifierNames) text += " on " + notifier;
        for (pwr::Operation* op : message->getOperations()) {
            auto* hw = dynamic_cast<HWOperation*>(op);
            text += " [" + hw->getType() + " " + std::to_string(hw->getAddress()) + "/" + std::to_string(hw->getSize()) + "]";
        }
        described.push_back(text);
        delete message;
    }
    EXPECT_EQ(described, (std::vector<std::string>{
                             "SSTATE-MMIO metric=1 msg=0 BEGIN END POLL [MMIO 4261417408/4] [MMIO 4261417412/4]",
                             "SSTATE-ACPI metric=0 msg=255 BEGIN END [MSR 16/8]",
                             "SSTATE-ACPI-S3 metric=0 msg=8 NOTIFIER on SUSPEND-NOTIFIER [MSR 16/8]",
                             "SSTATE-ACPI-S4 metric=0 msg=16 NOTIFIER on HIBERNATE-NOTIFIER [MSR 16/8]"}));
    ASSERT_EQ(metadata.size(), 1u);
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata[0]);
    EXPECT_EQ(record->getValues().size(), 12u);
    EXPECT_EQ(record->getValues().front().first, "S0IX-SSTATE_SIZE");
    delete metadata[0];
}

TEST(SStateSetup, MmioWithoutBaseAddressBuildsNoMessage) {
    ReplayHarness harness;
    SState plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(plugin.initializeCollection(messages, metadata, {{"S0IX-SSTATE_MMIO-OFFSET", "10"}}, harness.system(),
                                          {"s0ix-sstate", ""}),
              0);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(metadata.empty());
}

// A counter size other than 4 or 8 still builds the MMIO message, its reads of that size.
TEST(SStateSetup, ACounterSizeOtherThan4Or8StillBuildsTheMmioMessage) {
    ReplayHarness harness;
    SState plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    KeyValues pairs = {{"S0IX-SSTATE_MMIO-ADDR", "4261412864"}, {"S0IX-SSTATE_SIZE", "2"}};
    pairs.insert(pairs.end(), c_s0ixStates.begin(), c_s0ixStates.end());
    ASSERT_EQ(plugin.initializeCollection(messages, metadata, pairs, harness.system(), {"s0ix-sstate", ""}), 0);
    ASSERT_EQ(messages.size(), 1u);
    std::vector<std::string> reads;
    for (pwr::Operation* op : messages[0]->getOperations()) {
        auto* hw = dynamic_cast<HWOperation*>(op);
        reads.push_back(std::to_string(hw->getAddress()) + "/" + std::to_string(hw->getSize()));
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"4261412864/2", "4261412868/2"}));
    EXPECT_EQ(harness.takeLog().find("WARNING"), std::string::npos);
    for (pwr::InputMsg* message : messages) delete message;
    for (pwr::Metadata* record : metadata) delete record;
}

class SStateReports : public ::testing::Test {
protected:
    void counters(uint64_t tsc, std::initializer_list<uint32_t> values, uint8_t msgId = 1) {
        m_harness.addRecord(tsc, 0, 1, msgId, ReplayHarness::u32s(values));
    }
    void acpi(uint64_t tsc, uint8_t msgId) { m_harness.addRecord(tsc, 0, 0, msgId, ReplayHarness::u64s({tsc})); }

    ReplayHarness m_harness;
    SState m_plugin;
};

// Counters in clock ticks ("MULTIPLIER" TSC). Odd records use the normal methods
// (S0 inferred), even ones the wake-up methods (S0 a no-op); the first record only
// sets the baselines at the collection start (1000).
TEST_F(SStateReports, S0ixResidencies) {
    m_harness.addMetricRecord(1, c_s0ixStates);
    counters(2000, {0, 0});
    counters(3000, {100, 300});
    // S0i1 grew by more than the interval: cut to it; S0 has nothing left.
    counters(4000, {2000, 300});
    // S0i1 went backwards (a reset): no increase.
    counters(5000, {1900, 400});
    m_harness.runDirect(m_plugin);
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{"point S0ix State  @3000: /S0i1=100(2000) /S0i3=300(2000) /S0=1600(2000)",
                                        "point S0ix State  @4000: /S0i1=1000(1000) /S0i3=0(1000) /S0=0(1000)",
                                        "point S0ix State  @5000: /S0i1=0(1000) /S0i3=100(1000) /S0=900(1000)"}));
}

// Without a multiplier the counters count microseconds: ticks = increase x base MHz (2400).
TEST_F(SStateReports, CountersInMicroseconds) {
    m_harness.addMetricRecord(1, {{"S0IX-SSTATE_NAME_S0I3", "S0i3"},
                                  {"S0IX-SSTATE_OFFSET_S0I3", "0"},
                                  {"S0IX-SSTATE_METHOD_S0I3", "READ"}});
    counters(1000, {7});
    counters(25000, {12});
    m_harness.runDirect(m_plugin);
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{"point S0ix State  @25000: /S0i3=12000(24000)"}));
}

// S3 (mask bit 3) moves on the suspend record, S0 (every id) on boundary records;
// the first ACPI record only starts the timeline.
TEST_F(SStateReports, AcpiTransitions) {
    m_harness.addMetricRecord(0, {{"TRACED-ACPI-SSTATE_ACPI-NAME_S3", "S3"},
                                  {"TRACED-ACPI-SSTATE_ACPI-MASK_S3", "0x08"},
                                  {"TRACED-ACPI-SSTATE_NORMAL_S3", "READTSC"},
                                  {"TRACED-ACPI-SSTATE_ACPI-NAME_S0", "S0"},
                                  {"TRACED-ACPI-SSTATE_WAKEUP_S0", "READTSC"},
                                  {"TRACED-ACPI-SSTATE_ACPI-NAME_S5", "S5"},
                                  {"TRACED-ACPI-SSTATE_ACPI-MASK_S5", "0"},
                                  {"TRACED-ACPI-SSTATE_METHOD_S5", "READTSC"}});
    acpi(2000, 255);
    acpi(3000, 8);
    acpi(4000, 255);
    m_harness.runDirect(m_plugin);
    EXPECT_EQ(m_plugin.configuration()->acpiStateKeys, (std::vector<std::string>{"_S0", "_S3", "_S5"}));
    const std::string dump = m_harness.writer().dump();
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{"point ACPI S-State  @3000: SYSTEM=S3(2000)",
                                        "point ACPI S-State  @4000: SYSTEM=S0(1000)"}))
        << dump;
}

// Records too short for a configured counter are dropped with one warning; a
// counter size the plug-in cannot read is refused for the read states, while the
// inferred state still gets the interval.
TEST_F(SStateReports, DamagedInput) {
    m_harness.addMetricRecord(1, c_s0ixStates);
    counters(2000, {0, 0});
    counters(3000, {100});
    counters(3500, {100});
    counters(4000, {100, 300});
    m_harness.runDirect(m_plugin);
    const std::string log = m_harness.takeLog();
    EXPECT_EQ(log.find("Dropping S0ix records of 4 bytes"), log.rfind("Dropping S0ix records of 4 bytes")) << log;
    EXPECT_NE(log.find("Dropping S0ix records of 4 bytes"), std::string::npos) << log;
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{"point S0ix State  @4000: /S0i1=100(3000) /S0i3=300(3000) /S0=2600(3000)"}));

    ReplayHarness second;
    SState plugin;
    KeyValues pairs = c_s0ixStates;
    pairs.push_back({"S0IX-SSTATE_SIZE", "2"});
    second.addMetricRecord(1, pairs);
    second.addRecord(2000, 0, 1, 1, ReplayHarness::u32s({0, 0}));
    second.addRecord(3000, 0, 1, 1, ReplayHarness::u32s({5, 5}));
    second.runDirect(plugin);
    // Said for each read state (S0i1, S0i3) of each record, and nowhere else.
    const std::string sizeLog = second.takeLog();
    const std::string warning = "WARNING: Specified counter size (2) in SState residency is not yet supported\n";
    size_t said = 0;
    for (size_t at = sizeLog.find(warning); at != std::string::npos; at = sizeLog.find(warning, at + 1)) ++said;
    EXPECT_EQ(said, 4u) << sizeLog;
    EXPECT_EQ(linesWith(second.writer(), "point "),
              (std::vector<std::string>{"point S0ix State  @3000: /S0i1=0(2000) /S0i3=0(2000) /S0=2000(2000)"}));
}

// A second post-processing by the same plug-in starts from fresh baselines and states.
TEST_F(SStateReports, EachRunStartsAfresh) {
    m_harness.addMetricRecord(1, c_s0ixStates);
    counters(2000, {0, 0});
    counters(3000, {100, 300});
    m_harness.runDirect(m_plugin);
    m_harness.writer().lines.clear();
    m_harness.runDirect(m_plugin);
    EXPECT_EQ(m_plugin.configuration()->s0ixStateKeys.size(), 3u);
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{"point S0ix State  @3000: /S0i1=100(2000) /S0i3=300(2000) /S0=1600(2000)"}));
}

}  // namespace
