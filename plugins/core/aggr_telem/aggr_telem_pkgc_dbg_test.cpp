// The package C-state debug metrics: classification of debug counter fields,
// IP short names, the feature table, and replays of debug counter samples
// (per-type metrics, wraps, resets, endpoint resets and refused metadata).
#include <gtest/gtest.h>

#include <cstring>

#include "aggr_telem/aggr_telem_pkgc_dbg.h"
#include "aggr_telem/aggr_telem_test_support.h"
#include "environment/plugin_environment.h"
#include "system/keyvalue_metadata.h"
#include "log_expectation.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::TelemCounter;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;
using hxtest::linesWith;
using hxtest::pointValues;

constexpr uint32_t c_socGuid = 0x03072005;   // SoC-integrated endpoint
constexpr uint32_t c_dieGuid = 0x130671b2;   // compute-die endpoint
constexpr int c_cpuPkgcDbg = 2;              // "cpu-pkgc-dbg", title "CPU Package C-State Debug ("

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
    EXPECT_EQ(pointValues(harness.writer(), "CPU Package C-State Debug (Package Wake Cause)"),
              (std::vector<std::string>{"/USB=4(1000)", "/USB=0(1000)"}))
        << harness.takeLog();
    EXPECT_EQ(pointValues(harness.writer(), "CPU Package C-State Debug (Package Block Cause)"),
              (std::vector<std::string>{"/GT-IDLE=32(1000)", "/GT-IDLE=4(1000)"}));
    const AggrTelemPkgCDbgInstance* instance = plugin.instance(c_cpuPkgcDbg);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->counterTypes(), (std::set<int>{0, 2}));
    EXPECT_EQ(instance->metric(1), nullptr);
    EXPECT_EQ(pkgcdbg::ipNameDescriptionMap().at("PKG-BLOCK-CAUSE-GT-IDLE"), "Graphics idle");
    EXPECT_EQ(pkgcdbg::ipNameDescriptionMap().at("PKG-WAKE-CAUSE-USB"), "USB");
}

struct PkgCResetCase {
    const char* name;
    uint32_t state;  // system-state code the engine recorded at 2000 (0: none)
    std::vector<std::string> points;
    const char* log;
};

// Wake field 5 -> 9 -> 12 at 1000, 2000, 3500. A system-state reset (reason 0) makes its record a
// baseline and the next delta span from it (1500); a deep-state reset (reason 1) only makes a
// baseline, and the metric measures the next delta from the collection start (2500); a reset of
// another kind is refused, so its record is dropped and the next delta spans both intervals.
TEST(AggrTelemPkgCDbg, ResetsMakeNewBaselines) {
    const PkgCResetCase cases[] = {
        {"none", 0, {"@2000: /USB=4(1000)", "@3500: /USB=3(1500)"}, ""},
        {"system state", 1, {"@3500: /USB=3(1500)"}, ""},
        {"deep state", 4, {"@3500: /USB=3(2500)"}, ""},
        {"other", 2, {"@3500: /USB=7(2500)"},
         "WARNING: virtual Plugin::ResetReturnCode AggrTelemPkgCDbg::reset(enum ResetReason, pw_u64_t, const "
         "pwr::SystemMetadata &): reset error"},
    };
    for (const PkgCResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayHarness harness;
        addEndpoint(harness, 1, c_socGuid);
        addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG", {{1, "31:0", "PKG-WAKE-CAUSE-USB"}});
        harness.addCounters(1000, 0, c_cpuPkgcDbg, 0, {5});
        harness.addCounters(2000, 0, c_cpuPkgcDbg, 0, {9});
        harness.addCounters(3500, 0, c_cpuPkgcDbg, 0, {12});
        if (c.state != 0) harness.addReset(c_cpuPkgcDbg, 0, 2000, c.state);
        AggrTelemPkgCDbg plugin;
        harness.runDirect(plugin);
        std::vector<std::string> got;
        for (const std::string& line :
             linesWith(harness.writer(), "point CPU Package C-State Debug (Package Wake Cause) @")) {
            got.push_back(line.substr(line.find('@')));
        }
        EXPECT_EQ(got, c.points);
        EXPECT_TRUE(hxtest::logShows(harness.takeLog(), c.log, "reset error"));
    }
}

// A telemetry device reset at 2000 for endpoint 2: its counter skips that record (with the warning)
// and keeps its previous value, so its next delta spans both intervals; endpoint 1 is reported.
TEST(AggrTelemPkgCDbg, DeviceResetSkipsTheResetEndpointOnly) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addEndpoint(harness, 2, c_socGuid);
    addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG",
                    {{1, "31:0", "PKG-WAKE-CAUSE-USB"}, {2, "31:0", "PKG-BLOCK-CAUSE-GT"}});
    harness.addCounters(1000, 0, c_cpuPkgcDbg, 0, {5, 100});
    harness.addCounters(2000, 0, c_cpuPkgcDbg, 0, {9, 150});
    harness.addCounters(3000, 0, c_cpuPkgcDbg, 0, {10, 160});
    harness.environment().pmtDeviceResets[2000] = {2};
    AggrTelemPkgCDbg plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(pointValues(harness.writer(), "CPU Package C-State Debug (Package Wake Cause)"),
              (std::vector<std::string>{"/USB=4(1000)", "/USB=1(1000)"}));
    EXPECT_EQ(pointValues(harness.writer(), "CPU Package C-State Debug (Package Block Cause)"),
              (std::vector<std::string>{"/GT=60(2000)"}));
    EXPECT_NE(harness.takeLog().find("WARNING: cpu-pkgc-dbg sample skipped as device is in too deep of a sleep "
                                     "state to read sample.\n"),
              std::string::npos);
}

TEST(AggrTelemPkgCDbg, ComputeDieEndpointsReportUnderTheirDie) {
    ReplayHarness harness;
    addEndpoint(harness, 3, c_dieGuid);
    addTelemMessage(harness, 4, "PMT-CDIE-CSTATE-DBG", {{3, "31:0", "CDIE-WAKE-CAUSE-USB"}});
    harness.addCounters(1000, 0, 4, 0, {5});
    harness.addCounters(2000, 0, 4, 0, {9});
    AggrTelemPkgCDbg plugin;
    harness.runDirect(plugin);
    const auto lines = linesWith(harness.writer(), "point Compute Die (CDie) C-State Debug (");
    ASSERT_EQ(lines.size(), 1u) << harness.takeLog();
    EXPECT_NE(lines[0].find("@2000: CDIE 0/USB=4(1000)"), std::string::npos) << lines[0];
}

// A feature without a usable record writes the NOTE line whatever the debug level and queues it.
TEST(AggrTelemPkgCDbg, NoSamplesGiveTheNoteLine) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG", {{1, "31:0", "PKG-WAKE-CAUSE-USB"}});
    harness.environment().debugLevel = 0;
    AggrTelemPkgCDbg plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    const std::string note = "NOTE: 'cpu-pkgc-dbg' did not have enough valid samples to produce a table!";
    const std::string log = harness.takeLog();
    EXPECT_NE(log.find(note + "\n"), std::string::npos);
    EXPECT_EQ(log.find("finalizeReports error"), std::string::npos);
    ASSERT_FALSE(harness.environment().queuedTextMessages.empty());
    EXPECT_EQ(harness.environment().queuedTextMessages.back(), note);
}

// A message of another metric id is refused before its endpoints are taken, and a field of no
// debug counter type is dropped at metadata time: the counters that remain still report.
TEST(AggrTelemPkgCDbg, RefusedMetadataLeavesTheRestReporting) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG",
                    {{1, "31:0", "PKG-WAKE-CAUSE-USB"}, {1, "31:0", "PKG-SOMETHING-ELSE"}});
    harness.addCounters(1000, 0, c_cpuPkgcDbg, 0, {5, 1});
    harness.addCounters(2000, 0, c_cpuPkgcDbg, 0, {9, 2});
    AggrTelemPkgCDbg plugin;
    EXPECT_EQ(plugin.addFeatureInstance(c_cpuPkgcDbg), 0);
    AggrTelemPkgCDbgInstance& instance = *plugin.instance(c_cpuPkgcDbg);
    pwr::MsgMetadata foreign(harness.pluginId(), 3, 0);
    auto operation =
        std::make_unique<pwr::OperationMetadata>("PMT-CPU-PKGC-DBG-RES_COUNTER0_AGGR-TELEM", "AGGR-TELEM", 8);
    operation->addValue("BIT-RANGE", "31:0");
    operation->addValue("DESCRIPTOR", "PKG-WAKE-CAUSE-X");
    operation->addValue("ENDPOINT-ID", "1");
    foreign.addOperation(std::move(operation));
    EXPECT_EQ(instance.processMetadata(harness.system(), &foreign), 1);
    pwr::MetricMetadata foreignValues(harness.pluginId(), 3);
    foreignValues.addValue("K", "V");
    EXPECT_EQ(instance.processMetadata(harness.system(), &foreignValues), 1);
    EXPECT_EQ(harness.runDirect(plugin), std::vector<int>{0});
    const std::string log = harness.takeLog();
    EXPECT_NE(log.find("WARNING: Invalid Metric ID for MSG metadata!\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR: Invalid Metric ID for Metric metadata!\n"), std::string::npos);
    EXPECT_NE(log.find("WARNING: cpu-pkgc-dbg: counter field PKG-SOMETHING-ELSE is of no debug counter type and is "
                       "not reported\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(pointValues(harness.writer(), "CPU Package C-State Debug (Package Wake Cause)"),
              (std::vector<std::string>{"/USB=4(1000)"}))
        << log;
}

TEST(AggrTelemPkgCDbg, FieldsOutsideTheSampleWordRefuseTheMessage) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG", {{1, "70:40", "PKG-WAKE-CAUSE-USB"}});
    harness.addCounters(1000, 0, c_cpuPkgcDbg, 0, {5});
    harness.addCounters(2000, 0, c_cpuPkgcDbg, 0, {9});
    AggrTelemPkgCDbg plugin;
    EXPECT_EQ(harness.runDirect(plugin), std::vector<int>{1});
    EXPECT_TRUE(linesWith(harness.writer(), "point ").empty());
}

// A counter that names two endpoints leaves counters and endpoints apart: the message is refused.
TEST(AggrTelemPkgCDbg, CountersAndEndpointsApartRefuseTheMessage) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG",
                    {{1, "31:0", "PKG-WAKE-CAUSE-USB", {{"ENDPOINT-ID", "1"}}}, {1, "31:0", "PKG-WAKE-CAUSE-PCIE"}});
    harness.addCounters(1000, 0, c_cpuPkgcDbg, 0, {5, 5});
    harness.addCounters(2000, 0, c_cpuPkgcDbg, 0, {9, 9});
    AggrTelemPkgCDbg plugin;
    EXPECT_EQ(harness.runDirect(plugin), std::vector<int>{1});
    EXPECT_NE(harness.takeLog().find("WARNING: Unable to retrieve endpoint information for counters\n"),
              std::string::npos);
    EXPECT_TRUE(linesWith(harness.writer(), "point ").empty());
}

TEST(AggrTelemPkgCDbg, UnknownMetricIdsAreRefusedByThePlugin) {
    ReplayHarness harness;
    harness.environment().debugLevel = 1;
    AggrTelemPkgCDbg plugin;
    EXPECT_EQ(plugin.addFeatureInstance(9), 1);
    pwr::MetricMetadata record(harness.pluginId(), 9);
    EXPECT_EQ(plugin.processMetadata(harness.system(), &record), 1);
    const std::string log = harness.takeLog();
    EXPECT_NE(log.find("ERROR: int AggrTelemPkgCDbg::addFeatureInstance(const int): Invalid metric id 9\n"),
              std::string::npos);
    EXPECT_NE(log.find("ERROR: Unable to add feature instance with metric id 9"), std::string::npos);
}

// A counter type first declared after the reports were opened has no metric: records that reach
// its field are refused with a warning, never handed to an empty metric slot.
TEST(AggrTelemPkgCDbg, CounterTypeDeclaredAfterTheReportsIsRefused) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addEndpoint(harness, 2, c_socGuid);
    pwr::MsgMetadata& first =
        addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG", {{1, "31:0", "PKG-WAKE-CAUSE-USB"}});
    pwr::MsgMetadata& late =
        addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG", {{2, "31:0", "PKG-BLOCK-CAUSE-GT"}});
    AggrTelemPkgCDbg plugin;
    plugin.setId(harness.pluginId());
    EXPECT_EQ(plugin.processMetadata(harness.system(), &first), 0);
    EXPECT_EQ(plugin.initReports(nullptr, harness.system()), 0);
    EXPECT_EQ(plugin.processMetadata(harness.system(), &late), 0);
    EXPECT_EQ(plugin.instance(c_cpuPkgcDbg)->metric(0), nullptr);  // block cause: declared too late
    const auto process = [&](uint64_t tsc, std::initializer_list<uint64_t> values) {
        const std::vector<uint8_t> payload = ReplayHarness::u64s(values);
        std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + payload.size());
        const hx_driver_msg header{tsc, 0, static_cast<uint8_t>(harness.pluginId()), c_cpuPkgcDbg, 0,
                                   static_cast<uint16_t>(payload.size())};
        std::memcpy(bytes.data(), &header, sizeof(header));
        std::memcpy(bytes.data() + sizeof(header), payload.data(), payload.size());
        return plugin.process(harness.system(), reinterpret_cast<const hx_driver_msg*>(bytes.data()));
    };
    EXPECT_EQ(process(1000, {5, 1}), 0);
    EXPECT_EQ(process(2000, {9, 2}), 1);
    const std::string log = harness.takeLog();
    EXPECT_NE(log.find("WARNING: cpu-pkgc-dbg: no metric for the counter type of PKG-BLOCK-CAUSE-GT\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING: pkgc dbg aggregator telemetry plugin failed to initialize descriptors\n"),
              std::string::npos);
}

// Message metadata read again after the first samples adds a counter on a second endpoint: the first
// record of the longer list is a new baseline (no point at it), the next one is reported.
TEST(AggrTelemPkgCDbg, MetadataThatGrowsTheCounterListStartsANewBaseline) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addEndpoint(harness, 2, c_socGuid);
    addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG", {{1, "31:0", "PKG-WAKE-CAUSE-USB"}});
    AggrTelemPkgCDbg plugin;
    harness.openDirect(plugin);
    harness.addCounters(1000, 0, c_cpuPkgcDbg, 0, {5});
    harness.addCounters(2000, 0, c_cpuPkgcDbg, 0, {9});
    harness.deliverRecords(plugin);
    const pwr::MsgMetadata& later =
        addTelemMessage(harness, c_cpuPkgcDbg, "PMT-CPU-PKGC-DBG", {{2, "31:0", "PKG-WAKE-CAUSE-GT"}});
    ASSERT_EQ(plugin.processMetadata(harness.system(), &later), 0) << harness.takeLog();
    harness.addCounters(3000, 0, c_cpuPkgcDbg, 0, {20, 100});
    harness.addCounters(4000, 0, c_cpuPkgcDbg, 0, {23, 107});
    harness.deliverRecords(plugin);
    harness.closeDirect(plugin);
    const std::vector<std::string> points =
        linesWith(harness.writer(), "point CPU Package C-State Debug (Package Wake Cause) @");
    ASSERT_EQ(points.size(), 2u) << harness.takeLog();
    EXPECT_EQ(points[0].substr(points[0].find('@')), "@2000: /USB=4(1000)");
    EXPECT_EQ(points[1].substr(points[1].find('@'), 19), "@4000: /USB=3(2000)");
}

}  // namespace
