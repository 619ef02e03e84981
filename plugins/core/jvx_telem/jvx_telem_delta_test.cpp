// The device delta plug-in driven through the engine's order: energy deltas
// that wrap with the counter's width, traffic counters that step backwards,
// scaling, engine resets and device resets of single endpoints, endpoints of
// another kind of device, payloads that do not line up, refused samples that
// must not be counted twice, and the once-per-process wrap notice.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aggr_telem/aggr_telem_test_support.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "environment/plugin_environment.h"
#include "jvx_telem/jvx_telem_delta.h"
#include "messages/metric.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "testing/metric_plugin_harness.h"
#include "log_expectation.h"

namespace {

using hxtest::MetricPluginHarness;
using hxtest::TelemCounter;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;
using hxtest::linesWith;

constexpr uint32_t c_cardGuid = 0x41fe79a4;  // endpoint reporting for a whole data-centre GPU
constexpr uint32_t c_tileGuid = 0xb15a0edc;  // endpoint reporting for one tile
constexpr uint32_t c_socGuid = 0x03072005;   // not a data-centre GPU endpoint
// The card-level expectations below spell this address as JVX_3:2:0, so a new value here means new
// expected lines there.
constexpr uint16_t c_pci = 0x0203;           // bus 3, device 2, function 0
// These ids go into a sample's metricId byte and pick the instance in plugin.instance(), so they
// have to match the plug-in's feature table.
constexpr int c_cardPwr = 0;
constexpr int c_hbmBw = 5;
constexpr int c_crossTileHops = 6;

// The key has to match the one in the message metadata, and the title has to be the metric's own,
// because points() finds the written lines by it.
struct Feature {
    int metricId;
    const char* name;
    const char* key;
    const char* title;
};
const Feature c_card{c_cardPwr, "dgfx-card-pwr", "PMT-DGFX-CARD-PWR", "Discrete Graphics Card Power"};
const Feature c_hbm{c_hbmBw, "dgfx-hbm-bw", "PMT-DGFX-HBM-BW", "Discrete Graphics HBM Bandwidth"};
const Feature c_hops{c_crossTileHops, "dgfx-cross-tile-hops", "PMT-DGFX-CROSS-TILE-HOPS",
                     "Discrete Graphics Cross Tile Hops"};

// The data points of a metric, e.g. "@2000: JVX_3:2:0/Energy=150.0(1000)".
std::vector<std::string> points(const hxtest::TableDumpWriter& writer, const std::string& title) {
    std::vector<std::string> out;
    for (const std::string& line : linesWith(writer, "point " + title + " ")) {
        // The 7 is the 6 characters of "point " plus the space after the title. With the 28
        // characters of "Discrete Graphics Card Power" the cut falls at 35 and leaves "@2000:
        // ...".
        out.push_back(line.substr(7 + title.size()));
    }
    return out;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A raw sample of the feature with these counter words.
std::vector<uint8_t> sample(uint64_t tsc, int metricId, const std::vector<uint64_t>& words) {
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg));
    // The header fields are set through this pointer before any payload byte is appended, because
    // push_back may move the vector's storage and leave the pointer dangling.
    auto* msg = reinterpret_cast<hx_driver_msg*>(bytes.data());
    msg->tsc = tsc;
    msg->metricId = static_cast<uint8_t>(metricId);
    // The length is in bytes, 8 per word, and has to agree with what the loop below appends. The
    // 16-bit field holds it for up to 8191 words.
    msg->payloadLength = static_cast<uint16_t>(8 * words.size());
    // Each word goes out lowest byte first, so 0x0102 becomes 02 01 followed by six zero bytes.
    for (uint64_t word : words)
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    return bytes;
}

// The result points into the vector and owns nothing. For a call such as process(system,
// asMsg(sample(...))) the temporary lives until that full expression ends, so the pointer must not
// be kept beyond it.
const hx_driver_msg* asMsg(const std::vector<uint8_t>& bytes) {
    return reinterpret_cast<const hx_driver_msg*>(bytes.data());
}

// Samples of one counter, one per 1000 ticks from the collection's start.
void addSamples(MetricPluginHarness& harness, int metricId, const std::vector<uint64_t>& values) {
    // The first value lands at 1000 and only sets the baseline, so n values give at most n - 1
    // points, the first of them at 2000.
    uint64_t tsc = 1000;
    for (uint64_t value : values) {
        harness.addRecord(tsc, 0, static_cast<uint8_t>(metricId), 0, MetricPluginHarness::u64s({value}));
        tsc += 1000;
    }
}

// One counter E on card endpoint 1: its bit range as "high:low", any further declarations as key
// and value, the raw words in sample order, and the complete list of points they must give.
struct DeltaCase {
    const char* name;
    Feature feature;
    std::string bits;
    std::vector<std::pair<std::string, std::string>> declarations;
    std::vector<uint64_t> samples;
    std::vector<std::string> expected;
};

class JvxDeltas : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(JvxDeltas, ReportTheScaledDeltaOfEachInterval) {
    const DeltaCase& c = GetParam();
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, c.feature.name), 0);
    addEndpoint(harness, 1, c_cardGuid, c_pci);
    addTelemMessage(harness, c.feature.metricId, c.feature.key, {{1, c.bits, "E", c.declarations}});
    addSamples(harness, c.feature.metricId, c.samples);
    harness.run(plugin);
    // The whole list is compared, so an extra point, such as one at the baseline sample, fails the
    // test just as a missing one does.
    EXPECT_EQ(points(harness.writer(), c.feature.title), c.expected) << harness.takeLog();
}

// Energy wraps modulo the field's width: 4294967280 is 16 below 2^32, so reaching 16 makes 32, and
// bits 47:32 go from 0xFFFF to 2, which makes 3, with the low 0xFF ignored. Scaling follows the
// delta: 800 * 0.5 / 4 = 100, and for U8.8 640 / 256 = 2.5. Traffic is cut to whole units, so 3 *
// 1.5 = 4.5 is written as 4. After traffic falls from 5000 to 1000, the 1000 is the new baseline,
// and 1500 gives 500.
INSTANTIATE_TEST_SUITE_P(
    Examples, JvxDeltas,
    ::testing::Values(
        DeltaCase{"first_sample_is_the_baseline", c_card, "63:0", {}, {100, 250, 250},
                  {"@2000: JVX_3:2:0/E=150.0(1000)", "@3000: JVX_3:2:0/E=0.0(1000)"}},
        DeltaCase{"energy_32_bit_wrap", c_card, "31:0", {}, {4294967280u, 16}, {"@2000: JVX_3:2:0/E=32.0(1000)"}},
        DeltaCase{"energy_64_bit_wrap", c_card, "63:0", {}, {UINT64_MAX - 9, 5}, {"@2000: JVX_3:2:0/E=15.0(1000)"}},
        DeltaCase{"energy_field_wraps_by_its_width", c_card, "47:32", {}, {0xFFFF00000000u, 0x0002000000FFu},
                  {"@2000: JVX_3:2:0/E=3.0(1000)"}},
        DeltaCase{"scale_and_divider", c_card, "31:0", {{"SCALE-FACTOR", "0.5"}, {"DIVIDER", "4"}}, {100, 900},
                  {"@2000: JVX_3:2:0/E=100.0(1000)"}},
        DeltaCase{"zero_scale_and_divider_count_as_one", c_card, "31:0", {{"SCALE-FACTOR", "0"}, {"DIVIDER", "0"}},
                  {10, 17}, {"@2000: JVX_3:2:0/E=7.0(1000)"}},
        DeltaCase{"fixed_point_format", c_card, "15:0", {{"DATA-FORMAT", "U8.8"}}, {256, 896},
                  {"@2000: JVX_3:2:0/E=2.5(1000)"}},
        DeltaCase{"traffic_counts_whole_bytes", c_hbm, "63:0", {{"SCALE-FACTOR", "1.5"}}, {1000, 1003},
                  {"@2000: JVX_3:2:0/E=4(1000)"}},
        DeltaCase{"traffic_backward_step_is_zero", c_hbm, "31:0", {}, {5000, 1000, 1500},
                  {"@2000: JVX_3:2:0/E=0(1000)", "@3000: JVX_3:2:0/E=500(1000)"}}),
    [](const ::testing::TestParamInfo<DeltaCase>& info) { return std::string(info.param.name); });

TEST(JvxTelemDelta, AnnouncesItsFeaturesAndNamesItsColumns) {
    JvxTelemDelta plugin;
    EXPECT_EQ(plugin.getUUID(), "6f999dc5-e64f-4e92-bc2b-dfa2e7647cb0");
    const auto& capabilities = plugin.getCapabilities();
    ASSERT_EQ(capabilities.size(), 7u);
    // The list holds base-class pointers; the cast reaches the metric-specific calls and gives
    // null if the entry is of another type. Index 6 is also this feature's metric id.
    const auto* hops = dynamic_cast<const pwr::MetricPluginCapability*>(capabilities[6]);
    ASSERT_NE(hops, nullptr);
    EXPECT_EQ(hops->getName(), "dgfx-cross-tile-hops");
    EXPECT_EQ(hops->groupNames(), (std::set<std::string>{"dgfx", "dgfx-bw"}));

    // One energy and one traffic feature are enough here, because the checks that differ depend on
    // the instance's kind. Each round gets its own harness and plug-in, so the single captured
    // record belongs to that round.
    for (const Feature& feature : {c_card, c_hbm}) {
        MetricPluginHarness harness;
        JvxTelemDelta each;
        // The option asks for "Card", yet the entity group checked below is expected to be
        // "Device".
        ASSERT_EQ(harness.initializeCollection(each, feature.name, {{"ENTITY-GROUP", "Card"}}), 0);
        ASSERT_EQ(harness.capturedMetricRecords().size(), 1u);
        addEndpoint(harness, 1, c_cardGuid, c_pci);
        addTelemMessage(harness, feature.metricId, feature.key, {{1, "31:0", "E"}});
        // No sample is added: the metric and its columns have to exist after a run without any
        // data.
        harness.run(each);
        // The instance owns the metric, so this pointer is good only while the plug-in of this
        // round lives.
        const pwr::Metric* metric = each.instance(static_cast<uint32_t>(feature.metricId))->metric();
        ASSERT_NE(metric, nullptr);
        const bool energy = feature.metricId == c_cardPwr;
        EXPECT_EQ(metric->getQuantity(), energy ? pwr::Quantity::energy() : pwr::Quantity::data());
        EXPECT_EQ(metric->getDescriptorGroupInfo()->getName(), energy ? "Component" : "Event");
        EXPECT_EQ(metric->getEntityGroupInfo()->getName(), "Device");
        EXPECT_EQ(metric->getMetricContainerTag(), "PMT-DELTA");
        EXPECT_EQ(metric->getFeatureSwitchTag(), feature.key);
    }
    MetricPluginHarness harness;
    // An unknown feature name is refused with 1 and not ignored.
    EXPECT_EQ(harness.initializeCollection(plugin, "no-such-feature"), 1);
}

struct ResetCase {
    const char* name;
    uint32_t state;  // recorded reset kind: 1 gives reason 0, 4 reason 1, 2 an invalid reason
    std::vector<std::string> expected;
};

class JvxResets : public ::testing::TestWithParam<ResetCase> {};

// Samples 10 @1000, 20 @2000, 500 @3000 (reset), 530 @3600, 540 @4000.
TEST_P(JvxResets, RebaseOrDropTheSampleAtTheReset) {
    const ResetCase& c = GetParam();
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "dgfx-card-pwr"), 0);
    addEndpoint(harness, 1, c_cardGuid, c_pci);
    addTelemMessage(harness, c_cardPwr, "PMT-DGFX-CARD-PWR", {{1, "31:0", "E"}});
    // The value jumps by 480 at the reset and by 30 right after it, so the delta reported at 3600
    // tells which sample served as its baseline.
    for (const auto& [tsc, value] : std::vector<std::pair<uint64_t, uint64_t>>{
             {1000, 10}, {2000, 20}, {3000, 500}, {3600, 530}, {4000, 540}}) {
        harness.addCounters(tsc, 0, c_cardPwr, 0, {value});
    }
    // The reset carries the same time stamp as the third sample, so it is that sample which must
    // give no point.
    harness.addReset(c_cardPwr, 0, 3000, c.state);
    harness.run(plugin);
    EXPECT_EQ(points(harness.writer(), "Discrete Graphics Card Power"), c.expected);
    // The comparison works both ways: the warning must appear for the invalid reason and must be
    // absent for the two valid ones.
    EXPECT_EQ(harness.takeLog().find("WARNING: Invalid reset reason given.") != std::string::npos, c.state == 2);
}

// For both valid reasons the delta at 3600 is 530 - 500 = 30; they differ in its duration, 600
// from the reset or 1600 from the point at 2000. With the invalid reason 20 stays the baseline, so
// 530 - 20 = 510 over 1600.
INSTANTIATE_TEST_SUITE_P(
    Reasons, JvxResets,
    ::testing::Values(
        // Reason 0: no output at the reset, the next interval runs from it.
        ResetCase{"reason_0", 1, {"@2000: JVX_3:2:0/E=10.0(1000)", "@3600: JVX_3:2:0/E=30.0(600)",
                                  "@4000: JVX_3:2:0/E=10.0(400)"}},
        // Reason 1: no output, new baseline; the next duration is the metric's time since its last point.
        ResetCase{"reason_1", 4, {"@2000: JVX_3:2:0/E=10.0(1000)", "@3600: JVX_3:2:0/E=30.0(1600)",
                                  "@4000: JVX_3:2:0/E=10.0(400)"}},
        // A reason the plug-in refuses: the engine drops the sample, the next delta spans it.
        ResetCase{"invalid_reason_drops_the_sample", 2,
                  {"@2000: JVX_3:2:0/E=10.0(1000)", "@3600: JVX_3:2:0/E=510.0(1600)",
                   "@4000: JVX_3:2:0/E=10.0(400)"}}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

struct DeviceResetCase {
    const char* name;
    // The sample at this time is skipped for endpoint 5 and the one after it becomes its baseline,
    // so its deltas return two samples later. With 3000 the baseline is 160 at 4000, and 5000
    // gives 250 - 160 = 90.
    uint64_t resetTsc;
    // Tile numbers follow the order in which elements are made, not the endpoint ids. When the
    // reset comes at 2000, endpoint 6 reports first and becomes Tile_0, and endpoint 5 becomes
    // Tile_1 at 4000 with 160 - 90 = 70.
    std::vector<std::string> expected;
};

class JvxDeviceResets : public ::testing::TestWithParam<DeviceResetCase> {};

// Two tiles of one device (endpoints 5 and 6); endpoint 5 is reset at one sample.
TEST_P(JvxDeviceResets, SkipThenRebaseTheResetEndpointOnly) {
    const DeviceResetCase& c = GetParam();
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "dgfx-card-pwr"), 0);
    addEndpoint(harness, 5, c_tileGuid, c_pci);
    addEndpoint(harness, 6, c_tileGuid, c_pci);
    addTelemMessage(harness, c_cardPwr, "PMT-DGFX-CARD-PWR", {{5, "31:0", "E"}, {6, "31:0", "E"}});
    uint64_t tsc = 1000;
    // Endpoint 5 grows quadratically, with deltas of 30, 50, 70 and 90, so a delta taken from the
    // wrong baseline shows up as a wrong number. Endpoint 6 grows by a steady 100 and must not be
    // disturbed.
    for (uint64_t n = 1; n <= 5; ++n, tsc += 1000) harness.addCounters(tsc, 0, c_cardPwr, 0, {n * n * 10, n * 100});
    // Resets are looked up by time stamp, so the key has to equal a sample's time; the value lists
    // the endpoints concerned.
    harness.environment().pmtDeviceResets[c.resetTsc] = {5};
    harness.run(plugin);
    EXPECT_EQ(points(harness.writer(), "Discrete Graphics Card Power"), c.expected);
    const std::string log = harness.takeLog();
    // One warning for the skipped sample; the following sample, which only re-baselines endpoint
    // 5, adds none.
    EXPECT_EQ(count(log, "WARNING: dgfx-card-pwr sample skipped as device is in too deep of a sleep state to read "
                         "sample.\n"),
              1u)
        << log;
}

// Endpoint 5 reads 10, 40, 90, 160, 250; endpoint 6 reads 100, 200, ... 500.
INSTANTIATE_TEST_SUITE_P(
    Examples, JvxDeviceResets,
    ::testing::Values(
        // Reset at 3000: skipped there, re-baselined at 4000, at 5000 the interval since 4000.
        DeviceResetCase{"after_elements_were_made", 3000,
                        {"@2000: Tile_0/E=30.0(1000) Tile_1/E=100.0(1000)", "@3000: Tile_1/E=100.0(1000)",
                         "@4000: Tile_1/E=100.0(1000)", "@5000: Tile_0/E=90.0(1000) Tile_1/E=100.0(1000)"}},
        // Reset at the first delta: endpoint 5 has no element yet and gets its tile only when it reports.
        DeviceResetCase{"before_any_element_was_made", 2000,
                        {"@2000: Tile_0/E=100.0(1000)", "@3000: Tile_0/E=100.0(1000)",
                         "@4000: Tile_1/E=70.0(1000) Tile_0/E=100.0(1000)",
                         "@5000: Tile_1/E=90.0(1000) Tile_0/E=100.0(1000)"}}),
    [](const ::testing::TestParamInfo<DeviceResetCase>& info) { return std::string(info.param.name); });

TEST(JvxTelemDelta, PayloadsMustCarryOneWordPerCounter) {
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "dgfx-card-pwr"), 0);
    addEndpoint(harness, 1, c_cardGuid, c_pci);
    addTelemMessage(harness, c_cardPwr, "PMT-DGFX-CARD-PWR", {{1, "31:0", "E"}});
    // 12 bytes: one word and four trailing bytes that are ignored.
    std::vector<uint8_t> first = MetricPluginHarness::u64s({10});
    first.insert(first.end(), {0xAA, 0xBB, 0xCC, 0xDD});
    harness.addRecord(1000, 0, c_cardPwr, 0, first);
    // The baseline is the 10 of the 12-byte record, so this gives 25 - 10 = 15, the only point of
    // the run.
    harness.addRecord(2000, 0, c_cardPwr, 0, MetricPluginHarness::u64s({25}));
    harness.addRecord(3000, 0, c_cardPwr, 0, MetricPluginHarness::u64s({30, 40}));  // two words for one counter
    // Four bytes hold no whole word, so the count is 0 where 1 is expected.
    harness.addRecord(4000, 0, c_cardPwr, 0, MetricPluginHarness::u32s({1}));       // less than a word
    harness.run(plugin);
    EXPECT_EQ(points(harness.writer(), "Discrete Graphics Card Power"),
              std::vector<std::string>{"@2000: JVX_3:2:0/E=15.0(1000)"});
    // The two warnings belong to the records at 3000 and 4000; the trailing bytes of the first
    // record cause none.
    EXPECT_EQ(count(harness.takeLog(), "WARNING: Number of counters in payload does not line up with the number of "
                                       "expected counters!\n"),
              2u);
}

// A message that processMetadata must refuse, sent to an instance that already holds a usable
// counter list. The case also says whether that earlier list survives.
struct MetadataCase {
    const char* name;
    int metricId;
    std::vector<TelemCounter> counters;
    const char* warning;
    bool dropsCounters;  // the samples of the earlier, usable message are refused afterwards
};

class JvxMetadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(JvxMetadata, RefusesUnusableMessages) {
    const MetadataCase& c = GetParam();
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "dgfx-card-pwr"), 0);
    addEndpoint(harness, 1, c_cardGuid, c_pci);
    // The earlier list is as long as the refused one, so the samples sent at the end fit it. If
    // they are refused, the earlier list is gone.
    const std::vector<TelemCounter> usable(c.counters.size(), TelemCounter{1, "31:0", "E"});
    JvxTelemDeltaInstance* instance = plugin.instance(c_cardPwr);
    const pwr::SystemMetadata& system = harness.system();
    // The instance is driven by hand in the order it needs: metadata first, then initReports, then
    // samples.
    ASSERT_EQ(instance->processMetadata(system, &addTelemMessage(harness, c_cardPwr, "PMT-DGFX-CARD-PWR", usable)), 0);
    ASSERT_EQ(instance->initReports(nullptr, system), 0);
    // Empties the log, so that the warning looked for below can only come from the refused
    // message.
    harness.takeLog();
    EXPECT_EQ(instance->processMetadata(system, &addTelemMessage(harness, c.metricId, "PMT-DGFX-CARD-PWR", c.counters)),
              1);
    EXPECT_TRUE(hxtest::logShows(harness.takeLog(), c.warning));
    const std::vector<uint64_t> words(c.counters.size(), 7);
    // If the earlier counters survive, the first sample is the baseline and the second a delta of
    // 0, and both are accepted. If they were dropped, both must return 1.
    for (uint64_t tsc : {5000, 6000}) {
        EXPECT_EQ(instance->process(system, asMsg(sample(tsc, c_cardPwr, words))), c.dropsCounters ? 1 : 0);
    }
}

// In the first three cases the faulty counter stands second, after a usable one, and still the
// whole list is dropped. Bit 64 lies outside a 64-bit word, and endpoint 9 is never registered.
// The last case sends a message for metric 5 to the instance of metric 0, which leaves that
// instance's counters alone.
INSTANTIATE_TEST_SUITE_P(
    Examples, JvxMetadata,
    ::testing::Values(
        MetadataCase{"no_descriptor", c_cardPwr, {{1, "31:0", "E"}, {1, "31:0", ""}},
                     "WARNING: COUNTER1 declares no DESCRIPTOR\n", true},
        MetadataCase{"bad_bit_range", c_cardPwr, {{1, "31:0", "E"}, {1, "64:0", "F"}}, "has no usable bit range", true},
        MetadataCase{"unknown_endpoint", c_cardPwr, {{1, "31:0", "E"}, {9, "31:0", "F"}},
                     "WARNING: Unable to retrieve endpoint information for counters\n", true},
        MetadataCase{"other_metric_id", c_hbmBw, {{1, "31:0", "E"}}, "WARNING: Invalid message metadata ", false}),
    [](const ::testing::TestParamInfo<MetadataCase>& info) { return std::string(info.param.name); });

class DeltaEndpoints : public ::testing::TestWithParam<hxtest::EndpointCase> {};

// E on card endpoint 1 reads 10, 20, 35, F on endpoint 2 reads 1, 2, 4: an endpoint whose GUID is no
// GPU layout is told once and left out, every delta of the other is reported, wherever the unknown
// one stands in the payload.
TEST_P(DeltaEndpoints, AnEndpointOfNoKnownDeviceIsLeftOutAndTheRestReported) {
    const hxtest::EndpointCase& c = GetParam();
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "dgfx-card-pwr"), 0);
    addEndpoint(harness, 1, c_cardGuid, c_pci);
    // Both endpoints share one address, so when both are known their values appear under the same
    // element and differ only in the descriptor, E or F.
    addEndpoint(harness, 2, c.guidOfB, c_pci);
    // The declarations and the samples below take their order from the same case, which keeps each
    // payload word matched to its counter.
    addTelemMessage(harness, c_cardPwr, "PMT-DGFX-CARD-PWR",
                    hxtest::inPayloadOrder(c, {1, "31:0", "E"}, {2, "31:0", "F"}));
    hxtest::addEndpointSample(harness, 1000, c_cardPwr, c, 10, 1);
    hxtest::addEndpointSample(harness, 2000, c_cardPwr, c, 20, 2);
    hxtest::addEndpointSample(harness, 3000, c_cardPwr, c, 35, 4);
    harness.run(plugin);
    // The log is taken once into a variable, because both the failure text and the check of the
    // notice need it.
    const std::string log = harness.takeLog();
    EXPECT_EQ(points(harness.writer(), "Discrete Graphics Card Power"), c.expected) << log;
    hxtest::expectLeftOutTold(harness, log, "dgfx-card-pwr", 2, c.guidOfB, "values", c.told);
}

// The first flag puts F ahead of E in the payload, the last one says whether the notice is
// expected. A left-out endpoint still occupies its word: if that were not stepped over in
// "unknown_before_known", E would read 1, 2, 4 and report 1 and 2 instead of 10 and 15.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeltaEndpoints,
    ::testing::Values(
        hxtest::EndpointCase{"both_known", false, c_cardGuid,
                             {"@2000: JVX_3:2:0/E=10.0(1000) JVX_3:2:0/F=1.0(1000)",
                              "@3000: JVX_3:2:0/E=15.0(1000) JVX_3:2:0/F=2.0(1000)"},
                             false},
        hxtest::EndpointCase{"unknown_after_known", false, c_socGuid,
                             {"@2000: JVX_3:2:0/E=10.0(1000)", "@3000: JVX_3:2:0/E=15.0(1000)"}, true},
        hxtest::EndpointCase{"unknown_before_known", true, c_socGuid,
                             {"@2000: JVX_3:2:0/E=10.0(1000)", "@3000: JVX_3:2:0/E=15.0(1000)"}, true}),
    hxtest::endpointCaseName);

// Two counters of one endpoint share a descriptor: the metric takes one value per
// element and sample, and the sample still becomes the baseline of both counters.
TEST(JvxTelemDelta, ARefusedValueDoesNotMakeTheNextSampleCountAgain) {
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "dgfx-card-pwr"), 0);
    addEndpoint(harness, 1, c_cardGuid, c_pci);
    addTelemMessage(harness, c_cardPwr, "PMT-DGFX-CARD-PWR", {{1, "31:0", "E"}, {1, "31:0", "E"}});
    harness.addCounters(1000, 0, c_cardPwr, 0, {10, 100});
    harness.addCounters(2000, 0, c_cardPwr, 0, {20, 200});
    // Had the refusal at 2000 kept the old baseline, this sample would report 35 - 10 = 25,
    // counting the first interval again. The expected 15 is 35 - 20.
    harness.addCounters(3000, 0, c_cardPwr, 0, {35, 300});
    harness.run(plugin);
    EXPECT_EQ(points(harness.writer(), "Discrete Graphics Card Power"),
              (std::vector<std::string>{"@2000: JVX_3:2:0/E=10.0(1000)", "@3000: JVX_3:2:0/E=15.0(1000)"}));
    // One refusal at 2000 and one at 3000, both for the second counter. The text stops before the
    // time stamp, so it matches both.
    EXPECT_EQ(count(harness.takeLog(), "WARNING: plugin couldn't set data for Summary Container at TSC "), 2u);
}

// The counter list read again within a collection with one counter more: the
// counters start afresh and the new descriptor gets its element.
TEST(JvxTelemDelta, ACounterListThatGrowsMidCollectionStartsAfresh) {
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "dgfx-card-pwr"), 0);
    addEndpoint(harness, 1, c_cardGuid, c_pci);
    JvxTelemDeltaInstance* instance = plugin.instance(c_cardPwr);
    const pwr::SystemMetadata& system = harness.system();
    pwr::MsgMetadata& one = addTelemMessage(harness, c_cardPwr, "PMT-DGFX-CARD-PWR", {{1, "31:0", "E"}});
    ASSERT_EQ(instance->processMetadata(system, &one), 0);
    ASSERT_EQ(instance->initReports(nullptr, system), 0);
    EXPECT_EQ(instance->process(system, asMsg(sample(1000, c_cardPwr, {10}))), 0);
    EXPECT_EQ(instance->process(system, asMsg(sample(2000, c_cardPwr, {20}))), 0);
    // The longer list arrives between two samples, and initReports is not called again: the metric
    // already in use has to take the new descriptor.
    ASSERT_EQ(instance->processMetadata(system, &addTelemMessage(harness, c_cardPwr, "PMT-DGFX-CARD-PWR",
                                                                 {{1, "31:0", "E"}, {1, "31:0", "Idle"}})),
              0);
    // Under the new list this is a baseline for both counters, so there is no point at 3000, not
    // even for E, which had a value at 2000.
    EXPECT_EQ(instance->process(system, asMsg(sample(3000, c_cardPwr, {30, 7}))), 0);
    // Gives 45 - 30 = 15 and 9 - 7 = 2, both over the 1000 ticks since the new baseline.
    EXPECT_EQ(instance->process(system, asMsg(sample(4000, c_cardPwr, {45, 9}))), 0);
    EXPECT_EQ(instance->finalizeReports(), 0);
    EXPECT_EQ(points(harness.writer(), "Discrete Graphics Card Power"),
              (std::vector<std::string>{"@2000: JVX_3:2:0/E=10.0(1000)",
                                        "@4000: JVX_3:2:0/E=15.0(1000) JVX_3:2:0/Idle=2.0(1000)"}));
}

TEST(JvxTelemDelta, AFeatureWithoutADeltaEndsWithTheNote) {
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "dgfx-card-pwr"), 0);
    addEndpoint(harness, 1, c_cardGuid, c_pci);
    addTelemMessage(harness, c_cardPwr, "PMT-DGFX-CARD-PWR", {{1, "31:0", "E"}});
    // A single sample sets the baseline and leaves nothing to subtract from, so no point is
    // written.
    harness.addCounters(1000, 0, c_cardPwr, 0, {10});
    harness.run(plugin);
    const std::string note = "NOTE: 'dgfx-card-pwr' did not have enough valid samples to produce a table!";
    // The log line ends with a line break, while the queued text message checked below is the bare
    // note.
    EXPECT_NE(harness.takeLog().find(note + "\n"), std::string::npos);
    ASSERT_FALSE(harness.environment().queuedTextMessages.empty());
    EXPECT_EQ(harness.environment().queuedTextMessages.back(), note);
    // Without any delta the return value is 1; a collection that produced data returns 0.
    EXPECT_EQ(plugin.finalizeReports(), 1);
}

// Wraps of traffic counters: the first instance to finish with wraps announces its count,
// once per process, to the log and to the writers.
TEST(JvxTelemDelta, WrapsAreAnnouncedOncePerProcess) {
    // The notice is shared by the whole process, and the traffic cases above also step backwards,
    // so an earlier test may already have used it up.
    JvxTelemDeltaInstance::rearmWrapNotice();
    // Each call builds its own harness and plug-in, so what one run can pass on to the next is the
    // process-wide notice alone.
    const auto runWithWraps = [](bool rearm) {
        MetricPluginHarness harness;
        JvxTelemDelta plugin;
        if (rearm) JvxTelemDeltaInstance::rearmWrapNotice();
        for (const Feature& feature : {c_hbm, c_hops}) {
            EXPECT_EQ(harness.initializeCollection(plugin, feature.name), 0);
        }
        addEndpoint(harness, 1, c_cardGuid, c_pci);
        addTelemMessage(harness, c_hbmBw, "PMT-DGFX-HBM-BW", {{1, "31:0", "Read"}, {1, "31:0", "Write"}});
        addTelemMessage(harness, c_crossTileHops, "PMT-DGFX-CROSS-TILE-HOPS", {{1, "31:0", "Hops"}});
        harness.addCounters(1000, 0, c_hbmBw, 0, {500, 500});
        // Wraps are counted per counter and not per sample, so this one sample adds 2.
        harness.addCounters(2000, 0, c_hbmBw, 0, {100, 100});  // both step back
        harness.addCounters(1000, 0, c_crossTileHops, 0, {9});
        harness.addCounters(2000, 0, c_crossTileHops, 0, {3});
        harness.run(plugin);
        // The counts are checked in each run, including the one where the notice stays silent:
        // counting does not depend on the announcement.
        EXPECT_EQ(plugin.instance(c_hbmBw)->wrapCount(), 2u);
        EXPECT_EQ(plugin.instance(c_crossTileHops)->wrapCount(), 1u);
        return std::make_pair(linesWith(harness.writer(), "header: "), harness.takeLog());
    };
    // The number is the count of the memory bandwidth instance alone, not the 3 wraps of both
    // features together.
    const std::string text =
        "Info: Memory bandwidth counters (from PMT) appear to have reset or wrapped around 2 times.\n";
    const auto [headers, log] = runWithWraps(false);
    EXPECT_EQ(headers, std::vector<std::string>{"header: " + text});
    // Searching for the beginning of the notice, without its number, also rules out a second one
    // from the hops instance with its count of 1.
    EXPECT_EQ(count(log, "Info: Memory bandwidth counters"), 1u) << log;
    EXPECT_EQ(count(log, text), 1u) << log;

    const auto [againHeaders, againLog] = runWithWraps(false);
    EXPECT_TRUE(againHeaders.empty());
    EXPECT_EQ(count(againLog, "Info: Memory bandwidth counters"), 0u);

    const auto [rearmedHeaders, rearmedLog] = runWithWraps(true);
    EXPECT_EQ(rearmedHeaders, std::vector<std::string>{"header: " + text});
}

// A later pass (initReports again) starts from a new baseline, without the previous pass's wraps.
TEST(JvxTelemDelta, ALaterPassStartsFromANewBaseline) {
    MetricPluginHarness harness;
    JvxTelemDelta plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "dgfx-hbm-bw"), 0);
    addEndpoint(harness, 1, c_cardGuid, c_pci);
    addTelemMessage(harness, c_hbmBw, "PMT-DGFX-HBM-BW", {{1, "31:0", "Read"}});
    harness.addCounters(1000, 0, c_hbmBw, 0, {500});
    harness.addCounters(2000, 0, c_hbmBw, 0, {100});
    harness.run(plugin);
    ASSERT_EQ(plugin.instance(c_hbmBw)->wrapCount(), 1u);
    // Drops the first pass's lines, so that points() sees only what the second pass writes.
    harness.writer().lines.clear();
    // The first duration of a pass runs from here and not from the baseline sample, which is why
    // the point at 8000 shows 2000 instead of 1000.
    harness.system().startTsc = 6000;  // the later pass's collection start
    ASSERT_EQ(plugin.initReports(nullptr, harness.system()), 0);
    EXPECT_EQ(plugin.instance(c_hbmBw)->wrapCount(), 0u);
    // The first pass ended at 100. If that were still the baseline, 50 would be a backward step
    // and give a point at 7000; as a new baseline it gives none, and the next sample reports 80 -
    // 50 = 30.
    EXPECT_EQ(plugin.process(harness.system(), asMsg(sample(7000, c_hbmBw, {50}))), 0);
    EXPECT_EQ(plugin.process(harness.system(), asMsg(sample(8000, c_hbmBw, {80}))), 0);
    plugin.finalizeReports();
    EXPECT_EQ(points(harness.writer(), "Discrete Graphics HBM Bandwidth"),
              std::vector<std::string>{"@8000: JVX_3:2:0/Read=30(2000)"});
}

}  // namespace
