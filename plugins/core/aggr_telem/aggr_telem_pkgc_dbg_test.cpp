// The package C-state debug metrics: classification of debug counter fields,
// IP short names, the feature table, and replays of debug counter samples
// (per-type metrics, wraps, resets, endpoint resets and refused metadata).
#include <gtest/gtest.h>

#include "aggr_telem/aggr_telem_pkgc_dbg.h"
#include "aggr_telem/aggr_telem_test_support.h"
#include "environment/plugin_environment.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::TelemCounter;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;
using hxtest::linesWith;

constexpr uint32_t c_socGuid = 0x1a2b0000;   // SoC-integrated endpoint
constexpr uint32_t c_dieGuid = 0x1a2b1b1b;   // compute-die endpoint
constexpr uint32_t c_cardGuid = 0x1a2b3535;  // discrete graphics card
constexpr int c_cpuPkgcDbg = 2;              // "cpu-pkgc-dbg", title "CPU Package C-State Debug ("

std::vector<std::string> points(const hxtest::TableDumpWriter& writer, const std::string& title) {
    std::vector<std::string> out;
    for (const std::string& line : linesWith(writer, "point " + title + " @")) {
        out.push_back(line.substr(line.find(": ") + 2));
    }
    return out;
}

struct Classification {
    const char* field;
    int type;
};

TEST(AggrTelemPkgCDbgVocabulary, ClassifiesFieldNamesLongestTextFirst) {
    const Classification cases[] = {
        {"CANNOT-GO-DEEPER-THAN-PC2R-X", 8},
        {"CANNOT-GO-DEEPER-THAN-PC2-X", 7},
        {"CANNOT-GO-DEEPER-THAN-PC6-TO-PC10-X", 17},
        {"CANNOT-GO-DEEPER-THAN-PC6-1-X", 11},
        {"CANNOT-GO-DEEPER-THAN-PC6-X", 10},
        {"CANNOT-GO-DEEPER-THAN-PC10-1-X", 18},
        {"HIGH-RESIDENCY-PC6-2-X", 25},
        {"HIGH-RESIDENCY-PC6-X", 28},
        {"HIGH-RESIDENCY-PC2R-X", 23},
        {"HIGH-RESIDENCY-PC0-PKG-WAKE-CAUSE", 21},
        {"X-PKG-BLOCK-CAUSE-Y", 0},
        {"CDIE-WAKE-CAUSE-Z", 5},
        {"PKG-BLOCK-CATEGORY-Z", 1},
        {"pkg-block-cause-x", 29},
        {"", 29},
    };
    for (const Classification& c : cases) {
        EXPECT_EQ(pkgcdbg::getCounterType(c.field), c.type) << c.field;
    }
    // Every type's own text classifies as that type.
    for (int type = 0; type < pkgcdbg::c_counterTypes; ++type) {
        EXPECT_EQ(pkgcdbg::getCounterType(pkgcdbg::counterTypeText(type) + "-IP"), type) << type;
    }
}

struct ShortName {
    const char* field;
    const char* typeText;
    const char* expected;
};

TEST(AggrTelemPkgCDbgVocabulary, IpShortNamesAreTheTokensAfterTheTypeText) {
    ReplayHarness harness;
    const ShortName cases[] = {
        {"PKG-BLOCK-CAUSE-X", "PKG-BLOCK-CAUSE", "X"},
        {"PKG-BLOCK-CAUSE-X-Y", "PKG-BLOCK-CAUSE", "X-Y"},
        {"PKG-BLOCK-CAUSE", "PKG-BLOCK-CAUSE", ""},
        {"PKG--BLOCK-CAUSE-X", "PKG-BLOCK-CAUSE", "X"},
        {"CANNOT-GO-DEEPER-THAN-PC6-1-X", "CANNOT-GO-DEEPER-THAN-PC6-1", "X"},
        {"X-PKG-BLOCK-CAUSE-Y", "PKG-BLOCK-CAUSE", "Y"},  // the text found after a leading token
    };
    for (const ShortName& c : cases) {
        EXPECT_EQ(pkgcdbg::getIpShortName("t", c.field, c.typeText), c.expected) << c.field;
    }
    EXPECT_EQ(harness.takeLog(), "");
    harness.environment().debugLevel = 1;
    EXPECT_EQ(pkgcdbg::getIpShortName("t", "PKG-X", "PKG-BLOCK-CAUSE"), "PKG-X");
    EXPECT_NE(harness.takeLog().find("ERROR: Invalid entry to calculate ipShhortName PKG-X.\n"), std::string::npos);
}

TEST(AggrTelemPkgCDbgVocabulary, FeatureTableAndCapabilities) {
    const auto& table = pkgcdbg::featureTable();
    ASSERT_EQ(table.size(), 5u);
    AggrTelemPkgCDbg plugin;
    ASSERT_EQ(plugin.getCapabilities().size(), 5u);
    for (const auto& [metricId, row] : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.hidden, metricId == 0);
        EXPECT_EQ(row.title.substr(row.title.size() - 2), " (");
        EXPECT_EQ(row.metricKey.rfind("PMT-", 0), 0u);
    }
    EXPECT_EQ(table.at(4).groups, (std::vector<std::string>{"cpu-hw", "cpu", "sys", "cdie"}));
    EXPECT_EQ(table.at(1).device, "GPU");
    EXPECT_EQ(pkgcdbg::metricNote(6), "");
    EXPECT_EQ(pkgcdbg::metricNote(5), "Note: Total count below is the total number of exits from Die C-state\n");
    EXPECT_TRUE(pkgcdbg::countsTime(4));
    EXPECT_FALSE(pkgcdbg::countsTime(5));
}

// Two counters on one SoC endpoint: a wake-cause and a block-cause field; the 32-bit block field wraps
// (2^32 - 16 -> 16 is 32). The SoC entity has an empty name; the instance hands no duration, so each
// point spans the 1000 ticks since the previous one (the collection starts at 1000).
TEST(AggrTelemPkgCDbg, ReportsFieldDeltasPerCounterTypeWithIpDescriptors) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG",
                    {{1, "31:0", "PKG-WAKE-CAUSE-USB"},
                     {1, "31:0", "PKG-BLOCK-CAUSE-GT-IDLE", {{"DESCRIPTION", "Graphics idle"}}}});
    harness.addCounters(1000, 0, c_cpuPkgcDbg, 0, {5, 0xFFFFFFF0u});
    harness.addCounters(2000, 0, c_cpuPkgcDbg, 0, {9, 16});
    harness.addCounters(3000, 0, c_cpuPkgcDbg, 0, {9, 20});
    AggrTelemPkgCDbg plugin;
    EXPECT_EQ(harness.runDirect(plugin), std::vector<int>{0}) << harness.takeLog();
    EXPECT_EQ(points(harness.writer(), "CPU Package C-State Debug (Package Wake Cause)"),
              (std::vector<std::string>{"/USB=4(1000)", "/USB=0(1000)"}))
        << harness.takeLog();
    EXPECT_EQ(points(harness.writer(), "CPU Package C-State Debug (Package Block Cause)"),
              (std::vector<std::string>{"/GT-IDLE=32(1000)", "/GT-IDLE=4(1000)"}));
    const AggrTelemPkgCDbgInstance* instance = plugin.instance(c_cpuPkgcDbg);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->counterTypes(), (std::set<int>{0, 2}));
    EXPECT_EQ(instance->metric(1), nullptr);
    EXPECT_EQ(pkgcdbg::ipNameDescriptionMap().at("PKG-BLOCK-CAUSE-GT-IDLE"), "Graphics idle");
    EXPECT_EQ(pkgcdbg::ipNameDescriptionMap().at("PKG-WAKE-CAUSE-USB"), "USB");
}

}  // namespace
