// The data-centre GPU residency plug-in driven through the engine's order:
// CALC-SCALE from the crystal clock, residencies with wraps and capping, the
// inferred state and its place, device resets, the "Unknown" state of
// collections with resets, engine resets, endpoints of no known device,
// payloads read as whole words, malformed payloads and metadata.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "aggr_telem/aggr_telem_test_support.h"
#include "base/test_loggers.h"
#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "jvx_telem_residency/jvx_telem_residency.h"
#include "messages/metric.h"
#include "system/keyvalue_metadata.h"
#include "testing/metric_plugin_harness.h"

namespace {

using hxtest::MetricPluginHarness;
using hxtest::TelemCounter;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;

constexpr uint32_t c_cardGuid = 0x41fe79a4;
constexpr uint32_t c_tileGuid = 0xb15a0edc;
constexpr uint32_t c_socGuid = 0x03072005;
constexpr int c_gtVf0 = 2;  // "dgfx-vf0-cstate"
const char* const c_feature = "dgfx-vf0-cstate";
const char* const c_key = "PMT-DGFX-VF0-CSTATE";
const char* const c_title = "Discrete Graphics Virtual Function 0 GT C-States";
constexpr uint16_t c_bdf = 0x0003;  // bus 3: the device entity "JVX_3:0:0"

// The values of every data point, without the title and time stamp.
std::vector<std::string> points(const hxtest::TableDumpWriter& writer) { return hxtest::pointValues(writer, c_title); }

// One feature on a GPU card endpoint 1 (and tiles 2 and 3); CALC-SCALE 1 (the crystal runs at the TSC's 1000 MHz).
struct Feature {
    MetricPluginHarness harness;
    JvxTelemResidency plugin;

    explicit Feature(const std::vector<TelemCounter>& counters, MetricPlugin::KeyValues settings = {}) {
        settings.push_back({"RC_XTAL-CLOCK", "1000"});
        EXPECT_EQ(harness.initializeCollection(plugin, c_feature, settings), 0);
        addEndpoint(harness, 1, c_cardGuid, c_bdf);
        addEndpoint(harness, 2, c_tileGuid, c_bdf);
        addEndpoint(harness, 3, c_tileGuid, c_bdf);
        addEndpoint(harness, 10, c_tileGuid, c_bdf);
        addEndpoint(harness, 20, c_socGuid);
        addTelemMessage(harness, c_gtVf0, c_key, counters);
    }
    void sample(uint64_t tsc, std::initializer_list<uint64_t> words) { harness.addCounters(tsc, 0, c_gtVf0, 0, words); }
    std::vector<std::string> run() {
        harness.run(plugin);
        return points(harness.writer());
    }
    const JvxTelemResidencyInstance& instance() const { return *plugin.instance(c_gtVf0); }
};

std::string storedCalcScale(const MetricPluginHarness& harness) {
    for (const pwr::MetricMetadata* record : harness.capturedMetricRecords()) {
        for (const auto& [key, value] : record->getValues()) {
            if (key == "CALC-SCALE") return value;
        }
    }
    return "(none)";
}

TEST(JvxTelemResidency, CalcScaleIsTheTscClockOverTheCrystalClock) {
    MetricPluginHarness harness;
    harness.system().clockFreqMHz = 2400.0f;
    JvxTelemResidency plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, c_feature, {{"RC_XTAL-CLOCK", "38.4"}, {"RC_STATE-GROUP", "RC"}}),
              0);
    EXPECT_EQ(storedCalcScale(harness), "62.5");
    addEndpoint(harness, 1, c_cardGuid, c_bdf);
    addTelemMessage(harness, c_gtVf0, c_key, {{1, "31:0", "RC6"}});
    harness.addCounters(100000, 0, c_gtVf0, 0, {5000});
    harness.addCounters(200000, 0, c_gtVf0, 0, {6000});
    harness.run(plugin);
    EXPECT_EQ(points(harness.writer()), std::vector<std::string>{"JVX_3:0:0/RC6=62500(100000)"});

    MetricPluginHarness noClock;
    JvxTelemResidency other;
    ASSERT_EQ(noClock.initializeCollection(other, c_feature, {{"RC_STATE-GROUP", "RC"}}), 0);
    EXPECT_EQ(storedCalcScale(noClock), "0");
}

struct ResidencyCase {
    const char* name;
    MetricPlugin::KeyValues settings;
    const char* bits;                                  // of both counters
    std::vector<std::pair<uint64_t, uint64_t>> words;  // per sample, 1000 TSC ticks apart
    std::vector<std::string> expected;
    const char* warning;  // expected in the log, or null
};

class Residencies : public ::testing::TestWithParam<ResidencyCase> {};

TEST_P(Residencies, FollowTheCountersWithinTheInterval) {
    const ResidencyCase& c = GetParam();
    Feature f({{1, c.bits, "RC0"}, {1, c.bits, "RC6"}}, c.settings);
    uint64_t tsc = 1000;
    for (const auto& [a, b] : c.words) f.sample(tsc += 1000, {a, b});
    EXPECT_EQ(f.run(), c.expected);
    if (c.warning != nullptr) {
        EXPECT_NE(f.harness.takeLog().find(c.warning), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Residencies,
    ::testing::Values(
        ResidencyCase{"first_sample_is_the_baseline", {}, "31:0", {{100, 200}, {400, 700}},
                      {"JVX_3:0:0/RC0=300(1000) JVX_3:0:0/RC6=500(1000)"}, nullptr},
        ResidencyCase{"wrap_of_a_32_bit_field", {}, "31:0", {{0xFFFFFFF0, 0}, {0x10, 0}},
                      {"JVX_3:0:0/RC0=32(1000) JVX_3:0:0/RC6=0(1000)"}, nullptr},
        ResidencyCase{"full_word_counter", {}, "63:0", {{10, 0}, {30, 0}}, {"JVX_3:0:0/RC0=20(1000) JVX_3:0:0/RC6=0(1000)"},
                      nullptr},
        ResidencyCase{"longer_than_the_interval", {}, "31:0", {{0, 0}, {1200, 0}},
                      {"JVX_3:0:0/RC0=1000(1000) JVX_3:0:0/RC6=0(1000)"},
                      "WARNING: Residency of PMT Residency metric dgfx-vf0-cstate = 1200 TSC ticks, but actual sample "
                      "duration = 1000 TSC ticks.\n"},
        ResidencyCase{"inferred_rest", {{"RC_DEFAULT-STATE", "RC1"}}, "31:0", {{0, 0}, {300, 500}},
                      {"JVX_3:0:0/RC0=300(1000) JVX_3:0:0/RC6=500(1000) JVX_3:0:0/RC1=200(1000)"}, nullptr},
        ResidencyCase{"sum_capped_with_inferred_state", {{"RC_DEFAULT-STATE", "RC1"}}, "31:0", {{0, 0}, {700, 500}},
                      {"JVX_3:0:0/RC0=700(1000) JVX_3:0:0/RC6=300(1000) JVX_3:0:0/RC1=0(1000)"},
                      "WARNING: dgfx-vf0-cstate: Adding Residency of PMT Residency metric implies sample = 1200 TSC "
                      "ticks, but actual sample duration = 1000 TSC ticks. Capping counter RC6 to sample duration.\n"}),
    [](const ::testing::TestParamInfo<ResidencyCase>& info) { return std::string(info.param.name); });

TEST(JvxTelemResidency, NegativeScaleFactorIsClampedToZero) {
    Feature f({{1, "31:0", "RC0", {{"SCALE-FACTOR", "-2"}}}, {1, "31:0", "RC6", {{"SCALE-FACTOR", "0.5"}}}});
    f.sample(2000, {0, 0});
    f.sample(3000, {300, 600});
    EXPECT_EQ(f.run(), std::vector<std::string>{"JVX_3:0:0/RC0=0(1000) JVX_3:0:0/RC6=300(1000)"});
}

// Where the inferred state stands among the states (the order of the report's columns).
TEST(JvxTelemResidency, InferredStatePosition) {
    for (const auto& [position, expected] : std::vector<std::pair<const char*, const char*>>{
             {"0", "RC1 RC0 RC6"}, {"1", "RC0 RC1 RC6"}, {"LAST", "RC0 RC6 RC1"}, {"2", "RC0 RC6 RC1"},
             {"9", "RC0 RC6 RC1"}}) {
        Feature f({{1, "31:0", "RC0"}, {1, "31:0", "RC6"}},
                  {{"RC_DEFAULT-STATE", "RC1"}, {"RC_DEFAULT-STATE-POSITION", position}});
        f.sample(2000, {0, 0});
        f.sample(3000, {100, 200});
        f.harness.run(f.plugin);
        const pwr::Metric* metric = f.instance().metric();
        ASSERT_NE(metric, nullptr);
        std::string order;
        for (const auto& combo : metric->getEntityDescriptorCombinations()) {
            order += (order.empty() ? "" : " ") + combo.descriptor->getName();
        }
        EXPECT_EQ(order, expected) << "position " << position;
    }
}

// Two tiles; tile endpoint 3 is reset at 3000: its device-reset state ("Unknown" by default, which then
// exists because the collection recorded resets) gets the whole interval and its inferred state 0; its
// next sample only stores, the one after is measured again. Tile 2 runs on and reports "Unknown" 0.
TEST(JvxTelemResidency, DeviceResetGivesTheIntervalToTheResetState) {
    Feature f({{2, "31:0", "RC6"}, {3, "31:0", "RC6"}}, {{"RC_DEFAULT-STATE", "RC0"}});
    f.harness.addReset(c_gtVf0, 0, 99, 1);  // a reset recorded elsewhere in the collection
    f.harness.environment().pmtDeviceResets[3000] = {3};
    f.sample(2000, {0, 0});
    f.sample(3000, {100, 5});
    f.sample(4000, {300, 7});
    f.sample(5000, {600, 407});
    EXPECT_EQ(f.run(), (std::vector<std::string>{
                           "Tile_0/RC6=100(1000) Tile_1/Unknown=1000(1000) Tile_0/RC0=900(1000) "
                           "Tile_0/Unknown=0(1000) Tile_1/RC0=0(1000)",
                           "Tile_0/RC6=200(1000) Tile_0/RC0=800(1000) Tile_0/Unknown=0(1000)",
                           "Tile_0/RC6=300(1000) Tile_1/RC6=400(1000) Tile_0/RC0=700(1000) "
                           "Tile_0/Unknown=0(1000) Tile_1/RC0=600(1000) Tile_1/Unknown=0(1000)"}));
}

struct DeviceResetCase {
    const char* name;
    const char* state;  // PMT-DEV-RESET-STATE, or null when not given
    bool recordedResets;
    std::string expected;
};

class DeviceResetStates : public ::testing::TestWithParam<DeviceResetCase> {};

TEST_P(DeviceResetStates, NameTheElementThatTakesTheInterval) {
    const DeviceResetCase& c = GetParam();
    MetricPlugin::KeyValues settings;
    if (c.state != nullptr) settings.push_back({"RC_PMT-DEV-RESET-STATE", c.state});
    Feature f({{1, "31:0", "RC0"}, {1, "31:0", "RC6"}}, settings);
    if (c.recordedResets) f.harness.addReset(c_gtVf0, 0, 99, 1);
    f.harness.environment().pmtDeviceResets[3000] = {1};
    f.sample(2000, {0, 0});
    f.sample(3000, {100, 200});
    const std::vector<std::string> got = f.run();
    EXPECT_EQ(got, c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected});
}

INSTANTIATE_TEST_SUITE_P(
    States, DeviceResetStates,
    ::testing::Values(
        DeviceResetCase{"unknown_with_recorded_resets", nullptr, true, "JVX_3:0:0/Unknown=1000(1000)"},
        DeviceResetCase{"unknown_without_recorded_resets", nullptr, false, "JVX_3:0:0/Unknown=1000(1000)"},
        DeviceResetCase{"a_counter_state", "RC6", false, "JVX_3:0:0/RC6=1000(1000)"},
        DeviceResetCase{"an_own_state", "Reset", true, "JVX_3:0:0/Reset=1000(1000) JVX_3:0:0/Unknown=0(1000)"},
        // Without a device-reset state the reset interval is not reported (and nothing is dereferenced).
        DeviceResetCase{"no_state", "", true, "JVX_3:0:0/Unknown=0(1000)"},
        DeviceResetCase{"no_state_no_resets", "", false, ""}),
    [](const ::testing::TestParamInfo<DeviceResetCase>& info) { return std::string(info.param.name); });

TEST(JvxTelemResidency, NoUnknownStateWithoutRecordedResets) {
    Feature f({{1, "31:0", "RC6"}});
    f.sample(2000, {0});
    f.sample(3000, {100});
    EXPECT_EQ(f.run(), std::vector<std::string>{"JVX_3:0:0/RC6=100(1000)"});
}

// States made before the first reset was recorded have no "Unknown" element; later samples skip it.
TEST(JvxTelemResidency, ResetsRecordedAfterTheStatesWereMadeAreSkipped) {
    Feature f({{1, "31:0", "RC6"}}, {{"RC_DEFAULT-STATE", "RC0"}});
    f.sample(2000, {0});
    f.sample(3000, {100});
    f.sample(4000, {300});
    f.harness.run(f.plugin);
    f.harness.writer().lines.clear();
    f.harness.clearRecords();
    f.sample(5000, {300});
    f.sample(6000, {400});
    f.sample(7000, {0});
    f.harness.addReset(c_gtVf0, 0, 99, 1);
    f.harness.environment().pmtDeviceResets[7000] = {1};
    f.harness.run(f.plugin);  // a later pass: the states (without "Unknown") are kept
    EXPECT_EQ(points(f.harness.writer()),
              (std::vector<std::string>{"JVX_3:0:0/RC6=100(1000) JVX_3:0:0/RC0=900(1000)",
                                        "JVX_3:0:0/Unknown=1000(1000) JVX_3:0:0/RC0=0(1000)"}))
        << f.harness.takeLog();
}

// Engine resets: reasons 0-2 make the sample a baseline, 3 and 4 leave it computed, above 4 are refused.
TEST(JvxTelemResidency, ResetReasons) {
    for (const int reason : {0, 1, 2, 3, 4}) {
        Feature f({{1, "31:0", "RC6"}});
        for (const uint64_t tsc : {2000, 3000, 4000}) f.sample(tsc, {tsc / 10});
        ASSERT_EQ(f.plugin.reset(static_cast<Plugin::ResetReason>(reason), 3000, f.harness.system()), 0);
        const std::vector<std::string> expected(reason < 3 ? 1 : 2, "JVX_3:0:0/RC6=100(1000)");
        EXPECT_EQ(f.run(), expected) << "reason " << reason;
    }
    Feature f({{1, "31:0", "RC6"}});
    f.harness.takeLog();
    EXPECT_EQ(f.plugin.reset(static_cast<Plugin::ResetReason>(7), 3000, f.harness.system()), 1);
    EXPECT_NE(f.harness.takeLog().find("WARNING: Plugin::ResetReturnCode JvxTelemResidencyInstance::reset(enum "
                                       "Plugin::ResetReason, pw_u64_t, const pwr::SystemMetadata &): Invalid reset "
                                       "reason 7\n"),
              std::string::npos);
}

struct PayloadCase {
    const char* name;
    size_t words;  // whole words of the middle sample, for two counters
    size_t extra;  // bytes after them
    std::vector<std::string> expected;
};

class PayloadWords : public ::testing::TestWithParam<PayloadCase> {};

const std::vector<std::string> c_readWhole = {"JVX_3:0:0/RC0=100(1000) JVX_3:0:0/RC6=100(1000)",
                                              "JVX_3:0:0/RC0=200(1000) JVX_3:0:0/RC6=300(1000)"};

// A payload holds length / 8 words, whatever bytes follow the last one. One of other than two words for
// two counters is refused with a level-2 warning, and the next interval starts at the last stored sample.
TEST_P(PayloadWords, AreTheWholeWordsOfThePayload) {
    const PayloadCase& c = GetParam();
    Feature f({{1, "31:0", "RC0"}, {1, "31:0", "RC6"}});
    f.sample(2000, {0, 0});
    std::vector<uint8_t> middle = MetricPluginHarness::u64s({100, 100, 100});
    middle.resize(8 * c.words + c.extra, 0xEE);
    f.harness.addRecord(3000, 0, c_gtVf0, 0, middle);
    f.sample(4000, {300, 400});
    const auto& output = *static_cast<hxtest::RecordingLogger*>(f.harness.environment().outputLogger);
    const size_t before = output.all().size();
    EXPECT_EQ(f.run(), c.expected);
    const bool refused = c.words != 2;
    EXPECT_EQ(output.all().find("WARNING: Number of counters in payload does not line up with the number of expected "
                                "counters!\n",
                                before) != std::string::npos,
              refused)
        << f.harness.takeLog();
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PayloadWords,
    ::testing::Values(
        PayloadCase{"two_words", 2, 0, c_readWhole},
        PayloadCase{"two_words_and_a_byte", 2, 1, c_readWhole},
        PayloadCase{"two_words_and_7_bytes", 2, 7, c_readWhole},
        PayloadCase{"three_words", 3, 0, {"JVX_3:0:0/RC0=300(2000) JVX_3:0:0/RC6=400(2000)"}},
        PayloadCase{"one_word_and_7_bytes", 1, 7, {"JVX_3:0:0/RC0=300(2000) JVX_3:0:0/RC6=400(2000)"}}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

class ResidencyEndpoints : public ::testing::TestWithParam<hxtest::EndpointCase> {};

// RC0 on tile endpoint 2 counts 100 then 150 ticks, RC6 on endpoint 3 300 then 200: an endpoint whose
// GUID is no GPU layout is told once and left out, the other's residencies are reported for every
// interval, wherever the unknown one stands in the payload.
TEST_P(ResidencyEndpoints, AnEndpointOfNoKnownDeviceIsLeftOutAndTheRestReported) {
    const hxtest::EndpointCase& c = GetParam();
    Feature f(hxtest::inPayloadOrder(c, {2, "31:0", "RC0"}, {3, "31:0", "RC6"}));
    addEndpoint(f.harness, 3, c.guidOfB, c_bdf);
    hxtest::addEndpointSample(f.harness, 2000, c_gtVf0, c, 0, 0);
    hxtest::addEndpointSample(f.harness, 3000, c_gtVf0, c, 100, 300);
    hxtest::addEndpointSample(f.harness, 4000, c_gtVf0, c, 250, 500);
    EXPECT_EQ(f.run(), c.expected);
    hxtest::expectLeftOutTold(f.harness, f.harness.takeLog(), c_feature, 3, c.guidOfB, "residencies", c.told);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ResidencyEndpoints,
    ::testing::Values(
        hxtest::EndpointCase{"both_known", false, c_tileGuid,
                             {"Tile_0/RC0=100(1000) Tile_1/RC6=300(1000)", "Tile_0/RC0=150(1000) Tile_1/RC6=200(1000)"},
                             false},
        hxtest::EndpointCase{"unknown_after_known", false, hxtest::c_unplacedGuid,
                             {"Tile_0/RC0=100(1000)", "Tile_0/RC0=150(1000)"}, true},
        hxtest::EndpointCase{"unknown_before_known", true, hxtest::c_unplacedGuid,
                             {"Tile_0/RC0=100(1000)", "Tile_0/RC0=150(1000)"}, true}),
    hxtest::endpointCaseName);

// The inferred and "Unknown" values follow the endpoint keys' text order: "10" before "2".
TEST(JvxTelemResidency, EndpointKeysInTextOrder) {
    Feature f({{2, "31:0", "RC6"}, {10, "31:0", "RC6"}}, {{"RC_DEFAULT-STATE", "RC0"}});
    f.harness.addReset(c_gtVf0, 0, 99, 1);
    f.sample(2000, {0, 0});
    f.sample(3000, {100, 300});
    EXPECT_EQ(f.run(), std::vector<std::string>{"Tile_0/RC6=100(1000) Tile_1/RC6=300(1000) Tile_1/RC0=700(1000) "
                                                "Tile_1/Unknown=0(1000) Tile_0/RC0=900(1000) Tile_0/Unknown=0(1000)"});
}

// Two counters of one state: each gets its element and its pair in the combinations, and the
// later counter's element is the one both report into.
TEST(JvxTelemResidency, TwoCountersOfOneStateShareTheLaterElement) {
    Feature f({{1, "31:0", "RC6"}, {1, "31:0", "RC0"}, {1, "31:0", "RC6"}});
    f.sample(2000, {0, 0, 0});
    f.sample(3000, {100, 200, 300});
    EXPECT_EQ(f.run(), std::vector<std::string>{"JVX_3:0:0/RC6=100(1000) JVX_3:0:0/RC0=200(1000)"});
    ASSERT_NE(f.instance().metric(), nullptr);
    std::vector<std::string> pairs;
    for (const pwr::Metric::EntityDescCombo& combo : f.instance().metric()->getEntityDescriptorCombinations()) {
        pairs.push_back(combo.entity->getName() + "/" + combo.descriptor->getName());
    }
    EXPECT_EQ(pairs, (std::vector<std::string>{"JVX_3:0:0/RC6", "JVX_3:0:0/RC0", "JVX_3:0:0/RC6"}));
}

struct MetadataCase {
    const char* name;
    std::vector<TelemCounter> counters;
    const char* warning;
};

class RefusedMetadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(RefusedMetadata, LeavesTheFeatureWithoutSamples) {
    const MetadataCase& c = GetParam();
    Feature f(c.counters);
    f.sample(2000, {0});
    f.sample(3000, {100});
    const std::vector<int> results = f.harness.run(f.plugin);
    EXPECT_NE(std::find(results.begin(), results.end(), 1), results.end());
    EXPECT_TRUE(points(f.harness.writer()).empty());
    EXPECT_NE(f.harness.takeLog().find(c.warning), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMetadata,
    ::testing::Values(MetadataCase{"no_descriptor", {{1, "31:0", ""}}, "WARNING: COUNTER0 declares no DESCRIPTOR\n"},
                      MetadataCase{"bit_range_beyond_the_word",
                                   {{1, "64:0", "RC6"}},
                                   "WARNING: COUNTER0 has no usable bit range (\"64:0\"); expected <msb>:<lsb> within "
                                   "63:0\n"}),
    [](const ::testing::TestParamInfo<MetadataCase>& info) { return std::string(info.param.name); });

TEST(JvxTelemResidency, FeatureWithoutAComputedResidencyLeavesTheNote) {
    Feature f({{1, "31:0", "RC6"}});
    f.sample(2000, {100});
    EXPECT_TRUE(f.run().empty());
    EXPECT_NE(f.harness.takeLog().find("NOTE: 'dgfx-vf0-cstate' did not have enough valid samples to produce a table!"),
              std::string::npos);
    ASSERT_FALSE(f.harness.environment().queuedTextMessages.empty());
    EXPECT_EQ(f.harness.environment().queuedTextMessages.back(),
              "NOTE: 'dgfx-vf0-cstate' did not have enough valid samples to produce a table!");
}

TEST(JvxTelemResidency, CapabilitiesFollowTheFeatureTable) {
    MetricPluginHarness harness;
    JvxTelemResidency plugin;
    EXPECT_EQ(plugin.getUUID(), "230e9e08-99e2-4257-a728-749a90f26d76");
    EXPECT_EQ(c_jvxResFeatureInfo.size(), 4u);
    EXPECT_EQ(c_jvxResFeatureInfo.at(1).key, "PMT-DGFX-VF1-PKG-CSTATE");
    EXPECT_EQ(harness.initializeCollection(plugin, "no-such-feature"), 1);
    EXPECT_EQ(plugin.addFeatureInstance(4), 1);
    EXPECT_NE(harness.takeLog().find("ERROR: int JvxTelemResidency::addFeatureInstance(const int): Invalid metric id 4"),
              std::string::npos);
}

// Message metadata read again after the endpoint's states exist adds a state on it: the state is made,
// the first record of the longer list is a new baseline and the next one reports both states.
TEST(JvxTelemResidency, MetadataReadAgainAddsStatesToAKnownEndpoint) {
    Feature f({{1, "31:0", "RC0"}});
    f.harness.openDirect(f.plugin);
    f.sample(2000, {100});
    f.sample(3000, {400});
    f.harness.deliverRecords(f.plugin);
    const pwr::MsgMetadata& later =
        addTelemMessage(f.harness, c_gtVf0, c_key, {{1, "31:0", "RC0"}, {1, "31:0", "RC6"}});
    ASSERT_EQ(f.plugin.processMetadata(f.harness.system(), &later), 0) << f.harness.takeLog();
    f.sample(4000, {500, 100});
    f.sample(5000, {800, 300});
    f.harness.deliverRecords(f.plugin);
    f.harness.closeDirect(f.plugin);
    EXPECT_EQ(points(f.harness.writer()),
              (std::vector<std::string>{"JVX_3:0:0/RC0=300(1000)", "JVX_3:0:0/RC0=300(1000) JVX_3:0:0/RC6=200(1000)"}))
        << f.harness.takeLog();
}

}  // namespace
