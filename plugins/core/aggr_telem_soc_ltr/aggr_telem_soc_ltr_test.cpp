// The SoC latency-tolerance plug-in through the engine's order: latency texts,
// per-field minimum and maximum, thresholds captured at set-up through the
// reader seam and stored with the collection, the line-up of payloads, and
// endpoints of no known device.
#include <gtest/gtest.h>

#include "aggr_telem/aggr_telem_test_support.h"
#include "aggr_telem_soc_ltr/aggr_telem_soc_ltr.h"
#include "environment/plugin_environment.h"
#include "system/keyvalue_metadata.h"
#include "testing/metric_plugin_harness.h"

namespace {

using hxtest::MetricPluginHarness;
using hxtest::TelemCounter;

constexpr uint32_t c_socGuid = 0x03072005;
constexpr uint32_t c_dieGuid = 0x130671b2;
constexpr int c_socLtr = 0;
constexpr int c_cdieLtr = 2;

// Installs a threshold reader for the test's lifetime: word 0x1234 on endpoint 4, bits 7:0.
struct FakeThresholds {
    // The lambda captures this, so the object must stay where it was built, and the destructor has
    // to restore the default reader before that address goes stale.
    FakeThresholds() {
        AggrTelemSocLtrInstance::setThresholdReader(
            [this](const std::string& platform, const std::string& counter, LtrThresholdReading& out) {
                reads.push_back(platform + ":" + counter);
                if (counter == "MISSING") return 1;
                out.words = {{4, 0x1234}};
                out.bitRange = "7:0";
                return 0;
            });
    }
    ~FakeThresholds() { AggrTelemSocLtrInstance::setThresholdReader(nullptr); }
    std::vector<std::string> reads;
};

// A row belongs to the nearest table line above it, so inside turns on at an exact title match and
// off at the next different table. A title that never appears gives an empty list.
std::vector<std::string> tableRows(const hxtest::TableDumpWriter& writer, const std::string& title) {
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& line : writer.tableLines) {
        if (line.compare(0, 7, "table: ") == 0) inside = line == "table: " + title;
        if (inside && line.compare(0, 5, "row: ") == 0) out.push_back(line.substr(5));
    }
    return out;
}

struct LtrRun {
    MetricPluginHarness harness;
    AggrTelemSocLtr plugin;

    // Set-up runs inside this constructor, so a FakeThresholds must exist before the LtrRun for
    // its reader to be used. Both endpoints get the same guid; the counters decide which endpoint
    // each payload word belongs to.
    LtrRun(const std::string& feature, int metricId, uint32_t guid, const std::vector<TelemCounter>& counters,
           MetricPlugin::KeyValues settings = {}) {
        EXPECT_EQ(harness.initializeCollection(plugin, feature, settings, "MARTELEM"), 0);
        hxtest::addEndpoint(harness, 4, guid);
        hxtest::addEndpoint(harness, 9, guid);
        hxtest::addTelemMessage(harness, metricId, "PMT-LTR", counters);
    }
};

// Snoop: 5, 0, 3, 0xFFFE; Half (scale 0.5): 3 -> 1, 0xFFFF -> 32767, 0, 1 -> 0 (values 0 and 0xFFFF are No LTR).
TEST(AggrTelemSocLtr, LatencyTextsAndMinMax) {
    LtrRun run("soc-ltr", c_socLtr, c_socGuid, {{4, "15:0", "Snoop"}, {4, "31:16", "Half", {{"SCALE-FACTOR", "0.5"}}}});
    const uint64_t samples[][2] = {{5, 3}, {0, 0xFFFF}, {3, 0}, {0xFFFE, 1}};
    uint64_t tsc = 1000;
    // Each counter group gets one word, and Half lies in bits 31:16, hence the shift. The TSC is
    // raised before use, which puts the four samples at 2000 to 5000.
    for (const auto& s : samples) run.harness.addCounters(tsc += 1000, 0, c_socLtr, 0, {s[0], s[1] << 16});
    run.harness.run(run.plugin);
    EXPECT_EQ(hxtest::linesWith(run.harness.writer(), "point SOC LTR Values @2000").at(0),
              "point SOC LTR Values @2000: Snoop=5000(1000) Half=1000(1000)");
    // 0xFFFF scaled by 0.5 is cut to 32767 before the "No LTR" test, so it prints as a latency of
    // 32767000 ns.
    EXPECT_EQ(hxtest::linesWith(run.harness.writer(), "point SOC LTR Values @3000").at(0),
              "point SOC LTR Values @3000: Snoop=No LTR(1000) Half=32767000(1000)");
    // Both fields have a sample without latency, which takes over the maximum but not the minimum.
    // The smallest real values are 1 for Half and 3 for Snoop.
    EXPECT_EQ(tableRows(run.harness.writer(), "SOC LTR Values Summary - Sampled: Min/Max"),
              (std::vector<std::string>{"Half | 1000 | No LTR", "Snoop | 3000 | No LTR"}))
        << run.harness.writer().tables();
    EXPECT_FALSE(tableRows(run.harness.writer(), "SOC LTR Values Summary - Sampled: Histogram").empty());
}

TEST(AggrTelemSocLtr, ThresholdsCapturedAtSetUpTravelWithTheCollection) {
    FakeThresholds fake;
    LtrRun run("soc-ltr", c_socLtr, c_socGuid, {{4, "15:0", "Snoop"}},
               {{"SOC_X_LTR-THRESHOLD", "THR_COUNTER"}, {"SOC_LTR-THRESHOLD", "THR_COUNTER"},
                {"SOC_Y_LTR-THRESHOLD", "MISSING"}});
    // The key with two parts is refused before the reader is called and leaves no entry, while
    // MISSING is asked for and then fails. Neither stops set-up, which LtrRun expects to return 0.
    EXPECT_EQ(fake.reads, (std::vector<std::string>{"MARTELEM:THR_COUNTER", "MARTELEM:MISSING"}));
    ASSERT_EQ(run.harness.capturedMetricRecords().size(), 1u);
    EXPECT_EQ(run.harness.capturedMetricRecords()[0]->getValues(),
              (pwr::KeyValueList{{"X_THRESHOLD-BITMASK", "7:0"}, {"X-EP4_THRESHOLD-VALUE", "4660"}}));
    run.harness.addCounters(2000, 0, c_socLtr, 0, {7});
    run.harness.run(run.plugin);
    // The record holds the whole word 4660 (0x1234); its bits 7:0 are 0x34, which is 52. The
    // sample added above is needed because thresholds are printed only once a value was recorded.
    EXPECT_EQ(tableRows(run.harness.writer(), "SOC LTR Thresholds"), (std::vector<std::string>{"PX | 52"}));
}

// A name with a "p" shows its first two parts between the "p"s joined by a dot; a name
// with fewer than two such parts shows as it is.
TEST(AggrTelemSocLtr, ComputeDieThresholdStates) {
    MetricPluginHarness harness;
    AggrTelemSocLtr plugin;
    hxtest::addEndpoint(harness, 4, c_dieGuid);
    // The record is supplied by hand, without set-up. C7 lists its value before its mask, which
    // works because masks are applied after the whole record is read. Bits 15:8 of 0x1234 are
    // 0x12, printed as 18.
    harness.addMetricRecord(c_cdieLtr, {{"C6p1_THRESHOLD-BITMASK", "15:8"},
                                        {"C6p1-EP4_THRESHOLD-VALUE", "0x1234"},
                                        {"C7-EP4_THRESHOLD-VALUE", "3"},
                                        {"C7_THRESHOLD-BITMASK", "1:0"},
                                        {"C8p1p2_THRESHOLD-BITMASK", "7:0"},
                                        {"C8p1p2-EP4_THRESHOLD-VALUE", "5"},
                                        {"C9pp1_THRESHOLD-BITMASK", "7:0"},
                                        {"C9pp1-EP4_THRESHOLD-VALUE", "6"},
                                        {"p9_THRESHOLD-BITMASK", "7:0"},
                                        {"p9-EP4_THRESHOLD-VALUE", "7"}});
    hxtest::addTelemMessage(harness, c_cdieLtr, "PMT-CDIE-LTR", {{4, "15:0", "Snoop"}});
    harness.addCounters(2000, 0, c_cdieLtr, 0, {1});
    harness.run(plugin);
    // All thresholds name endpoint 4, so each row is CDIE-0. The tokenizer yields no empty parts,
    // so "C9pp1" still gives C9 and 1, while "p9" has a single part and stays whole.
    EXPECT_EQ(tableRows(harness.writer(), "Compute Die (CDie) C-State LTR Thresholds"),
              (std::vector<std::string>{"CDIE-0/C6.1 | 18", "CDIE-0/C7 | 3", "CDIE-0/C8.1 | 5", "CDIE-0/C9.1 | 6",
                                        "CDIE-0/p9 | 7"}));
}

// Calls processMetadata directly to check its result. The first record has a value for X but no
// mask; the second has a mask whose upper bit, 70, lies outside a 64-bit word.
TEST(AggrTelemSocLtr, ValueWithoutItsMaskIsRefused) {
    MetricPluginHarness harness;
    harness.environment().debugLevel = 2;
    AggrTelemSocLtr plugin;
    pwr::MetricMetadata record(harness.pluginId(), c_socLtr);
    record.addValue("X-EP4_THRESHOLD-VALUE", "7");
    EXPECT_EQ(plugin.processMetadata(harness.system(), &record), 1);
    EXPECT_NE(harness.takeLog().find("WARNING: Invalid threshold for X"), std::string::npos);
    pwr::MetricMetadata bad(harness.pluginId(), c_socLtr);
    bad.addValue("X_THRESHOLD-BITMASK", "70:3");
    EXPECT_EQ(plugin.processMetadata(harness.system(), &bad), 1);
    EXPECT_NE(harness.takeLog().find("WARNING: Couldn't retrieve a mask for state X"), std::string::npos);
}

// Two counter groups: 17 bytes are two words, 15 bytes are refused; no value at all leaves the note.
TEST(AggrTelemSocLtr, PayloadLineUpAndTheNote) {
    LtrRun run("soc-ltr", c_socLtr, c_socGuid, {{4, "15:0", "A"}, {9, "15:0", "B"}});
    std::vector<uint8_t> seventeen(17, 0);
    // Bytes 0 and 8 are the lowest bytes of the two words, so A reads 2 and B reads 3. The
    // seventeenth byte belongs to no whole word and is ignored.
    seventeen[0] = 2;
    seventeen[8] = 3;
    run.harness.addRecord(2000, 0, c_socLtr, 0, seventeen);
    // 15 bytes hold one whole word for two counter groups, so this sample leaves no point at 3000.
    run.harness.addRecord(3000, 0, c_socLtr, 0, std::vector<uint8_t>(15, 1));
    run.harness.run(run.plugin);
    EXPECT_EQ(hxtest::linesWith(run.harness.writer(), "point SOC LTR Values @"),
              (std::vector<std::string>{"point SOC LTR Values @2000: A=2000(1000) B=3000(1000)"}));

    // Metadata without a single sample: nothing sets m_producedData, so finalizeReports gives the
    // note instead of tables.
    LtrRun empty("soc-ltr", c_socLtr, c_socGuid, {{4, "15:0", "A"}});
    empty.harness.run(empty.plugin);
    EXPECT_NE(empty.harness.takeLog().find("NOTE: 'soc-ltr' did not have enough valid samples to produce a table!"),
              std::string::npos);
}

// Only the fields of the endpoint reset at the sample's TSC are skipped.
TEST(AggrTelemSocLtr, DeviceResetSkipsTheResetEndpointOnly) {
    LtrRun run("soc-ltr", c_socLtr, c_socGuid, {{4, "15:0", "A"}, {9, "15:0", "B"}});
    run.harness.addCounters(2000, 0, c_socLtr, 0, {2, 3});
    // The reset is tied to TSC 2000 and endpoint 4. B sits on endpoint 9 in the same payload and
    // keeps its 3, shown as 3000.
    run.harness.environment().pmtDeviceResets[2000] = {4};
    run.harness.run(run.plugin);
    EXPECT_EQ(hxtest::linesWith(run.harness.writer(), "point SOC LTR Values @"),
              (std::vector<std::string>{"point SOC LTR Values @2000: B=3000(1000)"}));
}

class LtrEndpoints : public ::testing::TestWithParam<hxtest::EndpointCase> {};

// A on SoC endpoint 4 reads 2 then 4 (microseconds), B on endpoint 9 reads 3 then 5: an endpoint of
// no known device is told once and left out, every value of the other is reported, wherever the
// unknown one stands in the payload.
TEST_P(LtrEndpoints, AnEndpointOfNoKnownDeviceIsLeftOutAndTheRestReported) {
    const hxtest::EndpointCase& c = GetParam();
    LtrRun run("soc-ltr", c_socLtr, c_socGuid, hxtest::inPayloadOrder(c, {4, "15:0", "A"}, {9, "15:0", "B"}));
    // LtrRun gave both endpoints the SoC guid; adding endpoint 9 again puts the case's guid on it
    // before the plug-in runs.
    hxtest::addEndpoint(run.harness, 9, c.guidOfB);
    hxtest::addEndpointSample(run.harness, 2000, c_socLtr, c, 2, 3);
    hxtest::addEndpointSample(run.harness, 3000, c_socLtr, c, 4, 5);
    run.harness.run(run.plugin);
    const std::string log = run.harness.takeLog();
    EXPECT_EQ(hxtest::pointValues(run.harness.writer(), "SOC LTR Values"), c.expected) << log;
    hxtest::expectLeftOutTold(run.harness, log, "soc-ltr", 9, c.guidOfB, "values", c.told);
}

// Putting the unknown endpoint first shows that skipping it does not shift the next word's counter
// or endpoint. With two samples, the first meets the refusal and the second the skip through
// m_leftOut.
INSTANTIATE_TEST_SUITE_P(
    Devices, LtrEndpoints,
    ::testing::Values(
        hxtest::EndpointCase{"both_known", false, c_socGuid, {"A=2000(1000) B=3000(1000)", "A=4000(1000) B=5000(1000)"},
                             false},
        hxtest::EndpointCase{"unknown_after_known", false, hxtest::c_unplacedGuid, {"A=2000(1000)", "A=4000(1000)"},
                             true},
        hxtest::EndpointCase{"unknown_before_known", true, hxtest::c_unplacedGuid, {"A=2000(1000)", "A=4000(1000)"},
                             true}),
    hxtest::endpointCaseName);

}  // namespace
