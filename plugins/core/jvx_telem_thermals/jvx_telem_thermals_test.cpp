// The data-centre GPU temperature plug-in driven through the engine's order:
// per-counter entities below the device and tile entities, Q-format and
// scale decoding, device resets, endpoints of another kind of device, refused
// metadata and payloads, and the end of a feature without values.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_test_support.h"
#include "environment/plugin_environment.h"
#include "jvx_telem_thermals/jvx_telem_thermals.h"
#include "testing/metric_plugin_harness.h"

namespace {

using hxtest::MetricPluginHarness;
using hxtest::TelemCounter;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;
using hxtest::linesWith;

// The first two GUIDs resolve to a GPU card and a GPU tile. The third resolves to neither, and the
// tests of left-out endpoints depend on that.
constexpr uint32_t c_cardGuid = 0x41fe79a4;
constexpr uint32_t c_tileGuid = 0xb15a0edc;
constexpr uint32_t c_socGuid = 0x03072005;
// Must equal the row's id in c_jvxThermalsFeatureInfo, and the three strings below must equal that
// row's name, key and title. points() finds its lines by the title, so a changed title would make
// it return nothing.
constexpr int c_hbm = 2;  // "dgfx-hbm-temp"
const char* const c_feature = "dgfx-hbm-temp";
const char* const c_key = "PMT-DGFX-HBM-TEMP";
const char* const c_title = "Discrete Graphics High Bandwidth Memory Temperatures";

// "<tsc>: <entity>=<value> ..." per data point (the durations are the metric's own).
std::vector<std::string> points(const hxtest::TableDumpWriter& writer) {
    // Keeps what follows " @" and deletes every parenthesized number, so "(1000)" disappears
    // wherever it stands in the line and expectations need only timestamps and values.
    std::vector<std::string> out;
    for (const std::string& line : linesWith(writer, std::string("point ") + c_title + " @")) {
        out.push_back(std::regex_replace(line.substr(line.find(" @") + 2), std::regex("\\([0-9]+\\)"), ""));
    }
    return out;
}

// Describes a counter in the low 16 bits of its word with no format or scale, so the word 40 reads
// as 40.0. ENTITY goes in front of any further attributes.
TelemCounter temperature(uint16_t endpoint, const char* entity, std::vector<std::pair<std::string, std::string>> more = {}) {
    more.insert(more.begin(), {"ENTITY", entity});
    return TelemCounter{endpoint, "15:0", "Temperature", more};
}

// Card endpoint 1 (bus 3), tile endpoints 4 and 5 of the same card, a SoC endpoint 9.
struct Feature {
    // Declared before the plug-in, so it is constructed first and destroyed last.
    MetricPluginHarness harness;
    JvxTelemThermals plugin;

    // Prepares everything a pass needs except samples: the collection settings, the endpoints and
    // the message that describes the counters. The order of the counters given here is the order
    // of the words in sample().
    explicit Feature(const std::vector<TelemCounter>& counters) {
        EXPECT_EQ(harness.initializeCollection(plugin, c_feature, {{"HBM_NOTE", "x"}}), 0);
        addEndpoint(harness, 1, c_cardGuid, 0x0003);
        addEndpoint(harness, 4, c_tileGuid, 0x0003);
        addEndpoint(harness, 5, c_tileGuid, 0x0003);
        addEndpoint(harness, 9, c_socGuid);
        addTelemMessage(harness, c_hbm, c_key, counters);
    }
    // Adds one message. Words are matched to counters by position, and a different number of words
    // makes process() refuse the message.
    void sample(uint64_t tsc, std::initializer_list<uint64_t> words) { harness.addCounters(tsc, 0, c_hbm, 0, words); }
    // Drives the whole pass and returns the reported points. The engine's return codes are dropped
    // here; a test that needs them calls harness.run() itself.
    std::vector<std::string> run() {
        harness.run(plugin);
        return points(harness.writer());
    }
};

// Endpoints 4 and 5 both name HBM1. Elements are kept per endpoint and then per name, so the two
// readings stay separate and HBM1 appears twice in each sample.
TEST(JvxTelemThermals, EverySampleReportsEachCounterUnderItsOwnEntity) {
    Feature f({temperature(1, "GPU/HBM0"), temperature(4, "GPU/HBM1"), temperature(5, "GPU/HBM1")});
    f.sample(2000, {40, 41, 42});
    f.sample(3000, {50, 51, 52});
    EXPECT_EQ(f.run(), (std::vector<std::string>{"2000: HBM0=40.0 HBM1=41.0 HBM1=42.0",
                                                 "3000: HBM0=50.0 HBM1=51.0 HBM1=52.0"}));
    // The instance and its metric are still there after the run has finalized the report.
    const JvxTelemThermalsInstance* instance = f.plugin.instance(c_hbm);
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(instance->metric(), nullptr);
}

// One decoding example: the attributes beside ENTITY, the bit range, the whole payload word and
// the value as printed with one decimal.
struct DecodeCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attributes;
    const char* bits;
    uint64_t word;
    const char* expected;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

// Uses a single counter on the card endpoint, so the one expected point shows nothing but the
// decoding.
TEST_P(Decoding, QFormatTimesTheSinglePrecisionScale) {
    const DecodeCase& c = GetParam();
    std::vector<std::pair<std::string, std::string>> attributes = c.attributes;
    attributes.insert(attributes.begin(), {"ENTITY", "GPU/HBM0"});
    Feature f({TelemCounter{1, c.bits, "Temperature", attributes}});
    f.sample(2000, {c.word});
    EXPECT_EQ(f.run(), std::vector<std::string>{std::string("2000: HBM0=") + c.expected});
}

// U8.8 divides by 256: 0x1980 is 6528, giving 25.5. S7.1 is signed with one fraction bit: 0xF6 is
// -10, giving -5.0. The large scale example is chosen so that single precision shows in the first
// decimal; a double 0.1 would print 10000000.0. A factor of 0 must be applied rather than taken as
// absent, and DIVIDER has no part in the calculation.
INSTANTIATE_TEST_SUITE_P(
    Examples, Decoding,
    ::testing::Values(DecodeCase{"u8_8", {{"DATA-FORMAT", "U8.8"}}, "15:0", 0x1980, "25.5"},
                      DecodeCase{"field_of_the_word", {}, "23:16", 0xAB2D0000, "45.0"},
                      DecodeCase{"signed_q_format", {{"DATA-FORMAT", "S7.1"}}, "7:0", 0xF6, "-5.0"},
                      // 0.1 as a float is 0.100000001490116...
                      DecodeCase{"scale_in_single_precision", {{"SCALE-FACTOR", "0.1"}}, "31:0", 100000000,
                                 "10000000.1"},
                      DecodeCase{"scale_0", {{"SCALE-FACTOR", "0"}}, "15:0", 77, "0.0"},
                      DecodeCase{"divider_ignored", {{"DIVIDER", "10"}}, "15:0", 77, "77.0"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Both endpoints use the name HBM0, so the point left at 3000 is recognized by its value, 50 from
// endpoint 4. The sample at 4000 shows that the reset does not carry over.
TEST(JvxTelemThermals, DeviceResetSkipsTheEndpointAtThatSampleOnly) {
    Feature f({temperature(4, "GPU/HBM0"), temperature(5, "GPU/HBM0")});
    // Resets endpoint 5 at exactly the timestamp of the second sample.
    f.harness.environment().pmtDeviceResets[3000] = {5};
    f.sample(2000, {40, 41});
    f.sample(3000, {50, 51});
    f.sample(4000, {60, 61});
    EXPECT_EQ(f.run(), (std::vector<std::string>{"2000: HBM0=40.0 HBM0=41.0", "3000: HBM0=50.0",
                                                 "4000: HBM0=60.0 HBM0=61.0"}));
    EXPECT_NE(f.harness.takeLog().find("WARNING: dgfx-hbm-temp sample skipped as device is in too deep of a sleep "
                                       "state to read sample.\n"),
              std::string::npos);
}

// Engine resets are refused by the plug-in, so the engine drops the sample.
TEST(JvxTelemThermals, EngineResetsAreRefused) {
    Feature f({temperature(1, "GPU/HBM0")});
    // Asks the plug-in directly instead of going through run(), so the refusal itself is checked
    // and not its effect on a sample.
    EXPECT_EQ(f.plugin.reset(static_cast<Plugin::ResetReason>(0), 2000, f.harness.system()), 1);
}

// A set of attributes that leaves the counter without a usable entity name.
struct EntityCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attributes;
};

class CounterWithoutEntity : public ::testing::TestWithParam<EntityCase> {};

TEST_P(CounterWithoutEntity, RefusesTheMetadata) {
    Feature f({TelemCounter{1, "15:0", "Temperature", GetParam().attributes}});
    f.sample(2000, {40});
    // Calls the harness directly because the refusal shows in the return codes. The test looks for
    // a 1 anywhere among them, without fixing its position.
    const std::vector<int> results = f.harness.run(f.plugin);
    EXPECT_NE(std::find(results.begin(), results.end(), 1), results.end());
    EXPECT_TRUE(points(f.harness.writer()).empty());
    EXPECT_NE(f.harness.takeLog().find("WARNING: COUNTER0 declares no ENTITY=GPU/<name>\n"), std::string::npos);
}

// The three ways to end up without a name: no ENTITY at all, the device with nothing after it, and
// a name below a different device.
INSTANTIATE_TEST_SUITE_P(Cases, CounterWithoutEntity,
                         ::testing::Values(EntityCase{"missing", {}}, EntityCase{"device_only", {{"ENTITY", "GPU"}}},
                                           EntityCase{"other_device", {{"ENTITY", "CPU/x"}}}),
                         [](const ::testing::TestParamInfo<EntityCase>& info) { return std::string(info.param.name); });

// The short sample has one word for two counters. It comes first, so the point at 3000 also proves
// that a refused payload does not disturb the next one.
TEST(JvxTelemThermals, PayloadThatDoesNotLineUpIsRefused) {
    Feature f({temperature(1, "GPU/HBM0"), temperature(4, "GPU/HBM1")});
    f.sample(2000, {40});
    f.sample(3000, {50, 51});
    EXPECT_EQ(f.run(), std::vector<std::string>{"3000: HBM0=50.0 HBM1=51.0"});
    EXPECT_NE(f.harness.takeLog().find(
                  "WARNING: Number of counters in payload does not line up with the number of expected counters!\n"),
              std::string::npos);
}

// The only counter sits on endpoint 9, whose GUID is no GPU layout, so nothing can be reported.
TEST(JvxTelemThermals, EndpointOfAnotherDeviceFailsItsDescriptors) {
    Feature f({temperature(9, "GPU/HBM0")});
    f.sample(2000, {40});
    EXPECT_TRUE(f.run().empty());
    const std::string log = f.harness.takeLog();
    // The two warnings must follow each other directly: initDescriptors_i() writes the first, then
    // process() writes the second when that call fails.
    EXPECT_NE(log.find("WARNING: Unknown PMT type\nWARNING: PMT Value metric plugin failed to initialize descriptors\n"),
              std::string::npos);
    // The sample was read, but its metric stayed empty: the feature ends with that warning, not the note.
    EXPECT_EQ(log.find("NOTE: 'dgfx-hbm-temp' did not have enough valid samples to produce a table!"),
              std::string::npos);
    EXPECT_NE(log.find("WARNING: finalizeReport() called for non-existent/empty metric container\n"),
              std::string::npos);
}

class ThermalEndpoints : public ::testing::TestWithParam<hxtest::EndpointCase> {};

// HBM0 on card endpoint 1 reads 40 then 41, HBM1 on endpoint 2 reads 50 then 51: an endpoint whose
// GUID is no GPU layout is told once and left out, every reading of the other is reported, wherever
// the unknown one stands in the payload.
TEST_P(ThermalEndpoints, AnEndpointOfNoKnownDeviceIsLeftOutAndTheRestReported) {
    const hxtest::EndpointCase& c = GetParam();
    // The case decides which of the two counters comes first in the payload; the samples below are
    // built from the same case so that their words keep to that order.
    Feature f(hxtest::inPayloadOrder(c, temperature(1, "GPU/HBM0"), temperature(2, "GPU/HBM1")));
    // Endpoint 2 is not one of the fixture's endpoints because its GUID differs by case, so it has
    // to be added before the run.
    addEndpoint(f.harness, 2, c.guidOfB, 0x0003);
    hxtest::addEndpointSample(f.harness, 2000, c_hbm, c, 40, 50);
    hxtest::addEndpointSample(f.harness, 3000, c_hbm, c, 41, 51);
    EXPECT_EQ(f.run(), c.expected);
    // Two samples hit the unknown endpoint, yet it may be told only once. The word "values" is the
    // one the instance gives to its left-out list.
    hxtest::expectLeftOutTold(f.harness, f.harness.takeLog(), c_feature, 2, c.guidOfB, "values", c.told);
}

// The last case puts the unknown endpoint first in the payload. It would fail if process() gave up
// on the message instead of moving on to the next counter.
INSTANTIATE_TEST_SUITE_P(
    Devices, ThermalEndpoints,
    ::testing::Values(
        hxtest::EndpointCase{"both_known", false, c_cardGuid,
                             {"2000: HBM0=40.0 HBM1=50.0", "3000: HBM0=41.0 HBM1=51.0"}, false},
        hxtest::EndpointCase{"unknown_after_known", false, c_socGuid, {"2000: HBM0=40.0", "3000: HBM0=41.0"}, true},
        hxtest::EndpointCase{"unknown_before_known", true, c_socGuid, {"2000: HBM0=40.0", "3000: HBM0=41.0"}, true}),
    hxtest::endpointCaseName);

// No sample is added, so no reading is ever counted and the feature must end with the note instead
// of the empty-metric warning.
TEST(JvxTelemThermals, FeatureWithoutValuesEndsWithTheNote) {
    Feature f({temperature(1, "GPU/HBM0")});
    EXPECT_TRUE(f.run().empty());
    // Finalizes a second time after run() has done so, to see the return code; nothing was read in
    // between, so the outcome is the same.
    EXPECT_EQ(f.plugin.finalizeReports(), 1);
    ASSERT_FALSE(f.harness.environment().queuedTextMessages.empty());
    EXPECT_EQ(f.harness.environment().queuedTextMessages.back(),
              "NOTE: 'dgfx-hbm-temp' did not have enough valid samples to produce a table!");
}

// A later pass whose counters name an entity the endpoint's set-up did not make reports it too.
TEST(JvxTelemThermals, EntityAddedByALaterPassIsMade) {
    Feature f({temperature(1, "GPU/HBM0")});
    f.sample(2000, {40});
    f.harness.run(f.plugin);
    // Drops the first pass's output and records, so the expectation below covers the second pass
    // alone.
    f.harness.writer().lines.clear();
    f.harness.clearRecords();
    // Endpoint 1 is already set up with HBM0 from the first pass, so initDescriptors_i() is not
    // called again and element_i() has to make HBM7.
    addTelemMessage(f.harness, c_hbm, c_key, {temperature(1, "GPU/HBM7")});
    f.sample(3000, {70});
    EXPECT_EQ(f.run(), std::vector<std::string>{"3000: HBM7=70.0"});
}

// Ties the plug-in's identity and its number of capabilities to the policy and the table. A new
// row changes both counts of 4 here.
TEST(JvxTelemThermals, CapabilitiesFollowTheFeatureTable) {
    JvxTelemThermals plugin;
    EXPECT_EQ(plugin.getUUID(), "129b2525-592e-4e4e-98fc-f06d4b9564bd");
    ASSERT_EQ(c_jvxThermalsFeatureInfo.size(), 4u);
    EXPECT_EQ(c_jvxThermalsFeatureInfo.at(3).key, "PMT-DGFX-GT-TEMP");
    EXPECT_EQ(plugin.getCapabilities().size(), 4u);
}

}  // namespace
