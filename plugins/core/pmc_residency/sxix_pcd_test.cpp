// The two derived residency plug-ins: Sxix substates from 64-bit counter words
// (replayed resets do not reach them), and PCD IP active times with the
// relative metric whose denominator is the PMC-active plus SLP_S0 time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pmc_residency/pcd_ip_active.h"
#include "pmc_residency/sxix_residency.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> linesWith(const hxtest::TableDumpWriter& writer, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

void addCounters(ReplayHarness& harness, int metricId, const char* message,
                 std::initializer_list<const char*> operations, const std::vector<const char*>& ranges) {
    pwr::MsgMetadata& record = harness.addMessage(metricId, 0, message, {"BEGIN", "END"}, operations);
    for (size_t i = 0; i < ranges.size(); ++i) {
        record.getOperations()[i]->addValue("BIT-RANGE", ranges[i]);
    }
}

// Clock 1000 MHz and CALC-SCALE 1000: one count is one tick. A 24-byte payload
// holds three counters: the first wraps at 64 bits (32 counts), the third is
// reduced to bits 31:0 (32 counts); at @3000 2000 counts are capped to 1000.
// The recorded reset at @2000 is not forwarded, so that sample is reported.
TEST(SxixResidency, SixtyFourBitCounters) {
    ReplayHarness harness;
    addCounters(harness, 0, "PCD SXIX", {"SSRAMBASE_COUNTER-OFFSET:SX1", "SSRAMBASE_COUNTER-OFFSET:SX2",
                                         "SSRAMBASE_COUNTER-OFFSET:SX3"},
                {"63:0", "63:0", "31:0"});
    harness.addMetricRecord(0, {{"PMT-PCD-SXIX-SUBS-RES_COUNTER-SIZE", "8"},
                                {"PMT-PCD-SXIX-SUBS-RES_CALC-SCALE", "1000"},
                                {"PMT-PCD-SXIX-SUBS-RES_COUNTER-COLUMN-HEADER", "Substate"}});
    harness.addRecord(500, 0, 0, 0, ReplayHarness::u32s({7}));
    harness.addCounters(1000, 0, 0, 0, {0xFFFFFFFFFFFFFFF0ull, 5, 0x100000010ull});
    harness.addReset(0, 0, 2000, 1);
    harness.addCounters(2000, 0, 0, 0, {0x10, 105, 0x200000030ull});
    harness.addCounters(3000, 0, 0, 0, {0x10 + 2000, 105, 0x200000030ull});
    SXIXResidency plugin;
    harness.runDirect(plugin);
    const std::string log = harness.takeLog();
    EXPECT_NE(log.find("WARNING: PMC Residency counter value = 2000 TSC ticks, but actual sample duration = 1000 TSC "
                       "ticks.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(linesWith(harness.writer(), "point "),
              (std::vector<std::string>{
                  "point Platform Controller Die Sxix Substates @2000: SX1/Residency=32(1000) SX2/Residency=100(1000) "
                  "SX3/Residency=32(1000)",
                  "point Platform Controller Die Sxix Substates @3000: SX1/Residency=1000(1000) SX2/Residency=0(1000) "
                  "SX3/Residency=0(1000)"}))
        << harness.writer().dump();
    EXPECT_EQ(plugin.reset(Plugin::RESET_OTHER, 0, harness.system()), 0);
}

struct DenominatorCase {
    const char* name;
    const char* scaleFactor;  // null: no DENOMINATOR-SCALE-FACTOR
    const char* relativePoint;
};

class PCDIPActiveDenominator : public ::testing::TestWithParam<DenominatorCase> {};

// Counters SLPS0 (denominator), PMC-ACTIVE and XHCI; one count is one tick for
// the IP counters. Over 200000 ticks: SLPS0 100 counts, PMC-ACTIVE 300, XHCI
// 250. The relative metric shares them over a denominator of
// 300 + 100 x (clock MHz / DENOMINATOR-SCALE-FACTOR); SLPS0 is reported in neither.
TEST_P(PCDIPActiveDenominator, RelativeDenominator) {
    const DenominatorCase& c = GetParam();
    ReplayHarness harness;
    addCounters(harness, 0, "PCD IP ACTIVE", {"PCD_SLPS0", "PCD_PMC-ACTIVE", "PCD_XHCI"}, {"63:0", "63:0", "63:0"});
    Pairs settings = {{"PMT-PCD-IP-ACTIVE_COUNTER-SIZE", "8"},
                      {"PMT-PCD-IP-ACTIVE_CALC-SCALE", "1000"},
                      {"PMT-PCD-IP-ACTIVE_DENOMINATOR-NAME", "SLPS0"}};
    if (c.scaleFactor != nullptr) {
        settings.emplace_back("PMT-PCD-IP-ACTIVE_DENOMINATOR-SCALE-FACTOR", c.scaleFactor);
    }
    harness.addMetricRecord(0, settings);
    harness.addCounters(1000, 0, 0, 0, {0, 0, 0});
    harness.addCounters(201000, 0, 0, 0, {100, 300, 250});
    PCDIPActive plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point "),
              (std::vector<std::string>{
                  "point PCD Active State @201000: PMC-ACTIVE/Active Time=300(200000) XHCI/Active Time=250(200000)",
                  c.relativePoint}))
        << harness.writer().dump();
    const std::string dump = harness.writer().dump();
    EXPECT_NE(dump.find("NOTE: This reports Residency (Percentage) using a more precise measure of active time"),
              std::string::npos)
        << dump;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PCDIPActiveDenominator,
    ::testing::Values(DenominatorCase{"absent", nullptr,
                                      "point PCD Active State (as percentage of PMC Active plus SLP_S0 Time) @201000: "
                                      "PMC-ACTIVE/Active Time=300(100300) XHCI/Active Time=250(100300)"},
                      DenominatorCase{"factor_500", "500",
                                      "point PCD Active State (as percentage of PMC Active plus SLP_S0 Time) @201000: "
                                      "PMC-ACTIVE/Active Time=300(500) XHCI/Active Time=250(500)"},
                      DenominatorCase{"zero", "0",
                                      "point PCD Active State (as percentage of PMC Active plus SLP_S0 Time) @201000: "
                                      "PMC-ACTIVE/Active Time=300(300) XHCI/Active Time=250(300)"},
                      DenominatorCase{"not_a_number", "abc",
                                      "point PCD Active State (as percentage of PMC Active plus SLP_S0 Time) @201000: "
                                      "PMC-ACTIVE/Active Time=300(300) XHCI/Active Time=250(300)"}),
    [](const ::testing::TestParamInfo<DenominatorCase>& info) { return std::string(info.param.name); });

// A system-state reset books the sample as "Unknown": the elapsed time per IP
// in the main metric, the whole denominator in the relative one.
TEST(PCDIPActive, SystemResetIsUnknownTime) {
    ReplayHarness harness;
    addCounters(harness, 1, "PCH IP ACTIVE", {"PCH_SLPS0", "PCH_PMC-ACTIVE", "PCH_XHCI"}, {"63:0", "63:0", "63:0"});
    harness.addMetricRecord(1, {{"PMT-PCH-IP-ACTIVE_COUNTER-SIZE", "8"},
                                {"PMT-PCH-IP-ACTIVE_CALC-SCALE", "1000"},
                                {"PMT-PCH-IP-ACTIVE_DENOMINATOR-NAME", "SLPS0"},
                                {"PMT-PCH-IP-ACTIVE_DENOMINATOR-SCALE-FACTOR", "1000"}});
    harness.addCounters(1000, 0, 1, 0, {0, 0, 0});
    harness.addReset(1, 0, 2000, 1);
    harness.addCounters(2000, 0, 1, 0, {100, 300, 200});
    PCDIPActive plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point "),
              (std::vector<std::string>{
                  "point PCH Active State @2000: PMC-ACTIVE/Active Time=0(1000) PMC-ACTIVE/Unknown=1000(1000) "
                  "XHCI/Active Time=0(1000) XHCI/Unknown=1000(1000)",
                  "point PCH Active State (as percentage of PMC Active plus SLP_S0 Time) @2000: "
                  "PMC-ACTIVE/Active Time=0(400) PMC-ACTIVE/Unknown=400(400) XHCI/Active Time=0(400) "
                  "XHCI/Unknown=400(400)"}))
        << harness.writer().dump();
}

}  // namespace
