// Chipset IP-active reports replayed from metadata and records: the difference
// tables against elapsed time and against the PMC + SLP-S0 counters (with the
// aggregated-lane naming), the INSTANCE table, the MODPHY lane report, the
// SLP-S0 table, their notes, resets, and damaged input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pch_active/pch_active.h"
#include "pch_active/pch_out_tables.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;
using KeyValues = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> linesWith(const hxtest::TableDumpWriter& writer, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

class PCHActiveReports : public ::testing::Test {
protected:
    PCHActiveReports() { m_harness.system().clockFreqMHz = 1.0f; }

    void metric(const KeyValues& values) {
        for (const auto& pair : values) {
            m_harness.addMetricRecord(0, {pair});
        }
    }
    void active(uint64_t tsc, std::initializer_list<uint32_t> words) {
        m_harness.addRecord(tsc, 0, 0, 20, ReplayHarness::u32s(words));
    }
    std::string firstTableNote() const {
        const auto* table = dynamic_cast<const OutTable*>(m_plugin.instance(0)->tables().begin()->get());
        return table == nullptr ? std::string() : table->note();
    }
    std::string run() {
        m_harness.runDirect(m_plugin);
        return m_harness.writer().dump();
    }

    ReplayHarness m_harness;
    PCHActive m_plugin;
};

const char* const c_aggregateNotes =
    "Activity counters that aggregate devices are prefixed by the number of devices.\n"
    "For example: 8:USB2-AFE aggregates 8 devices; its activity is the average over the 8 devices, at most 100%.\n\n";

// Without configured denominators one table, "TSC", reports against the elapsed
// time (clock of 1 MHz: reference = ticks); the 8-lane counter is named 8:USB2-AFE
// and its increase is shared by its devices.
TEST_F(PCHActiveReports, ElapsedTimeTableWithAggregatedLanes) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"XHCI", "USB2-AFE"});
    metric({{"COUNT-OPTION", "0"},
            {"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_XHCI-METADATA_DESCRIPTION", "USB 3 host"},
            {"PCH-IP-ACTIVE_USB2-AFE-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_USB2-AFE-METADATA_AGGREGATED-LANES", "8"}});
    active(1000, {0, 0});
    active(2000, {600, 4000});
    active(3000, {900, 12000});
    const std::string dump = run();
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point PCH Active State @2000: XHCI/Active=600(1000) XHCI/Not Active=400(1000) "
                  "8:USB2-AFE/Active=500(1000) 8:USB2-AFE/Not Active=500(1000)",
                  "point PCH Active State @3000: XHCI/Active=300(1000) XHCI/Not Active=700(1000) "
                  "8:USB2-AFE/Active=1000(1000) 8:USB2-AFE/Not Active=0(1000)"}));
    EXPECT_NE(dump.find("tag=PCH-IP-ACTIVE timeline=2"), std::string::npos) << dump;
    EXPECT_EQ(firstTableNote(), std::string(c_aggregateNotes) +
                                    "NOTE: This reports Residency (Percentage) using collection time (delta of first "
                                    "and last sample timestamps) as the denominator.\n");
    EXPECT_NE(dump.find("row: XHCI | USB 3 host | 2"), std::string::npos) << dump;
}

// The PMC+SLP-S0 table measures each IP against the increases of the PMC and
// SLP-S0 counters; with the PC10 counting policy its notes say so.
TEST_F(PCHActiveReports, PmcPlusSlpS0Denominators) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"PMC", "SLP-S0", "XHCI"});
    metric({{"COUNT-OPTION", "0"},
            {"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_PMC+SLP-S0-TABLE_DENOMINATOR", "PMC,SLP-S0"},
            {"PCH-IP-ACTIVE_ER-POLICY", "1"}});
    active(1000, {0, 0, 0});
    active(3000, {300, 100, 100});
    const std::string dump = run();
    // Reference 300 + 100, own 100: a quarter of the 2000 ticks.
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{"point PCH Active State (as percentage of PMC Active plus SLP_S0 Time) @3000: "
                                        "XHCI/Active=500(2000) XHCI/Not Active=1500(2000)"}));
    EXPECT_NE(dump.find("tag=PCH-IP-ACTIVE timeline=1"), std::string::npos) << dump;
    EXPECT_EQ(firstTableNote(), std::string(c_aggregateNotes) +
                                    "NOTE: This reports Residency (Percentage) as a percentage of time in PC10.  The "
                                    "PMC Active counter incremented while in PC10 but not in SLP_S0.\n"
                                    "NOTE: The PCH Activity counters have been configured to increment only if the IP "
                                    "is active while the package is in PC10 (the default counting policy).\n"
                                    "NOTE: Not Active does not imply Idle when configured to increment only in PC10.\n");
}

// A result read twice (a collection post-processed again): told that a read
// begins, as the metric manager tells it, the plug-in makes its workers afresh
// from the second read's metadata and reports as before, no entity twice.
TEST_F(PCHActiveReports, ASecondReadOfTheResultReportsAsTheFirst) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"PMC", "SLP-S0", "XHCI"});
    metric({{"COUNT-OPTION", "0"},
            {"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_PMC+SLP-S0-TABLE_DENOMINATOR", "PMC,SLP-S0"}});
    active(1000, {0, 0, 0});
    active(3000, {300, 100, 100});
    run();
    const std::vector<std::string> first = linesWith(m_harness.writer(), "point ");
    ASSERT_EQ(first.size(), 1u) << m_harness.writer().dump();
    m_plugin.beginResultRead();
    run();
    EXPECT_EQ(linesWith(m_harness.writer(), "point "), (std::vector<std::string>{first[0], first[0]}))
        << m_harness.writer().dump();
}

// A difference stream takes the component's scale from its text, six significant
// digits: the reference counter's wrap (mask 4294967295 x scale) is reckoned with
// 1234570, not 1234567, while the component decodes its words with the full scale.
// Own increase 2147483647 x 1234567 = 2651212443625849; reference increase
// 1000000000 + (4294967295 x 1234570 - 4000000000) + 1234570 = 5302434774622720;
// Active = 100000000 x own / reference = 49999906.
TEST_F(PCHActiveReports, DifferenceStreamsTakeTheScaleAsItsText) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"PMC", "XHCI"});
    metric({{"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_XHCI-METADATA_SCALE", "1234567"},
            {"PCH-IP-ACTIVE_PMC+SLP-S0-TABLE_DENOMINATOR", "PMC"}});
    active(1000, {4000000000u, 0});
    active(100001000, {1000000000u, 2147483647u});
    run();
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point PCH Active State (as percentage of PMC Active plus SLP_S0 Time) @100001000: "
                  "XHCI/Active=49999906(100000000) XHCI/Not Active=50000094(100000000)"}))
        << m_harness.writer().dump();
}

// A reference counter later in the message than the IP is seen with the value of
// the previous record.
TEST_F(PCHActiveReports, ReferenceLaterInTheMessageLagsOneRecord) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"XHCI", "PMC"});
    metric({{"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"}, {"PCH-IP-ACTIVE_PMC+SLP-S0-TABLE_DENOMINATOR", "PMC"}});
    active(1000, {0, 0});
    active(2000, {100, 400});
    active(3000, {300, 800});
    run();
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point PCH Active State (as percentage of PMC Active plus SLP_S0 Time) @2000: XHCI/Active=0(1000) "
                  "XHCI/Not Active=1000(1000)",
                  "point PCH Active State (as percentage of PMC Active plus SLP_S0 Time) @3000: XHCI/Active=500(1000) "
                  "XHCI/Not Active=500(1000)"}));
}

// Count-always turns the PMC note and the policy note around.
TEST_F(PCHActiveReports, CountAlwaysNotes) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"PMC", "XHCI"});
    metric({{"PCH-IP-ACTIVE_ER-POLICY", "1"},
            {"COUNT-OPTION", "1"},
            {"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_PMC+SLP-S0-TABLE_DENOMINATOR", "PMC"}});
    active(1000, {0, 0});
    active(2000, {10, 10});
    run();
    EXPECT_EQ(firstTableNote(), std::string(c_aggregateNotes) +
                                    "NOTE: This reports Residency (Percentage) using a more precise measure of active "
                                    "time (i.e. counters SLP_S0 NOT + SLP_S0) as the denominator.\nNOTE: The PCH "
                                    "Activity counters have been configured to increment if the IP is active "
                                    "regardless of PCx state.");
    EXPECT_TRUE(m_plugin.instance(0)->countAlways());
}

// A counting policy of 0 clears count-always whatever came before; count-always after it sets it again.
TEST_F(PCHActiveReports, CountingPolicyAndCountOptionOrder) {
    metric({{"COUNT-OPTION", "1"}, {"PCH-IP-ACTIVE_ER-POLICY", "0"}});
    m_harness.runDirect(m_plugin);
    EXPECT_FALSE(m_plugin.instance(0)->countAlways());
    EXPECT_FALSE(m_plugin.instance(0)->countingPolicyConfigured());
    PCHActive other;
    ReplayHarness harness;
    harness.addMetricRecord(0, {{"PCH-IP-ACTIVE_ER-POLICY", "0"}});
    harness.addMetricRecord(0, {{"COUNT-OPTION", "1"}});
    harness.runDirect(other);
    EXPECT_TRUE(other.instance(0)->countAlways());
}

// Which denominator lists make a table: all names must be components (a blank
// after the comma is part of the name), "none" in any case counts as none, the
// key "PMC" never makes one, and a later list replaces an earlier one.
TEST_F(PCHActiveReports, TablesMadeFromDenominatorLists) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"PMC", "SLP-S0", "XHCI"});
    metric({{"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_PMC+SLP-S0-TABLE_DENOMINATOR", "PMC, SLP-S0"},
            {"PCH-IP-ACTIVE_PMC-TABLE_DENOMINATOR", "PMC"},
            {"PCH-IP-ACTIVE_IDLE-TABLE_DENOMINATOR", "PMC,SLP-S0"},
            {"PCH-IP-ACTIVE_IDLE-TABLE_DENOMINATOR", "None"},
            {"PCH-IP-ACTIVE_TSC-TABLE_DENOMINATOR", "NONE"}});
    active(1000, {0, 0, 0});
    active(2000, {0, 0, 250});
    run();
    std::vector<std::string> names;
    for (const auto& unit : m_plugin.instance(0)->tables()) {
        names.push_back(unit->name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"IDLE", "TSC"}));
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{"point PCH Active State @2000: XHCI/Active=250(1000) XHCI/Not Active=750(1000)",
                                        "point PCH Active State @2000: XHCI/Active=250(1000) XHCI/Not Active=750(1000)"}));
}

// Instance values, the MODPHY lane report (printed with the "TSC" table) and
// the SLP-S0 table of the SLP-S0 feature.
TEST_F(PCHActiveReports, InstanceModphyAndSlpS0Tables) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"XHCI", "GBE"});
    m_harness.addMessage(0, 30, "PCH-MODPHY", {"BEGIN", "END"},
                         {"MODPHY-FUNC-LANE0", "MODPHY-RATE-LANE0", "MODPHY-FUNC-LANE1"});
    m_harness.addMessage(1, 10, "PCH-SLPS0", {"BEGIN", "END"}, {"SLP-S0"});
    metric({{"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_GBE-METADATA_METHOD", "INSTANCE"},
            {"PCH-IP-ACTIVE_MODPHY-FUNC-LANE0-METADATA_METHOD", "STATIC"},
            {"PCH-IP-ACTIVE_MODPHY-RATE-LANE0-METADATA_METHOD", "STATIC"},
            {"PCH-IP-ACTIVE_MODPHY-FUNC-LANE1-METADATA_METHOD", "STATIC"},
            {"PCH-IP-ACTIVE_MODPHY-FUNC-LANE1-METADATA_START-BIT", "4"},
            {"PCH-IP-ACTIVE_MODPHY-FUNC-LANE1-METADATA_MASK", "0xF"},
            {"PCH-IP-ACTIVE_MODPHY-MAPPING_1", "USB3"},
            {"PCH-IP-ACTIVE_MODPHY-MAPPING_1_2", "Gen2"},
            {"PCH-IP-ACTIVE_MODPHY-MAPPING_3_2", "PCIe Gen2"},
            {"PCH-IP-ACTIVE_MODPHY-LANE-NUMBER", "4"}});
    m_harness.addMetricRecord(1, {{"PCH-SLPS0_SLP-S0-METADATA_METHOD", "SLP-S0"}});
    active(1000, {0, 7});
    active(2000, {100, 9});
    m_harness.addRecord(1500, 0, 0, 30, ReplayHarness::u32s({1, 2, 0x35}));
    m_harness.addRecord(1000, 0, 1, 10, ReplayHarness::u32s({50}));
    m_harness.addRecord(2000, 0, 1, 10, ReplayHarness::u32s({300}));
    const std::string dump = run();
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point PCH Active State Not Power Gated Counts @1000: GBE=7(0)",
                  "point PCH Active State @2000: XHCI/Active=100(1000) XHCI/Not Active=900(1000)",
                  "point PCH Active State Not Power Gated Counts @2000: GBE=9(1000)",
                  "point PCH SLP-S0 State @2000: PCH/Not in SLP-S0=750(1000) PCH/SLP-S0=250(1000)"}))
        << dump;
    EXPECT_NE(dump.find("table: PCH Active State Physical Mode Lane Assignment\ncolumns: Lane ID | Lane Function | "
                        "LANE Rate\n"),
              std::string::npos)
        << dump;
    EXPECT_EQ(linesWith(m_harness.writer(), "row: LANE"),
              (std::vector<std::string>{"row: LANE0 | USB3 | Gen2", "row: LANE1 | Unknown(3) | Unknown(0)"}));
    EXPECT_NE(dump.find("note: The residency reported below could under-report the actual SLP-S0 time when PMC clock "
                        "throttling occurs."),
              std::string::npos)
        << dump;
}

// Configured denominators without "TSC" leave the MODPHY report without its table.
TEST_F(PCHActiveReports, ModphyWithoutTscTableFails) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"PMC", "XHCI"});
    m_harness.addMessage(0, 30, "PCH-MODPHY", {"BEGIN", "END"}, {"MODPHY-FUNC-LANE0"});
    metric({{"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_MODPHY-FUNC-LANE0-METADATA_METHOD", "STATIC"},
            {"PCH-IP-ACTIVE_PMC+SLP-S0-TABLE_DENOMINATOR", "PMC"}});
    m_harness.runDirect(m_plugin);
    EXPECT_EQ(m_plugin.initReports(nullptr, m_harness.system()), 1);
    EXPECT_NE(m_harness.takeLog().find("WARNING: NULL TSC table!\n"), std::string::npos);
}

// A system-state reset between samples books the interval as "Unknown"; the
// states 4 and 5 drop their record. A reset before the first sample only sets the base.
TEST_F(PCHActiveReports, Resets) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"XHCI"});
    metric({{"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"}});
    m_harness.addReset(0, 20, 1000, 1);
    active(1000, {0});
    active(2000, {500});
    m_harness.addReset(0, 20, 3000, 1);
    active(3000, {9999});
    m_harness.addReset(0, 20, 4000, 4);
    active(4000, {1});
    active(5000, {10099});
    run();
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point PCH Active State @2000: XHCI/Active=500(1000) XHCI/Not Active=500(1000) XHCI/Unknown=0(1000)",
                  "point PCH Active State @3000: XHCI/Active=0(1000) XHCI/Not Active=0(1000) XHCI/Unknown=1000(1000)",
                  "point PCH Active State @5000: XHCI/Active=100(2000) XHCI/Not Active=1900(2000) "
                  "XHCI/Unknown=0(2000)"}));
}

// A counter that aggregates no device (AGGREGATED-LANES 0) reports 0 in every
// state, after an ordinary sample and after a reset alike; SATA beside it keeps
// its own residencies.
TEST_F(PCHActiveReports, ACounterOfNoLanesReportsNothing) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"XHCI", "SATA"});
    metric({{"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_XHCI-METADATA_AGGREGATED-LANES", "0"},
            {"PCH-IP-ACTIVE_SATA-METADATA_METHOD", "DIFF"}});
    m_harness.addReset(0, 20, 1000, 1);
    active(1000, {0, 0});
    active(2000, {500, 300});
    m_harness.addReset(0, 20, 3000, 1);
    active(3000, {9999, 9999});
    active(4000, {10099, 10199});
    run();
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{
                  "point PCH Active State @2000: XHCI/Active=0(1000) XHCI/Not Active=0(1000) XHCI/Unknown=0(1000) "
                  "SATA/Active=300(1000) SATA/Not Active=700(1000) SATA/Unknown=0(1000)",
                  "point PCH Active State @3000: XHCI/Active=0(1000) XHCI/Not Active=0(1000) XHCI/Unknown=0(1000) "
                  "SATA/Active=0(1000) SATA/Not Active=0(1000) SATA/Unknown=1000(1000)",
                  "point PCH Active State @4000: XHCI/Active=0(1000) XHCI/Not Active=0(1000) XHCI/Unknown=0(1000) "
                  "SATA/Active=200(1000) SATA/Not Active=800(1000) SATA/Unknown=0(1000)"}))
        << m_harness.writer().dump();
}

// Damaged input: a record shorter than its message is dropped with one warning;
// out-of-range settings are refused, but a start bit counts modulo 32 (40 is
// bit 8: 400 >> 8 = 1); metadata without content is refused.
TEST_F(PCHActiveReports, DamagedInput) {
    m_harness.addMessage(0, 20, "PCH-ACTIVE", {"BEGIN", "END"}, {"XHCI", "SATA"});
    metric({{"PCH-IP-ACTIVE_XHCI-METADATA_METHOD", "DIFF"},
            {"PCH-IP-ACTIVE_XHCI-METADATA_START-BIT", "40"},
            {"PCH-IP-ACTIVE_XHCI-METADATA_SCALE", "-2"},
            {"PCH-IP-ACTIVE_MODPHY-LANE-NUMBER", "4000000000"}});
    m_harness.addMetricRecord(0, {});
    m_harness.addMessage(0, 21, "EMPTY", {"BEGIN"}, {});
    active(1000, {0, 0});
    active(1500, {5});
    active(2000, {400, 0});
    const std::vector<int> results = m_harness.runDirect(m_plugin);
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 1, 1}));
    const std::string log = m_harness.takeLog();
    EXPECT_EQ(log.find("Ignoring PCH-IP-ACTIVE_XHCI-METADATA_START-BIT"), std::string::npos) << log;
    EXPECT_NE(log.find("Ignoring PCH-IP-ACTIVE_XHCI-METADATA_SCALE = -2"), std::string::npos) << log;
    EXPECT_NE(log.find("Ignoring PCH-IP-ACTIVE_MODPHY-LANE-NUMBER = 4000000000"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: Empty metric metadata\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: Empty message metadata\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Dropping PCH-ACTIVE records of 4 bytes"), std::string::npos) << log;
    EXPECT_EQ(m_plugin.instance(0)->modphyLaneCount(), 0u);
    EXPECT_EQ(linesWith(m_harness.writer(), "point "),
              (std::vector<std::string>{"point PCH Active State @2000: XHCI/Active=1(1000) XHCI/Not Active=999(1000)"}));
}

}  // namespace
