// PMC residency reports: residencies in clock ticks from counter increases
// (CALC-SCALE against the clock, CALC-MASK wrap-around, bit ranges), capping to
// the sample duration, the inferred complement state, replayed resets with the
// "Unknown" row, MODPHY lanes, and damaged records and metadata.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pmc_residency/pcd_ip_active.h"
#include "pmc_residency/pmc_residency.h"
#include "pmc_residency/pmc_residency_test_support.h"
#include "pmc_residency/sxix_residency.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;

std::vector<std::string> linesWith(const hxtest::TableDumpWriter& writer, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// s0ix-subs-res with counters S0i2.0 (bits 31:0) and S0i2.1 (bits 15:0) on a
// 2400 MHz clock; CALC-SCALE 38.4 makes every count worth 62.5 ticks.
class PMCResidencyReports : public ::testing::Test {
protected:
    void SetUp() override {
        hxtest::addS0ixSubstateCounters(m_harness);
    }
    void metric(std::vector<std::pair<std::string, std::string>> values) {
        m_harness.addMetricRecord(1, std::move(values));
    }
    void counters(uint64_t tsc, uint32_t a, uint32_t b) { m_harness.addRecord(tsc, 0, 1, 0, ReplayHarness::u32s({a, b})); }

    ReplayHarness m_harness;
    PMCResidency m_plugin;
};

// 1000 ticks per sample. @2000: 250 + 500, S0 the other 250. @3000: S0i2.0
// wraps at CALC-MASK (12 counts, 750) and with S0i2.1's 500 exceeds the
// sample, so S0i2.1 is capped to 250 and S0 gets 0. @4000: the upper bits of
// S0i2.1 are not part of its range (2 counts). @5000: 20 counts = 1250 ticks, capped.
TEST_F(PMCResidencyReports, ResidenciesWithWrapScaleCapAndInferredState) {
    metric({{"S0IX-SUBS-RES_CALC-SCALE", "38.4"},
            {"S0IX-SUBS-RES_CALC-MASK", "0xFFFFFFFF"},
            {"S0IX-SUBS-RES_INFERRED-STATE", "S0"},
            {"S0IX-SUBS-RES_COUNTER-COLUMN-HEADER", "Substate"}});
    counters(1000, 0xFFFFFFF0, 100);
    counters(2000, 0xFFFFFFF4, 108);
    counters(3000, 0x00000000, 116);
    counters(4000, 0x00000004, 0x10000 + 118);
    counters(5000, 0x00000018, 0x10000 + 118);
    m_harness.runDirect(m_plugin);
    const std::string log = m_harness.takeLog();
    EXPECT_NE(log.find("WARNING: s0ix-subs-res: Adding Residency of PMT Residency metric implies sample = 1250 TSC "
                       "ticks, but actual sample duration = 1000 TSC ticks. Capping counter to sample duration.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING: PMC Residency counter value = 1250 TSC ticks, but actual sample duration = 1000 TSC "
                       "ticks.\n"),
              std::string::npos);
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point S0ix Substate @2000: S0i2.0/Residency=250(1000) S0i2.1/Residency=500(1000) "
                  "S0/Residency=250(1000)",
                  "point S0ix Substate @3000: S0i2.0/Residency=750(1000) S0i2.1/Residency=250(1000) "
                  "S0/Residency=0(1000)",
                  "point S0ix Substate @4000: S0i2.0/Residency=250(1000) S0i2.1/Residency=125(1000) "
                  "S0/Residency=625(1000)",
                  "point S0ix Substate @5000: S0i2.0/Residency=1000(1000) S0i2.1/Residency=0(1000) "
                  "S0/Residency=0(1000)"}))
        << m_harness.writer().dump();
    EXPECT_NE(m_harness.writer().dump().find("columns: Substate"), std::string::npos) << m_harness.writer().dump();
}

// A system-state reset (state 1) books the sample as "Unknown" with zero
// residencies; states 4 and 5 re-baseline without output and without moving
// the previous time stamp, so the next sample spans both intervals.
TEST_F(PMCResidencyReports, ReplayedResets) {
    metric({{"S0IX-SUBS-RES_CALC-SCALE", "2400"}});
    counters(1000, 0, 0);
    counters(2000, 100, 200);
    m_harness.addReset(1, 0, 3000, 1);
    counters(3000, 300, 300);
    m_harness.addReset(1, 0, 4000, 4);
    counters(4000, 9000, 9000);
    counters(5000, 9500, 9100);
    m_harness.runDirect(m_plugin);
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point S0ix Substate @2000: S0i2.0/Residency=100(1000) S0i2.1/Residency=200(1000) "
                  "Unknown/Residency=0(1000)",
                  "point S0ix Substate @3000: S0i2.0/Residency=0(1000) S0i2.1/Residency=0(1000) "
                  "Unknown/Residency=1000(1000)",
                  "point S0ix Substate @5000: S0i2.0/Residency=500(2000) S0i2.1/Residency=100(2000) "
                  "Unknown/Residency=0(2000)"}))
        << m_harness.writer().dump();
}

// Records with more counters than named, or another count than the baseline's, are
// dropped with one warning each kind; a payload shorter than one counter leaves no
// baseline; bad metadata is refused.
TEST_F(PMCResidencyReports, DamagedRecordsAndMetadata) {
    metric({{"S0IX-SUBS-RES_CALC-SCALE", "2400"}});
    metric({{"S0IX-SUBS-RES_COUNTER-BIT-RANGE:EXTRA", "32:0"}});
    metric({{"S0IX-SUBS-RES_ENABLE-REGISTER-STATUS", "ENABLE-REGISTER-A"}});
    metric({});
    m_harness.addRecord(500, 0, 1, 0, {1, 2});
    counters(1000, 0, 0);
    m_harness.addRecord(1500, 0, 1, 0, ReplayHarness::u32s({1, 2, 3}));
    m_harness.addRecord(1600, 0, 1, 0, ReplayHarness::u32s({1, 2, 3}));
    m_harness.addRecord(1700, 0, 1, 0, ReplayHarness::u32s({1}));
    counters(2000, 10, 20);
    const std::vector<int> results = m_harness.runDirect(m_plugin);
    EXPECT_EQ(results, (std::vector<int>{0, 0, 1, 1, 1}));
    const std::string log = m_harness.takeLog();
    EXPECT_NE(log.find("WARNING: s0ix-subs-res msb out of range!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: s0ix-subs-res register enablement failed for ENABLE-REGISTER-A!\n"), std::string::npos);
    EXPECT_NE(log.find("empty metric metadata"), std::string::npos);
    EXPECT_NE(log.find("a record holds 3 counters but 2 are named"), std::string::npos);
    EXPECT_EQ(log.find("a record holds 3 counters but 2 are named"), log.rfind("a record holds 3 counters but 2 are named"));
    EXPECT_NE(log.find("a record holds 1 counters, the first held 2"), std::string::npos);
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point S0ix Substate @2000: S0i2.0/Residency=10(1000) S0i2.1/Residency=20(1000)"}))
        << m_harness.writer().dump();
}

// A second run over the same plug-in starts afresh: the metadata does not
// add counters twice and the first record only sets the baseline again.
TEST_F(PMCResidencyReports, EachRunStartsAfresh) {
    metric({{"S0IX-SUBS-RES_CALC-SCALE", "2400"}});
    counters(1000, 0, 0);
    counters(2000, 10, 20);
    m_harness.runDirect(m_plugin);
    m_harness.writer().lines.clear();
    m_harness.clearRecords();
    counters(7000, 50, 50);
    counters(8000, 60, 80);
    m_harness.runDirect(m_plugin);
    EXPECT_EQ(m_plugin.instance(1)->counterFields().size(), 2u);
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point S0ix Substate @8000: S0i2.0/Residency=10(1000) S0i2.1/Residency=30(1000)"}))
        << m_harness.writer().dump();
}

struct BitRangeCase {
    const char* name;
    const char* range;  // of S0i2.1
    uint32_t before;
    uint32_t after;
    const char* point;
    const char* error;  // logged when the bits are taken, or empty
};

class PMCBitRanges : public ::testing::TestWithParam<BitRangeCase> {};

// A counter's BIT-RANGE is taken as given: msb and lsb are the two numbers
// before and after the ':', each 0 when the value is no such pair; the value
// is shifted by lsb and masked to msb - lsb + 1 bits, both modulo 64. One count
// is one tick (CALC-SCALE 2400 on a 2400 MHz clock).
TEST_P(PMCBitRanges, RangesAreTakenAsGiven) {
    const BitRangeCase& c = GetParam();
    ReplayHarness harness;
    harness.system().clockFreqMHz = 2400.0f;
    pwr::MsgMetadata& message =
        harness.addMessage(1, 0, "PMC Residency: s0ix-subs-res", {"BEGIN", "END"},
                           {"SSRAMBASE_COUNTER-OFFSET:S0i2.0", "PWRMBASE_COUNTER-OFFSET:S0i2.1"});
    message.getOperations()[0]->addValue("S0IX-SUBS-RES_BIT-RANGE", "31:0");
    message.getOperations()[1]->addValue("S0IX-SUBS-RES_BIT-RANGE", c.range);
    harness.addMetricRecord(1, {{"S0IX-SUBS-RES_CALC-SCALE", "2400"}});
    harness.addRecord(1000, 0, 1, 0, ReplayHarness::u32s({0, c.before}));
    harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({100, c.after}));
    PMCResidency plugin;
    EXPECT_EQ(harness.runDirect(plugin), (std::vector<int>{0, 0}));
    const std::string log = harness.takeLog();
    EXPECT_EQ(log.find("invalid bit range"), std::string::npos) << log;
    if (*c.error != '\0') {
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
    EXPECT_EQ(linesWith(harness.writer(), "point "),
              (std::vector<std::string>{std::string("point S0ix Substate @2000: S0i2.0/Residency=100(1000) ") +
                                        c.point}))
        << harness.writer().dump();
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, PMCBitRanges,
    ::testing::Values(
        // One number is no pair: bit 0, 0 -> 1.
        BitRangeCase{"one_number", "15", 0x10, 0x21, "S0i2.1/Residency=1(1000)", ""},
        BitRangeCase{"three_numbers", "9:2:1", 0x10, 0x21, "S0i2.1/Residency=1(1000)", ""},
        // msb below lsb: 61 bits from bit 7, 1 -> 5.
        BitRangeCase{"msb_below_lsb", "3:7", 1u << 7, 5u << 7, "S0i2.1/Residency=4(1000)",
                     "ERROR: MSB:3 is less than LSB:7 for S0i2.1\n"},
        // Bits 8 up to 70 of a 32-bit word: 1 -> 7.
        BitRangeCase{"past_bit_63", "70:8", 0x1FF, 0x7FF, "S0i2.1/Residency=6(1000)", ""}),
    [](const ::testing::TestParamInfo<BitRangeCase>& info) { return std::string(info.param.name); });

// A COUNTER-BIT-RANGE within the counter size is taken as given as well.
TEST(PMCResidencyMetadata, CounterBitRangeIsTakenAsGiven) {
    ReplayHarness harness;
    hxtest::addS0ixSubstateCounters(harness);
    harness.addMetricRecord(1, {{"S0IX-SUBS-RES_COUNTER-BIT-RANGE:EXTRA", "15"},
                                {"S0IX-SUBS-RES_COUNTER-BIT-RANGE:LATE", "20:25"}});
    PMCResidency plugin;
    EXPECT_EQ(harness.runDirect(plugin), (std::vector<int>{0, 0}));
    std::vector<std::string> fields;
    for (const pwr::CounterField& field : plugin.instance(1)->counterFields()) {
        fields.push_back(field.name + " " + std::to_string(field.msb) + ":" + std::to_string(field.lsb));
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"S0i2.0 31:0", "S0i2.1 15:0", "EXTRA 0:0", "LATE 20:25"}));
}

struct CounterSizeCase {
    const char* name;
    std::function<std::unique_ptr<MetricPlugin>()> make;
    int metricId;
    const char* message;
    std::vector<const char*> operations;
    const char* prefix;  // of the feature's metric metadata keys
    const char* instance;
};

class PMCUnsupportedCounterSize : public ::testing::TestWithParam<CounterSizeCase> {};

// A counter size other than 4 or 8 refuses every record of the feature, each with
// its own warning, in the residency plug-in and in both plug-ins built on it.
TEST_P(PMCUnsupportedCounterSize, RefusesEveryRecordWithItsOwnWarning) {
    const CounterSizeCase& c = GetParam();
    ReplayHarness harness;
    harness.system().clockFreqMHz = 2400.0f;
    pwr::MsgMetadata& message = harness.addMessage(c.metricId, 0, c.message, {"BEGIN", "END"}, {});
    for (const char* name : c.operations) {
        auto operation = std::make_unique<pwr::OperationMetadata>(name, "MMIO", 4);
        operation->addValue("BIT-RANGE", "15:0");
        message.addOperation(std::move(operation));
    }
    harness.addMetricRecord(c.metricId, {{std::string(c.prefix) + "_COUNTER-SIZE", "2"},
                                         {std::string(c.prefix) + "_CALC-SCALE", "2400"}});
    std::unique_ptr<MetricPlugin> plugin = c.make();
    EXPECT_EQ(harness.openDirect(*plugin), (std::vector<int>{0, 0}));
    harness.takeLog();
    std::vector<int> results;
    for (const uint64_t tsc : {1000u, 2000u, 3000u}) {
        const std::vector<uint8_t> payload = ReplayHarness::u32s({static_cast<uint32_t>(tsc), 7});
        std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + payload.size());
        auto* record = reinterpret_cast<hx_driver_msg*>(bytes.data());
        record->tsc = tsc;
        record->pluginId = static_cast<uint8_t>(harness.pluginId());
        record->metricId = static_cast<uint8_t>(c.metricId);
        record->payloadLength = static_cast<uint16_t>(payload.size());
        std::memcpy(bytes.data() + sizeof(hx_driver_msg), payload.data(), payload.size());
        results.push_back(plugin->process(harness.system(), record));
    }
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1}));
    const std::string log = harness.takeLog();
    const std::string warning = std::string("WARNING: ") + c.instance + " unsupported counter size!\n";
    size_t warnings = 0;
    for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 3u) << log;
    harness.closeDirect(*plugin);
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, PMCUnsupportedCounterSize,
    ::testing::Values(
        CounterSizeCase{"PMCResidency", [] { return std::make_unique<PMCResidency>(); }, 1,
                        "PMC Residency: s0ix-subs-res",
                        {"SSRAMBASE_COUNTER-OFFSET:S0i2.0", "PWRMBASE_COUNTER-OFFSET:S0i2.1"}, "S0IX-SUBS-RES",
                        "s0ix-subs-res"},
        CounterSizeCase{"SXIXResidency", [] { return std::make_unique<SXIXResidency>(); }, 0, "PCD SXIX",
                        {"SSRAMBASE_COUNTER-OFFSET:SX1", "SSRAMBASE_COUNTER-OFFSET:SX2"}, "PMT-PCD-SXIX-SUBS-RES",
                        "pcd-sxix-subs-res"},
        CounterSizeCase{"PCDIPActive", [] { return std::make_unique<PCDIPActive>(); }, 0, "PCD IP ACTIVE",
                        {"PCD_PMC-ACTIVE", "PCD_XHCI"}, "PMT-PCD-IP-ACTIVE", "pcd-ip-active"}),
    [](const ::testing::TestParamInfo<CounterSizeCase>& info) { return std::string(info.param.name); });

// Two post-processings in one process, each with an id registry of its own that is freed at its end:
// the second one's counter descriptions go into an attribute of its own registry.
TEST(PMCResidencyDescriptions, EachPostProcessingDescribesItsCounters) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ReplayHarness harness;
        hxtest::addS0ixSubstateCounters(harness);
        harness.addMetricRecord(1, {{"S0IX-SUBS-RES_CALC-SCALE", "2400"},
                                    {"S0IX-SUBS-RES_COUNTER-DESCRIPTION", "Shallow"},
                                    {"S0IX-SUBS-RES_COUNTER-DESCRIPTION", "Deep"}});
        harness.addRecord(1000, 0, 1, 0, ReplayHarness::u32s({0, 0}));
        harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({10, 30}));
        PMCResidency plugin;
        harness.runDirect(plugin);
        EXPECT_EQ(linesWith(harness.writer(), "point "),
                  (std::vector<std::string>{
                      "point S0ix Substate @2000: S0i2.0/Residency=10(1000) S0i2.1/Residency=30(1000)"}))
            << harness.writer().dump();
    }
}

// Lanes decode their function and rate codes from the register contents
// stored at set-up; rows are labelled by lane number and unmatched codes read "Unknown".
TEST(PMCResidencyModPhy, LaneTable) {
    ReplayHarness harness;
    pwr::MsgMetadata& message =
        harness.addMessage(5, 0, "PMC Residency: pcieg5-ip-active", {"BEGIN"}, {"PWRMBASE_COUNTER-OFFSET:X16"});
    message.getOperations()[0]->addValue("PCIEG5-IP-ACTIVE_BIT-RANGE", "31:0");
    harness.addMetricRecord(5, {{"PCIEG5-IP-ACTIVE_MODPHY-FUNC-MAPPING_1", "PCIe"},
                                {"PCIEG5-IP-ACTIVE_MODPHY-RATE-MAPPING_1_2", "Gen5"},
                                {"PCIEG5-IP-ACTIVE_MODPHY-FUNC-LANE2_SSRAM-MMIO_ADDR-OFFSET", "0x110"},
                                {"PCIEG5-IP-ACTIVE_MODPHY-FUNC-LANE2-METADATA_START-BIT", "4"},
                                {"PCIEG5-IP-ACTIVE_MODPHY-FUNC-LANE2-METADATA_MASK", "0xF"},
                                {"PCIEG5-IP-ACTIVE_MODPHY-RATE-LANE2_SSRAM-MMIO_ADDR-OFFSET", "0x2"},
                                {"PCIEG5-IP-ACTIVE_MODPHY-RATE-LANE2-METADATA_MASK", "0x3"},
                                {"PCIEG5-IP-ACTIVE_MODPHY-FUNC-LANE5_SSRAM-MMIO_ADDR-OFFSET", "0x70"},
                                {"PCIEG5-IP-ACTIVE_MODPHY-FUNC-LANE5-METADATA_START-BIT", "4"},
                                {"PCIEG5-IP-ACTIVE_MODPHY-FUNC-LANE5-METADATA_MASK", "0xF"}});
    harness.addRecord(1000, 0, 5, 0, ReplayHarness::u32s({0}));
    harness.addRecord(2000, 0, 5, 0, ReplayHarness::u32s({10}));
    PMCResidency plugin;
    harness.runDirect(plugin);
    const std::string dump = harness.writer().dump();
    EXPECT_NE(dump.find("table: PCIe Gen 5 IP Active Time Physical Mode Lane Assignment\ncolumns: Lane ID | Lane "
                        "Function | LANE Rate"),
              std::string::npos)
        << dump;
    EXPECT_EQ(linesWith(harness.writer(), "row: LANE"),
              (std::vector<std::string>{"row: LANE2 | PCIe | Gen5", "row: LANE5 | Unknown | Unknown"}))
        << dump;
}

}  // namespace
