// The telemetry residency plug-in driven through the engine's order: crystal
// clock decoding into CALC-SCALE, per-state residencies with wraps, capping
// and the inferred state, resets, device resets, sub-entity keys, payloads read
// as whole words (here with the cumulative plug-in too) and the note of a
// feature without a valid sample.
#include <gtest/gtest.h>

#include "aggr_telem/aggr_telem_test_support.h"
#include "aggr_telem_residency/aggr_telem_residency.h"
#include "environment/plugin_environment.h"
#include "data/data_descriptor.h"
#include "messages/metric.h"
#include "system/keyvalue_metadata.h"
#include "testing/metric_plugin_harness.h"
#include "log_expectation.h"

namespace {

using hxtest::MetricPluginHarness;
using hxtest::TelemCounter;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;

constexpr uint32_t c_socGuid = 0x03072005;
constexpr int c_perfLimit = 12;  // "perf-limit-rsn", device SoC
const char* const c_title = "Performance Limit Reasons";

std::vector<std::string> points(const hxtest::TableDumpWriter& writer, const std::string& title = c_title) {
    return hxtest::pointValues(writer, title);
}

std::string calcScaleOf(const MetricPluginHarness& harness) {
    for (const pwr::MetricMetadata* record : harness.capturedMetricRecords()) {
        for (const auto& [key, value] : record->getValues()) {
            if (key == "CALC-SCALE") return value;
        }
    }
    return "(none)";
}

struct ClockCase {
    const char* name;
    MetricPlugin::KeyValues init;
    int result;
    std::string calcScale;  // as stored; the harness's TSC runs at 1000 MHz
    const char* logged;     // expected in the log, or null
};

class ClockDecoding : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockDecoding, StoresTicksPerCounterTick) {
    const ClockCase& c = GetParam();
    MetricPluginHarness harness;
    harness.environment().debugLevel = 2;
    AggrTelemResidency plugin;
    EXPECT_EQ(harness.initializeCollection(plugin, "perf-limit-rsn", c.init), c.result);
    EXPECT_EQ(calcScaleOf(harness), c.calcScale);
    EXPECT_EQ(plugin.instance(c_perfLimit) != nullptr, c.result == 0);
    EXPECT_TRUE(hxtest::logShows(harness.takeLog(), c.logged != nullptr ? c.logged : ""));
}

const MetricPlugin::KeyValues c_encodings = {{"PLR_CLOCK-ENCODING", "0-19.2,1-24,2-38.4"}};
const char* const c_incomplete =
    "WARNING: Incomplete clock encoding defined in config\n"
    "ERROR: perf-limit-rsn: Either the Halvorix configuration file entry is incorrect or cannot read from device.\n\n";
const char* const c_notExtracted =
    "WARNING: Could not extract XTAL clock value from STRAPs\nERROR: The configuration file is corrupt\n";

MetricPlugin::KeyValues with(MetricPlugin::KeyValues base, MetricPlugin::KeyValues more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ClockDecoding,
    ::testing::Values(
        ClockCase{"strap_index_2_of_3", with(c_encodings, {{"PLR_STRAPS", "5"}, {"PLR_CLOCK-INDEX-BITS", "2:1"}}), 0,
                  "26.0417", nullptr},
        // A strap value, msb or lsb of 0 counts as not given.
        ClockCase{"index_field_at_bit_0", with(c_encodings, {{"PLR_STRAPS", "0x5"}, {"PLR_CLOCK-INDEX-BITS", "1:0"}}),
                  1, "(none)", c_incomplete},
        ClockCase{"strap_value_0", with(c_encodings, {{"PLR_STRAPS", "0"}, {"PLR_CLOCK-INDEX-BITS", "2:1"}}), 1,
                  "(none)", c_incomplete},
        ClockCase{"msb_0", with(c_encodings, {{"PLR_STRAPS", "5"}, {"PLR_CLOCK-INDEX-BITS", "0:1"}}), 1, "(none)",
                  c_incomplete},
        ClockCase{"index_bits_not_a_range", with(c_encodings, {{"PLR_STRAPS", "5"}, {"PLR_CLOCK-INDEX-BITS", "2"}}), 1,
                  "(none)", c_incomplete},
        ClockCase{"xtal_clock_wins", with(c_encodings, {{"PLR_XTAL-CLOCK", "24"}}), 0, "41.6667", nullptr},
        // The index bits are read only without a crystal clock.
        ClockCase{"xtal_clock_with_bits_outside_a_word",
                  with(c_encodings, {{"PLR_STRAPS", "5"}, {"PLR_CLOCK-INDEX-BITS", "64:1"}, {"PLR_XTAL-CLOCK", "24"}}),
                  0, "41.6667", nullptr},
        ClockCase{"xtal_clock_with_bits_0", with(c_encodings, {{"PLR_CLOCK-INDEX-BITS", "1:0"}, {"PLR_XTAL-CLOCK", "24"}}),
                  0, "41.6667", nullptr},
        // The index must be below the number of encodings, and one of them.
        ClockCase{"index_2_of_sparse_2", {{"PLR_CLOCK-ENCODING", "0-19.2,2-38.4"}, {"PLR_STRAPS", "5"},
                                          {"PLR_CLOCK-INDEX-BITS", "2:1"}},
                  1, "(none)", c_notExtracted},
        ClockCase{"index_1_missing_from_sparse_2", {{"PLR_CLOCK-ENCODING", "0-19.2,2-38.4"}, {"PLR_STRAPS", "2"},
                                                    {"PLR_CLOCK-INDEX-BITS", "2:1"}},
                  1, "(none)", c_notExtracted},
        ClockCase{"index_0_of_sparse_2", {{"PLR_CLOCK-ENCODING", "0-19.2,2-38.4"}, {"PLR_STRAPS", "8"},
                                          {"PLR_CLOCK-INDEX-BITS", "2:1"}},
                  0, "52.0833", nullptr},
        ClockCase{"no_clock", {{"PLR_XTAL-CLOCK", "0"}}, 0, "0", nullptr},
        ClockCase{"encodings_without_straps", with(c_encodings, {{"PLR_CLOCK-INDEX-BITS", "2:1"}}), 1, "(none)",
                  "WARNING: Incomplete clock encoding defined in config"},
        ClockCase{"index_beyond_encodings", with(c_encodings, {{"PLR_STRAPS", "6"}, {"PLR_CLOCK-INDEX-BITS", "2:1"}}),
                  1, "(none)", c_notExtracted},
        ClockCase{"malformed_piece", {{"PLR_CLOCK-ENCODING", "0-19.2,1"}}, 1, "(none)",
                  "ERROR: Malformed clock encoding: 1"},
        ClockCase{"index_bits_outside_a_word", with(c_encodings, {{"PLR_STRAPS", "5"}, {"PLR_CLOCK-INDEX-BITS", "64:1"}}),
                  1, "(none)", "is not a bit range"}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// One SoC endpoint; counter group COUNTER0 holds the given fields; CALC-SCALE 1 (a 1000 MHz crystal).
struct Feature {
    MetricPluginHarness harness;
    AggrTelemResidency plugin;

    Feature(const std::vector<TelemCounter>& counters, MetricPlugin::KeyValues settings = {}) {
        settings.push_back({"PLR_XTAL-CLOCK", "1000"});
        EXPECT_EQ(harness.initializeCollection(plugin, "perf-limit-rsn", settings), 0);
        addEndpoint(harness, 1, c_socGuid);
        addEndpoint(harness, 2, c_socGuid);
        addTelemMessage(harness, c_perfLimit, "PMT-PERF-LIMIT-RSN", counters);
    }
    std::vector<std::string> run() {
        harness.run(plugin);
        return points(harness.writer());
    }
};

struct ResidencyCase {
    const char* name;
    MetricPlugin::KeyValues settings;
    std::vector<std::pair<uint64_t, uint64_t>> words;  // the words of A and B per sample, 1000 TSC ticks apart
    std::vector<std::string> expected;
    std::vector<std::pair<std::string, std::string>> declarationsOfA = {};
};

class Residencies : public ::testing::TestWithParam<ResidencyCase> {};

// State A is bits 15:0 of the first word, state B bits 31:16 of the second.
TEST_P(Residencies, FollowTheCountersWithinTheInterval) {
    const ResidencyCase& c = GetParam();
    Feature f({{1, "15:0", "A", c.declarationsOfA}, {1, "31:16", "B"}}, c.settings);
    uint64_t tsc = 1000;
    for (const auto& [a, b] : c.words) f.harness.addCounters(tsc += 1000, 0, c_perfLimit, 0, {a, b << 16});
    EXPECT_EQ(f.run(), c.expected) << f.harness.takeLog();
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Residencies,
    ::testing::Values(
        ResidencyCase{"plain", {}, {{0, 0}, {300, 200}}, {"SoC/A=300(1000) SoC/B=200(1000)"}},
        ResidencyCase{"capped_without_inferred_state", {}, {{0, 0}, {600, 500}}, {"SoC/A=600(1000) SoC/B=500(1000)"}},
        ResidencyCase{"capped_with_inferred_state", {{"PLR_DEFAULT-STATE", "Idle"}}, {{0, 0}, {600, 500}},
                      {"SoC/A=600(1000) SoC/B=400(1000) SoC/Idle=0(1000)"}},
        ResidencyCase{"single_value_capped", {}, {{0, 0}, {1500, 0}}, {"SoC/A=1000(1000) SoC/B=0(1000)"}},
        ResidencyCase{"inferred_rest", {{"PLR_DEFAULT-STATE", "Idle"}}, {{0, 0}, {100, 200}, {200, 300}},
                      {"SoC/A=100(1000) SoC/B=200(1000) SoC/Idle=700(1000)", "SoC/A=100(1000) SoC/B=100(1000) SoC/Idle=800(1000)"}},
        ResidencyCase{"field_wraps", {}, {{65530, 0}, {4, 0}}, {"SoC/A=10(1000) SoC/B=0(1000)"}},
        ResidencyCase{"half_scale", {}, {{0, 0}, {300, 200}}, {"SoC/A=150(1000) SoC/B=200(1000)"},
                      {{"SCALE-FACTOR", "0.5"}}},
        ResidencyCase{"zero_scale", {}, {{0, 0}, {300, 200}}, {"SoC/A=0(1000) SoC/B=200(1000)"},
                      {{"SCALE-FACTOR", "0"}}}),
    [](const ::testing::TestParamInfo<ResidencyCase>& info) { return std::string(info.param.name); });

// A host program may post-process twice with the same plug-in: the second run
// starts from its own first sample, which is only a baseline again (nothing is
// offered for the time before it), and gives the same points and log lines.
TEST(AggrTelemResidency, ASecondPostProcessingGivesTheSamePoints) {
    Feature f({{1, "15:0", "A"}, {1, "31:16", "B"}}, {{"PLR_DEFAULT-STATE", "Idle"}});
    f.harness.addCounters(2000, 0, c_perfLimit, 0, {0, 0});
    f.harness.addCounters(3000, 0, c_perfLimit, 0, {100, 200 << 16});
    f.harness.addCounters(4000, 0, c_perfLimit, 0, {200, 300 << 16});
    const std::vector<std::string> expected = {"SoC/A=100(1000) SoC/B=200(1000) SoC/Idle=700(1000)",
                                               "SoC/A=100(1000) SoC/B=100(1000) SoC/Idle=800(1000)"};
    ASSERT_EQ(f.run(), expected);
    const std::string firstLog = f.harness.takeLog();
    f.harness.writer().lines.clear();
    EXPECT_EQ(f.run(), expected);
    EXPECT_EQ(f.harness.takeLog(), firstLog);
}

// Resets of reason 0-2 make the sample a baseline; 3 and 4 leave the deltas running. A collection
// with resets also reports an "Unknown" state (0) per key.
TEST(AggrTelemResidency, ResetsOfReason0To2StartANewBaseline) {
    for (const int reason : {0, 1, 2, 3, 4}) {
        Feature f({{1, "31:0", "A"}});
        for (uint64_t tsc : {2000, 3000, 4000, 5000}) f.harness.addCounters(tsc, 0, c_perfLimit, 0, {tsc / 10});
        f.harness.addReset(c_perfLimit, 0, 99, 1);  // a recorded reset elsewhere in the collection
        ASSERT_EQ(f.plugin.reset(static_cast<Plugin::ResetReason>(reason), 4000, f.harness.system()), 0);
        const std::string point = "SoC/A=100(1000) SoC/Unknown=0(1000)";
        const std::vector<std::string> expected(reason < 3 ? 2 : 3, point);
        EXPECT_EQ(f.run(), expected) << "reason " << reason << f.harness.takeLog();
    }
    Feature f({{1, "31:0", "A"}});
    EXPECT_EQ(f.plugin.reset(static_cast<Plugin::ResetReason>(5), 4000, f.harness.system()), 1);
}

// Endpoint 1 is reset at 3000: its state of the device reset ("Unknown" by default) gets the interval,
// and the sample after is measured against the sample before the reset.
TEST(AggrTelemResidency, DeviceResetIntervalGoesToTheResetState) {
    Feature f({{1, "31:0", "A"}});
    f.harness.addCounters(2000, 0, c_perfLimit, 0, {100});
    f.harness.addCounters(3000, 0, c_perfLimit, 0, {5});
    f.harness.addCounters(4000, 0, c_perfLimit, 0, {400});
    f.harness.environment().pmtDeviceResets[3000] = {1};
    EXPECT_EQ(f.run(), (std::vector<std::string>{"SoC/Unknown=1000(1000)", "SoC/A=300(1000)"})) << f.harness.takeLog();
}

// Where the inferred state stands among the states (the order of the report's columns).
TEST(AggrTelemResidency, InferredStatePosition) {
    for (const auto& [position, expected] : std::vector<std::pair<const char*, const char*>>{
             {"0", "Idle A B"}, {"1", "A Idle B"}, {"LAST", "A B Idle"}, {"9", "A B Idle"}}) {
        Feature f({{1, "15:0", "A"}, {1, "15:0", "B"}},
                  {{"PLR_DEFAULT-STATE", "Idle"}, {"PLR_DEFAULT-STATE-POSITION", position}});
        f.harness.addCounters(2000, 0, c_perfLimit, 0, {0, 0});
        f.harness.addCounters(3000, 0, c_perfLimit, 0, {100, 200});
        f.harness.run(f.plugin);
        const pwr::Metric* metric = f.plugin.instance(c_perfLimit)->metric();
        ASSERT_NE(metric, nullptr);
        std::string order;
        for (const auto& combo : metric->getEntityDescriptorCombinations()) {
            order += (order.empty() ? "" : " ") + combo.descriptor->getName();
        }
        EXPECT_EQ(order, expected) << "position " << position;
    }
}

// Counters reporting on sub-entities key their values by endpoint and sub-entity and name
// their states by DESCRIPTOR.
TEST(AggrTelemResidency, SubEntityCountersKeyByEndpointAndSubEntity) {
    MetricPluginHarness harness;
    AggrTelemResidency plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "perf-limit-rsn", {{"PLR_XTAL-CLOCK", "1000"}}), 0);
    addEndpoint(harness, 12, c_socGuid);
    addTelemMessage(harness, c_perfLimit, "PMT-PERF-LIMIT-RSN",
                    {{12, "31:0", "C6", {{"ENTITY", "SoC/Core0"}}}, {12, "31:0", "C6", {{"ENTITY", "SoC/Core1"}}}});
    harness.addCounters(2000, 0, c_perfLimit, 0, {0, 0});
    harness.addCounters(3000, 0, c_perfLimit, 0, {250, 750});
    harness.run(plugin);
    EXPECT_EQ(points(harness.writer()), (std::vector<std::string>{"Core0/C6=250(1000) Core1/C6=750(1000)"}))
        << harness.takeLog();
}

struct TrailingBytesCase {
    const char* name;
    bool cumulative;
    size_t words;  // whole words per sample; the features expect 2
    size_t extra;  // bytes after them
    std::string expected;
};

class PayloadWords : public ::testing::TestWithParam<TrailingBytesCase> {};

// A payload holds length / 8 words: bytes after the last whole word are not read, and a payload
// of one word and 7 bytes carries one counter too few. Counter A grows 100 and B 200 a sample.
TEST_P(PayloadWords, AreTheWholeWordsOfThePayload) {
    const TrailingBytesCase& c = GetParam();
    MetricPluginHarness harness;
    AggrTelemResidency residency;
    AggrTelemResCumulative cumulative;
    MetricPlugin& plugin = c.cumulative ? static_cast<MetricPlugin&>(cumulative) : residency;
    ASSERT_EQ(harness.initializeCollection(plugin, c.cumulative ? "npu-dstate-res" : "perf-limit-rsn",
                                           {{"X_XTAL-CLOCK", "1000"}}),
              0);
    addEndpoint(harness, 1, c_socGuid);
    const int metricId = c.cumulative ? 0 : c_perfLimit;
    addTelemMessage(harness, metricId, c.cumulative ? "PMT-NPU-DSTATE-RES" : "PMT-PERF-LIMIT-RSN",
                    {{1, "15:0", "A"}, {1, "15:0", "B"}});
    for (const uint64_t tsc : {2000, 3000}) {
        const uint64_t n = tsc / 1000 - 2;
        std::vector<uint8_t> payload = MetricPluginHarness::u64s({100 * n, 200 * n});
        payload.resize(8 * c.words + c.extra, 0xEE);
        harness.addRecord(tsc, 0, static_cast<uint8_t>(metricId), 0, payload);
    }
    harness.run(plugin);
    std::string got;
    for (const std::string& line : hxtest::linesWith(harness.writer(), "point ")) {
        got += line.substr(line.find(": ") + 2);
    }
    EXPECT_EQ(got, c.expected) << harness.takeLog();
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PayloadWords,
    ::testing::Values(TrailingBytesCase{"residency_16", false, 2, 0, "SoC/A=100(1000) SoC/B=200(1000)"},
                      TrailingBytesCase{"residency_17", false, 2, 1, "SoC/A=100(1000) SoC/B=200(1000)"},
                      TrailingBytesCase{"residency_23", false, 2, 7, "SoC/A=100(1000) SoC/B=200(1000)"},
                      TrailingBytesCase{"residency_15", false, 1, 7, ""},
                      TrailingBytesCase{"cumulative_16", true, 2, 0, "NPU/A=100(1000) NPU/B=200(1000)"},
                      TrailingBytesCase{"cumulative_17", true, 2, 1, "NPU/A=100(1000) NPU/B=200(1000)"},
                      TrailingBytesCase{"cumulative_15", true, 1, 7, ""}),
    [](const ::testing::TestParamInfo<TrailingBytesCase>& info) { return std::string(info.param.name); });

TEST(AggrTelemResidency, FeatureWithoutAValidSampleLeavesTheNote) {
    Feature f({{1, "31:0", "A"}});
    f.harness.addCounters(2000, 0, c_perfLimit, 0, {100});
    EXPECT_TRUE(f.run().empty());
    EXPECT_NE(f.harness.takeLog().find("NOTE: 'perf-limit-rsn' did not have enough valid samples to produce a table!"),
              std::string::npos);
}

}  // namespace

namespace {

// Counter A on endpoint 1 (SoC), B on endpoint 2, in the order of the payload.
using hxtest::EndpointCase;

class UnknownEndpoints : public ::testing::TestWithParam<EndpointCase> {};

// An endpoint whose GUID names no known device is told once and left out;
// the other endpoint's residencies are reported for every interval, wherever
// the unknown one stands in the payload (A and B count 50 a sample).
TEST_P(UnknownEndpoints, AreLeftOutAndTheRestReported) {
    const EndpointCase& c = GetParam();
    MetricPluginHarness harness;
    AggrTelemResidency plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "perf-limit-rsn", {{"PLR_XTAL-CLOCK", "1000"}}), 0);
    addEndpoint(harness, 1, c_socGuid);
    addEndpoint(harness, 2, c.guidOfB);
    addTelemMessage(harness, c_perfLimit, "PMT-PERF-LIMIT-RSN",
                    hxtest::inPayloadOrder(c, {1, "15:0", "A"}, {2, "15:0", "B"}));
    for (uint64_t i = 0; i < 3; ++i) harness.addCounters(2000 + 1000 * i, 0, c_perfLimit, 0, {50 * i, 50 * i});
    harness.run(plugin);
    const std::string log = harness.takeLog();
    EXPECT_EQ(points(harness.writer()), c.expected) << log;
    hxtest::expectLeftOutTold(harness, log, "perf-limit-rsn", 2, c.guidOfB, "residencies", c.told);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, UnknownEndpoints,
    ::testing::Values(
        EndpointCase{"both_known", false, c_socGuid, {"SoC/A=50(1000) SoC/B=50(1000)", "SoC/A=50(1000) SoC/B=50(1000)"},
                     false},
        EndpointCase{"unknown_after_known", false, hxtest::c_unplacedGuid, {"SoC/A=50(1000)", "SoC/A=50(1000)"}, true},
        EndpointCase{"unknown_before_known", true, hxtest::c_unplacedGuid, {"SoC/A=50(1000)", "SoC/A=50(1000)"}, true}),
    hxtest::endpointCaseName);

}  // namespace
