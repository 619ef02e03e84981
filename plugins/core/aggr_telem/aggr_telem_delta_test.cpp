// Replays of telemetry counter samples through the delta-counter plug-ins
// (power, RAPL, count, bandwidth): decoding and scaling of counter fields,
// wraps, resets, endpoint resets, entities per telemetry device type, the
// RAPL energy unit and the bandwidth wrap notice.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aggr_telem/aggr_telem_bw.h"
#include "aggr_telem/aggr_telem_count.h"
#include "aggr_telem/aggr_telem_power.h"
#include "aggr_telem/aggr_telem_rapl_power.h"
#include "aggr_telem/aggr_telem_test_support.h"
#include "base/test_loggers.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "messages/metric.h"
#include "operations/testing/register_file_collector.h"
#include "system/keyvalue_metadata.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::TelemCounter;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;
using hxtest::linesWith;
using hxtest::pointValues;

// An endpoint's guid selects the device type, which decides where its values hang in the entity
// tree. The cases below expect SoC and chipset endpoints directly under the system, compute dies
// under a numbered CDIE entity, a card under an entity named from its PCI location, and nothing at
// all for an unknown guid.
constexpr uint32_t c_socGuid = 0x03072005;   // SoC-integrated endpoint
constexpr uint32_t c_dieGuid = 0x130671b2;   // compute-die endpoint
constexpr uint32_t c_cardGuid = 0x1e2f8200;  // discrete graphics card
constexpr uint32_t c_pchGuid = 0x01000e01;   // chipset endpoint
constexpr uint32_t c_unknownGuid = 0x12345678;
constexpr int c_socPwr = 7;  // "soc-pwr", title "SoC Power"

// One replay of a single counter. The bits are given as "high:low" within the 64-bit counter word,
// the samples are raw words before the field is cut out, and each expected string is one point,
// written as entity/component=value(duration). N samples give N - 1 points, because the first
// sample is just the base.
struct ScalingCase {
    const char* name;
    std::string bits;
    std::vector<std::pair<std::string, std::string>> declarations;
    std::vector<uint64_t> samples;
    std::vector<std::string> expected;
};

class DeltaScaling : public ::testing::TestWithParam<ScalingCase> {};

// Worked examples of the counter decoding: data formats, scale factor and divider, wraps by field width.
TEST_P(DeltaScaling, ReportsTheDecodedDeltas) {
    const ScalingCase& c = GetParam();
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_socPwr, "PMT-SOC-PWR", {{1, c.bits, "E", c.declarations}});
    uint64_t tsc = 1000;
    // The increment runs before each call, so samples land at 2000, 3000, 4000 and so on. The
    // first delta, reported at 3000, is expected with duration 2000: it is measured from 1000, not
    // from the first sample. Later deltas get the 1000 between neighbouring samples.
    for (uint64_t value : c.samples) harness.addCounters(tsc += 1000, 0, c_socPwr, 0, {value});
    AggrTelemPower plugin;
    ASSERT_EQ(plugin.addFeatureInstance(c_socPwr), 0);
    harness.runDirect(plugin);
    EXPECT_EQ(pointValues(harness.writer(), "SoC Power"), c.expected) << harness.takeLog();
}

// U8.8 has 8 fraction bits, so 256 and 768 decode to 1.0 and 3.0, a delta of 2.0. Scale and
// divider combine as 2 x 1000 / 4 = 500. A zero scale or an unparsable divider counts as 1, so 17
// - 10 stays 7. Wraps use the field width: 65530 to 5 in 16 bits is 6 + 5 = 11, and bits 23:16
// going from 0xFF to 0x01 is 2. An unchanged counter still yields a point of 0.0.
INSTANTIATE_TEST_SUITE_P(
    Examples, DeltaScaling,
    ::testing::Values(
        ScalingCase{"plain", "63:0", {}, {100, 250, 250}, {"SoC/E=150.0(2000)", "SoC/E=0.0(1000)"}},
        ScalingCase{"q8_8", "15:0", {{"DATA-FORMAT", "U8.8"}}, {256, 768}, {"SoC/E=2.0(2000)"}},
        ScalingCase{"scale_and_divider", "31:0", {{"SCALE-FACTOR", "1000"}, {"DIVIDER", "4"}}, {10, 12},
                    {"SoC/E=500.0(2000)"}},
        ScalingCase{"zero_scale_is_one", "31:0", {{"SCALE-FACTOR", "0"}, {"DIVIDER", "x"}}, {10, 17},
                    {"SoC/E=7.0(2000)"}},
        ScalingCase{"wrap_16_bit", "15:0", {}, {65530, 5}, {"SoC/E=11.0(2000)"}},
        ScalingCase{"wrap_64_bit", "63:0", {}, {std::numeric_limits<uint64_t>::max(), 1}, {"SoC/E=2.0(2000)"}},
        ScalingCase{"upper_field", "23:16", {}, {0x00FF0000, 0x00010000}, {"SoC/E=2.0(2000)"}}),
    [](const ::testing::TestParamInfo<ScalingCase>& info) { return std::string(info.param.name); });

// The entity column is headed "Device" unless the stored metric record supplies an ENTITY-GROUP
// under the metric-key prefix. No samples are added, which shows that the metric and its headings
// exist before any delta does.
TEST(AggrTelemPower, NamesItsColumnsAfterTheDeviceAndComponent) {
    for (const bool withGroup : {false, true}) {
        ReplayHarness harness;
        addEndpoint(harness, 1, c_socGuid);
        if (withGroup) harness.addMetricRecord(c_socPwr, {{"PMT-SOC-PWR_ENTITY-GROUP", "Rail"}});
        addTelemMessage(harness, c_socPwr, "PMT-SOC-PWR", {{1, "31:0", "E"}});
        AggrTelemPower plugin;
        harness.runDirect(plugin);
        const pwr::Metric* metric = plugin.instance(c_socPwr)->metric();
        ASSERT_NE(metric, nullptr);
        EXPECT_EQ(metric->getEntityGroupInfo()->getName(), withGroup ? "Rail" : "Device");
        EXPECT_EQ(metric->getDescriptorGroupInfo()->getName(), "Component");
        EXPECT_EQ(metric->getFeatureSwitchTag(), "PMT-SOC-PWR");
        EXPECT_EQ(metric->getMetricContainerTag(), "PMT-DELTA");
        EXPECT_EQ(metric->getQuantity(), pwr::Quantity::energy());
    }
}

// Resets of reason 0 (system state) and 1 (state 4): the sample at the reset only becomes the base.
TEST(AggrTelemDelta, ResetsRebaseAndReason0CarriesTheDuration) {
    // State 1 arrives as reason 0 and state 4 as reason 1. Both must hide the jump from 20 to 500,
    // so no point of 480 appears.
    for (const uint32_t state : {1u, 4u}) {
        ReplayHarness harness;
        addEndpoint(harness, 1, c_socGuid);
        addTelemMessage(harness, c_socPwr, "PMT-SOC-PWR", {{1, "31:0", "E"}});
        harness.addCounters(2000, 0, c_socPwr, 0, {10});
        harness.addCounters(3000, 0, c_socPwr, 0, {20});
        harness.addCounters(4000, 0, c_socPwr, 0, {500});
        harness.addCounters(4600, 0, c_socPwr, 0, {530});
        harness.addCounters(5000, 0, c_socPwr, 0, {540});
        // The reset has the same timestamp as the sample of 500, which therefore becomes the new
        // base, and the next delta is 530 - 500 = 30.
        harness.addReset(c_socPwr, 0, 4000, state);
        AggrTelemPower plugin;
        ASSERT_EQ(plugin.addFeatureInstance(c_socPwr), 0);
        harness.runDirect(plugin);
        // The two reasons differ in where the duration starts. Reason 0 restarts it at the reset,
        // 4600 - 4000 = 600, while reason 1 keeps counting from the last reported point, 4600 -
        // 3000 = 1600. The value of 30 is the same for both.
        const std::string afterReset = state == 1 ? "SoC/E=30.0(600)" : "SoC/E=30.0(1600)";
        EXPECT_EQ(pointValues(harness.writer(), "SoC Power"),
                  (std::vector<std::string>{"SoC/E=10.0(2000)", afterReset, "SoC/E=10.0(400)"}))
            << "state " << state << harness.takeLog();
    }
}

// Calls reset directly on an instance, without a plug-in around it or any metadata. A value
// outside the enum and RESET_OTHER both return 1, and a system-state reset returns 0 even though
// no sample has been seen yet.
TEST(AggrTelemDelta, InvalidResetReasonIsRefused) {
    ReplayHarness harness;
    AggrTelemPowerInstance instance(2, c_socPwr, "soc-pwr", "SoC Power", "PMT-SOC-PWR", "", "SoC");
    EXPECT_EQ(instance.reset(static_cast<Plugin::ResetReason>(7), 100, harness.system()), 1);
    EXPECT_NE(harness.takeLog().find("WARNING: Invalid reset reason given."), std::string::npos);
    EXPECT_EQ(instance.reset(Plugin::RESET_OTHER, 100, harness.system()), 1);
    EXPECT_EQ(instance.reset(Plugin::RESET_SYSTEM_STATE, 100, harness.system()), 0);
}

// Endpoint 2 is reset at 3000: its counter is skipped there and measured against the sample before.
TEST(AggrTelemDelta, EndpointResetSkipsOnlyThatEndpoint) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addEndpoint(harness, 2, c_socGuid);
    addTelemMessage(harness, c_socPwr, "PMT-SOC-PWR", {{1, "31:0", "A"}, {2, "31:0", "B"}});
    harness.addCounters(2000, 0, c_socPwr, 0, {10, 100});
    harness.addCounters(3000, 0, c_socPwr, 0, {15, 7});
    harness.addCounters(4000, 0, c_socPwr, 0, {18, 130});
    // Maps a timestamp to the endpoints reset at that time. The key equals the time of the second
    // sample, so the value 7 from endpoint 2 is neither reported nor kept as a base.
    harness.environment().pmtDeviceResets[3000] = {2};
    AggrTelemPower plugin;
    ASSERT_EQ(plugin.addFeatureInstance(c_socPwr), 0);
    harness.runDirect(plugin);
    // B is 130 - 100 = 30 and not 130 - 7 = 123, and its duration of 3000 spans the skipped
    // interval as well, from 1000 to 4000. A, on the other endpoint, keeps its normal rhythm of 5
    // and then 3. Values of one timestamp share one point.
    EXPECT_EQ(pointValues(harness.writer(), "SoC Power"),
              (std::vector<std::string>{"SoC/A=5.0(2000)", "SoC/A=3.0(1000) SoC/B=30.0(3000)"}));
    EXPECT_NE(harness.takeLog().find("soc-pwr sample skipped as device is in too deep of a sleep state"),
              std::string::npos);
}

// A device layout and the entities it should produce. An empty parents list means that nothing may
// be reported for the endpoint.
struct EntityCase {
    const char* name;
    uint32_t guid;
    std::vector<uint16_t> endpoints;  // one counter per endpoint, in this order
    uint16_t pciLocation;
    std::vector<std::string> parents;  // qualified names (below System) of the reporting entities, in first-use order
};

class DeltaEntities : public ::testing::TestWithParam<EntityCase> {};

TEST_P(DeltaEntities, FollowTheDeviceType) {
    const EntityCase& c = GetParam();
    ReplayHarness harness;
    std::vector<TelemCounter> counters;
    std::vector<uint64_t> first, second;
    // The component name carries the endpoint number, so counters on different endpoints stay
    // distinct even where their entities have the same name.
    for (uint16_t endpoint : c.endpoints) {
        addEndpoint(harness, endpoint, c.guid, c.pciLocation);
        counters.push_back({endpoint, "31:0", "E" + std::to_string(endpoint)});
    }
    addTelemMessage(harness, c_socPwr, "PMT-SOC-PWR", counters);
    // Each counter grows from 1 to 2, so each endpoint that can be placed has a non-zero delta and
    // its entity is used.
    for (size_t i = 0; i < c.endpoints.size(); ++i) {
        first.push_back(1);
        second.push_back(2);
    }
    // Builds the payload by hand: each counter is one 64-bit word of eight bytes, lowest byte
    // first, in the order in which the counters were declared.
    auto bytes = [](const std::vector<uint64_t>& values) {
        std::vector<uint8_t> out;
        for (uint64_t v : values)
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return out;
    };
    harness.addRecord(2000, 0, c_socPwr, 0, bytes(first));
    harness.addRecord(3000, 0, c_socPwr, 0, bytes(second));
    AggrTelemPower plugin;
    ASSERT_EQ(plugin.addFeatureInstance(c_socPwr), 0);
    harness.runDirect(plugin);
    const pwr::Metric* metric = plugin.instance(c_socPwr)->metric();
    std::vector<std::string> reported;
    // The metric may be null when no endpoint could be placed. The list then stays empty, which is
    // what the unknown guid expects.
    if (metric != nullptr) {
        for (const pwr::EntityHandle* entity : metric->getEntities()) reported.push_back(entity->getQualifiedName());
    }
    EXPECT_EQ(reported, c.parents) << harness.takeLog();
}

// Two SoC endpoints give two separate entities that share the name SoC. Dies are numbered in the
// order they are declared and not by endpoint number, so endpoint 7 becomes CDIE 0 and endpoint 3
// becomes CDIE 1. For the card, location 0x0203 shows up in the name as 3:2:0, low byte first.
INSTANTIATE_TEST_SUITE_P(
    DeviceTypes, DeltaEntities,
    ::testing::Values(EntityCase{"soc_one_endpoint", c_socGuid, {1}, 0, {"SoC"}},
                      EntityCase{"pch_one_endpoint", c_pchGuid, {1}, 0, {"SoC"}},
                      EntityCase{"soc_two_endpoints", c_socGuid, {1, 2}, 0, {"SoC", "SoC"}},
                      EntityCase{"compute_dies", c_dieGuid, {7, 3}, 0, {"CDIE 0/SoC", "CDIE 1/SoC"}},
                      EntityCase{"discrete_card", c_cardGuid, {1}, 0x0203, {"DGQUIL_3:2:0/SoC"}},
                      EntityCase{"unknown_guid", c_unknownGuid, {1}, 0, {}}),
    [](const ::testing::TestParamInfo<EntityCase>& info) { return std::string(info.param.name); });

// Outside input: a field beyond the 64-bit word and a payload of the wrong length.
TEST(AggrTelemDelta, RefusesBadRangesAndPayloads) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    // Bit 70 lies outside a 64-bit word, so the message metadata is refused with result 1 before
    // any sample is looked at.
    addTelemMessage(harness, c_socPwr, "PMT-SOC-PWR", {{1, "70:0", "E"}});
    AggrTelemPower badRange;
    EXPECT_EQ(harness.runDirect(badRange), std::vector<int>{1});

    ReplayHarness second;
    addEndpoint(second, 1, c_socGuid);
    addTelemMessage(second, c_socPwr, "PMT-SOC-PWR", {{1, "31:0", "E"}});
    // This part drives the plug-in step by step in place of runDirect, so that one malformed
    // record can be handed to process and its return value read. Metadata has to come first, since
    // it sets how many counters a payload must hold.
    AggrTelemPower plugin;
    plugin.setId(second.pluginId());
    ASSERT_EQ(plugin.processMetadata(second.system(), second.metadata()[0]), 0);
    plugin.initReports(nullptr, second.system());
    second.takeLog();
    std::vector<uint8_t> record(15 + 17, 0);
    auto* msg = reinterpret_cast<hx_driver_msg*>(record.data());
    msg->tsc = 5000;
    msg->metricId = c_socPwr;
    msg->payloadLength = 17;  // two counters where one is expected
    const auto& output = *static_cast<hxtest::RecordingLogger*>(second.environment().outputLogger);
    // Remembers how much had been logged so far, so that the comparison below covers just the text
    // from the two refused calls. The same record is sent twice to show that the warning is
    // repeated and not limited to the first refusal.
    const size_t before = output.all().size();
    EXPECT_EQ(plugin.process(second.system(), msg), 1);
    EXPECT_EQ(plugin.process(second.system(), msg), 1);
    const std::string warning =
        "WARNING: Number of counters in payload does not line up with the number of expected counters!\n";
    EXPECT_EQ(output.all().substr(before), warning + warning) << "a level-2 warning per refused sample";
    second.takeLog();
    // Both remaining calls are cheap exits: an id without an instance returns 1, while a null
    // message is accepted as nothing to do and returns 0.
    msg->metricId = 9;  // a valid feature that was not requested
    EXPECT_EQ(plugin.process(second.system(), msg), 1);
    EXPECT_EQ(plugin.process(second.system(), nullptr), 0);
}

// A single sample sets the base and gives no delta, so there is nothing to tabulate. The note goes
// to two places: the log gets it with a line break, the queue of text messages without one.
TEST(AggrTelemDelta, FeatureWithoutDeltasPrintsAndQueuesTheNote) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_socPwr, "PMT-SOC-PWR", {{1, "31:0", "E"}});
    harness.addCounters(2000, 0, c_socPwr, 0, {10});
    AggrTelemPower plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    const std::string note = "NOTE: 'soc-pwr' did not have enough valid samples to produce a table!";
    EXPECT_NE(harness.takeLog().find(note + "\n"), std::string::npos);
    ASSERT_FALSE(harness.environment().queuedTextMessages.empty());
    EXPECT_EQ(harness.environment().queuedTextMessages.back(), note);
}

TEST(AggrTelemFrame, AddsFeatureInstancesOnlyForTableRows) {
    ReplayHarness harness;
    AggrTelemPower plugin;
    harness.takeLog();
    // Ids 2 and 6 are refused although they are lower than the accepted ids 7 and 17, so validity
    // depends on a row in the feature table and not on an upper limit.
    for (const int id : {2, 6, 18, 300}) {
        EXPECT_EQ(plugin.addFeatureInstance(id), 1) << id;
    }
    EXPECT_NE(harness.takeLog().find("ERROR: int AggrTelemPower::addFeatureInstance(const int): Invalid metric id 2\n"),
              std::string::npos);
    EXPECT_EQ(plugin.addFeatureInstance(17), 0);
    AggrTelemPowerInstance* first = plugin.instance(17);
    // Adding a feature again succeeds and keeps the existing instance, so pointers obtained
    // earlier stay valid and its state is not replaced.
    EXPECT_EQ(plugin.addFeatureInstance(17), 0);
    EXPECT_EQ(plugin.instance(17), first);
    EXPECT_EQ(plugin.initReports(nullptr, harness.system()), 0);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(plugin.initializeCollection(messages, metadata, {}, harness.system(), {"no-such-feature", "P"}), 1);
}

TEST(AggrTelemRaplPower, StoresTheUnitAndScalesByIt) {
    hxtest::ScopedEnvironment scope(0);
    hxtest::RegisterFileCollector registers;
    // The unit counter reads 0xE03. Shifted right by 8 bits this is 0xE = 14, the value the stored
    // record must contain. TWICE resolves to two locations, which leaves no single value to read.
    registers.setCounterLocations("PKG_UNIT", {{0xA1, 2, 5, ""}});
    registers.setSample(0xA1, 2, 5, 0xE03);
    registers.setCounterLocations("TWICE", {{0xA1, 2, 5, ""}, {0xA1, 3, 5, ""}});
    pwr::SystemMetadata system;
    AggrTelemRaplPower plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    // The configuration key is the metric key, an underscore and PWR-UNIT. The stored record drops
    // the prefix and keeps PWR-UNIT alone.
    ASSERT_EQ(plugin.initializeCollection(messages, metadata, {{"PMT-PKG-PWR_PWR-UNIT", "PKG_UNIT"}}, system,
                                          {"pkg-pwr", "PLAT"}),
              0);
    ASSERT_EQ(metadata.size(), 1u);
    // The collection hands over raw pointers in the vector, and the caller must free them.
    // Clearing the vector later drops the pointer but not the record, which this unique_ptr still
    // owns.
    std::unique_ptr<pwr::Metadata> owned(metadata[0]);
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(owned.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getValues(), (std::vector<std::pair<std::string, std::string>>{{"PWR-UNIT", "14"}}));

    // A unit counter on two endpoints cannot be read: the feature is not collected.
    metadata.clear();
    EXPECT_EQ(plugin.initializeCollection(messages, metadata, {{"PMT-DRAM-PWR_PWR-UNIT", "TWICE"}}, system,
                                          {"dram-pwr", "PLAT"}),
              1);
    EXPECT_TRUE(metadata.empty());
    // A failed collection leaves no half-made instance behind, so the same feature can be tried
    // again with other settings, as happens next.
    EXPECT_EQ(plugin.instance(1), nullptr);

    // No unit counter configured: the feature is collected with a record that holds no unit.
    EXPECT_EQ(plugin.initializeCollection(messages, metadata, {{"OTHER", "x"}}, system, {"dram-pwr", "PLAT"}), 0);
    ASSERT_EQ(metadata.size(), 1u);
    std::unique_ptr<pwr::Metadata> unitless(metadata[0]);
    const auto* empty = dynamic_cast<const pwr::MetricMetadata*>(unitless.get());
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->getValues().empty());
    EXPECT_NE(plugin.instance(1), nullptr);
}

struct StoredUnitCase {
    const char* name;
    const char* unit;  // the stored PWR-UNIT, or null for none
    uint64_t delta;    // the counter's growth between the two samples
    std::string expected;
};

class RaplStoredUnit : public ::testing::TestWithParam<StoredUnitCase> {};

// The energy of a delta is delta x 1000 / 2^unit millijoules, whatever unit the collection stored.
TEST_P(RaplStoredUnit, ScalesTheProcessedCollection) {
    const StoredUnitCase& c = GetParam();
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    // The ENTITY-GROUP in this record must have no effect: the heading checked below stays
    // "Device".
    if (c.unit != nullptr) harness.addMetricRecord(0, {{"PWR-UNIT", c.unit}, {"ENTITY-GROUP", "Ignored"}});
    // The declared scale factor of 7 must not be applied, because the energy unit alone sets the
    // scale here. Were it used, the unit_14 case would give 7000 and not 1000.
    addTelemMessage(harness, 0, "PMT-PKG-PWR", {{1, "63:0", "E", {{"SCALE-FACTOR", "7"}}}});
    harness.addCounters(2000, 0, 0, 0, {0});
    harness.addCounters(3000, 0, 0, 0, {c.delta});
    AggrTelemRaplPower plugin;
    harness.runDirect(plugin);
    const std::string log = harness.takeLog();
    EXPECT_EQ(pointValues(harness.writer(), "Package Power"), std::vector<std::string>{c.expected}) << log;
    const pwr::Metric* metric = plugin.instance(0)->metric();
    ASSERT_NE(metric, nullptr);
    EXPECT_EQ(metric->getEntityGroupInfo()->getName(), "Device");
    // Without the unit the values are counter units x 1000, and their unit says so.
    ASSERT_NE(metric->getQuantity(), nullptr);
    EXPECT_EQ(metric->getQuantity()->toUnitsString(), c.unit != nullptr ? "mJ" : "counts x 1000");
    EXPECT_EQ(log.find("holds no energy unit") != std::string::npos, c.unit == nullptr);
}

// With unit 14, 16384 x 1000 / 2^14 = 1000, and with unit 63, 2^62 x 1000 / 2^63 = 500. Units of
// 31 and above would break a 32-bit integer shift. 2^2000 exceeds the range of a double, and the
// result must then come out as 0. With no unit the delta is just multiplied by 1000.
INSTANTIATE_TEST_SUITE_P(
    Units, RaplStoredUnit,
    ::testing::Values(StoredUnitCase{"unit_14", "14", 16384, "Package/E=1000.0(2000)"},
                      StoredUnitCase{"unit_0", "0", 3, "Package/E=3000.0(2000)"},
                      StoredUnitCase{"unit_31", "31", uint64_t{1} << 31, "Package/E=1000.0(2000)"},
                      StoredUnitCase{"unit_40", "40", uint64_t{1} << 40, "Package/E=1000.0(2000)"},
                      StoredUnitCase{"unit_63", "63", uint64_t{1} << 62, "Package/E=500.0(2000)"},
                      StoredUnitCase{"unit_beyond_a_double", "2000", uint64_t{1} << 62, "Package/E=0.0(2000)"},
                      StoredUnitCase{"no_unit", nullptr, 16384, "Package/E=16384000.0(2000)"}),
    [](const ::testing::TestParamInfo<StoredUnitCase>& info) { return std::string(info.param.name); });

// Each instance has a quantity object of its own, hence the pointer comparison. The result 1 from
// getRateConversion means that no rate exists for a count, so no per-second figure can be derived
// from it.
TEST(AggrTelemCount, EachInstanceCountsOccurrencesWithoutRate) {
    ReplayHarness harness;
    AggrTelemCount plugin;
    ASSERT_EQ(plugin.addFeatureInstance(0), 0);
    ASSERT_EQ(plugin.addFeatureInstance(4), 0);
    EXPECT_EQ(plugin.addFeatureInstance(19), 1);
    ASSERT_EQ(plugin.initReports(nullptr, harness.system()), 0);
    const pwr::Quantity* a = plugin.instance(0)->metric()->getQuantity();
    const pwr::Quantity* b = plugin.instance(4)->metric()->getQuantity();
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->toQuantityString(), "Occurrence");
    EXPECT_EQ(a->toUnitsString(), "Count");
    const pwr::Quantity* rate = nullptr;
    double factor = 0;
    EXPECT_EQ(a->getRateConversion(rate, factor), 1);
}

// One record of the display-bandwidth feature with its two counters.
std::vector<uint8_t> bandwidthRecord(uint64_t tsc, uint64_t read, uint64_t write) {
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg));
    auto* msg = reinterpret_cast<hx_driver_msg*>(bytes.data());
    msg->tsc = tsc;
    msg->metricId = 1;
    msg->payloadLength = 16;
    for (uint64_t value : {read, write})
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return bytes;
}

TEST(AggrTelemBW, BackwardStepsCountZeroAndAreNoticedOncePerProcess) {
    // The notice is given once per process, so its state outlives a test. Without rearming, an
    // earlier test that triggered it would silence this one.
    AggrTelemBW::rearmWrapNotice();
    ReplayHarness harness;
    const auto& error = *static_cast<hxtest::RecordingLogger*>(harness.environment().errorLogger);
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, 1, "PMT-DISPLAY-BW", {{1, "31:0", "Read"}, {1, "31:0", "Write"}});
    harness.addCounters(2000, 0, 1, 0, {100, 5});
    harness.addCounters(3000, 0, 1, 0, {300, 5});
    harness.addCounters(4000, 0, 1, 0, {250, 5});
    harness.addCounters(5000, 0, 1, 0, {400, 5});
    AggrTelemBW plugin;
    harness.runDirect(plugin);
    // The step from 300 back to 250 counts as 0 and not as a 32-bit wrap, but 250 still becomes
    // the new base, so the next delta is 400 - 250 = 150. Bandwidth values print as whole numbers.
    EXPECT_EQ(pointValues(harness.writer(), "Display Bandwidth"),
              (std::vector<std::string>{"Display/Read=200(2000) Display/Write=0(2000)",
                                        "Display/Read=0(1000) Display/Write=0(1000)",
                                        "Display/Read=150(1000) Display/Write=0(1000)"}));
    const std::string text =
        "Info: Memory bandwidth counters (from PMT) appear to have reset or wrapped around 1 times.\n";
    EXPECT_EQ(linesWith(harness.writer(), "header: "), std::vector<std::string>{"header: " + text});
    EXPECT_EQ(error.all(), text) << "one level-1 line";
    EXPECT_EQ(plugin.instance(1)->metric()->getDescriptorGroupInfo()->getName(), "Event");
    EXPECT_EQ(plugin.instance(1)->metric()->getEntityGroupInfo()->getName(), "Device");

    // A second collection of the same plug-in: two counters step back once each; the count goes on
    // and nothing is noticed again, neither by this plug-in nor by a new one.
    harness.writer().lines.clear();
    ASSERT_EQ(plugin.initReports(nullptr, harness.system()), 0);
    // Read falls from 500 to 10 and Write from 9 to 1, which adds two steps to the one already
    // counted and makes 3. The new plug-in replays the original four samples and starts its own
    // count, ending at 1.
    for (const auto& record : {bandwidthRecord(7000, 500, 9), bandwidthRecord(8000, 10, 1)}) {
        EXPECT_EQ(plugin.process(harness.system(), reinterpret_cast<const hx_driver_msg*>(record.data())), 0);
    }
    plugin.finalizeReports();
    EXPECT_EQ(plugin.instance(1)->wrapCount(), 3u);
    AggrTelemBW another;
    harness.runDirect(another);
    EXPECT_EQ(another.instance(1)->wrapCount(), 1u);
    EXPECT_TRUE(linesWith(harness.writer(), "header: ").empty());
    EXPECT_EQ(error.all(), text);
}

// At debug level 0 the first notice only reaches the writers, and its line is not given later.
// The notice counts the steps of every instance of the plug-in.
TEST(AggrTelemBW, AtDebugLevel0TheNoticeReachesOnlyTheWriters) {
    // IO steps back twice (100, 50, 10) and PCIe once (9, 8), so the text must say 3 although two
    // instances share the count.
    AggrTelemBW::rearmWrapNotice();
    ReplayHarness harness;
    const auto& error = *static_cast<hxtest::RecordingLogger*>(harness.environment().errorLogger);
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, 5, "PMT-IO-BW", {{1, "31:0", "Read"}});
    addTelemMessage(harness, 3, "PMT-PCIE-BW", {{1, "31:0", "Bytes"}});
    harness.addCounters(2000, 0, 5, 0, {100});
    harness.addCounters(3000, 0, 5, 0, {50});
    harness.addCounters(4000, 0, 5, 0, {10});
    harness.addCounters(2000, 0, 3, 0, {9});
    harness.addCounters(3000, 0, 3, 0, {8});
    harness.environment().debugLevel = 0;
    AggrTelemBW quiet;
    harness.runDirect(quiet);
    EXPECT_EQ(linesWith(harness.writer(), "header: "),
              std::vector<std::string>{"header: Info: Memory bandwidth counters (from PMT) appear to have reset or "
                                       "wrapped around 3 times.\n"});
    EXPECT_EQ(error.all(), "");

    // Raising the level afterwards brings nothing back: the quiet run used up the notice for the
    // whole process, including its error-log line.
    harness.environment().debugLevel = 2;
    harness.writer().lines.clear();
    AggrTelemBW loud;
    harness.runDirect(loud);
    EXPECT_TRUE(linesWith(harness.writer(), "header: ").empty());
    EXPECT_EQ(error.all(), "");
}

// Instances finalise in metric id order, and the notice comes with the first one
// whose counters stepped back, before its tables: PCIe (3) steps never, IO (5)
// once and NPU (12) twice.
TEST(AggrTelemBW, TheNoticePrecedesTheTablesOfTheFirstInstanceThatSteppedBack) {
    AggrTelemBW::rearmWrapNotice();
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, 3, "PMT-PCIE-BW", {{1, "31:0", "Bytes"}});
    addTelemMessage(harness, 5, "PMT-IO-BW", {{1, "31:0", "Read"}});
    addTelemMessage(harness, 12, "PMT-NPU-BW", {{1, "31:0", "Bytes"}});
    harness.addCounters(2000, 0, 3, 0, {1});
    harness.addCounters(3000, 0, 3, 0, {2});
    harness.addCounters(2000, 0, 5, 0, {100});
    harness.addCounters(3000, 0, 5, 0, {50});
    harness.addCounters(2000, 0, 12, 0, {30});
    harness.addCounters(3000, 0, 12, 0, {20});
    harness.addCounters(4000, 0, 12, 0, {10});
    AggrTelemBW plugin;
    harness.runDirect(plugin);
    std::vector<std::string> order;
    // Reduces the output to the order of notices and features. A feature with several tables in a
    // row is entered once, and 7 is the length of the "table: " prefix. A call of rfind with
    // position 0 tests whether the line starts with the text.
    for (const std::string& line : harness.writer().lines) {
        if (line.rfind("header: ", 0) == 0) {
            order.push_back(line);
        } else if (line.rfind("table: ", 0) == 0) {
            const std::string title = line.substr(7);
            for (const char* feature : {"PCIe", "IO", "Neural"}) {
                if (title.rfind(feature, 0) == 0 && (order.empty() || order.back() != feature)) {
                    order.push_back(feature);
                }
            }
        }
    }
    // The notice already says 3 when IO finalises, although two of those steps belong to the NPU
    // instance, which comes later. The total is therefore taken over all instances and not
    // accumulated as each one finishes.
    EXPECT_EQ(order, (std::vector<std::string>{"PCIe",
                                                "header: Info: Memory bandwidth counters (from PMT) appear to have "
                                                "reset or wrapped around 3 times.\n",
                                                "IO", "Neural"}))
        << harness.writer().dump();
}

// One count times 1234.9 is reported as 1234, so the fraction is cut off and not rounded up to
// 1235. The counter only grows, so no wrap notice is expected either.
TEST(AggrTelemBW, ScaledBytesAreWholeNumbers) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, 12, "PMT-NPU-BW", {{1, "31:0", "Bytes", {{"SCALE-FACTOR", "1234.9"}}}});
    harness.addCounters(2000, 0, 12, 0, {1});
    harness.addCounters(3000, 0, 12, 0, {2});
    AggrTelemBW plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(pointValues(harness.writer(), "Neural Processing Unit (NPU) to Memory Bandwidth"),
              std::vector<std::string>{"NPU/Bytes=1234(2000)"});
    EXPECT_TRUE(linesWith(harness.writer(), "header: ").empty());
}

// Message metadata read again after the first samples adds a counter on a second endpoint: the first
// record of the longer list is a new baseline (no point at it, no deltas against values it never had), the
// next one is reported.
TEST(AggrTelemPower, MetadataThatGrowsTheCounterListStartsANewBaseline) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addEndpoint(harness, 2, c_socGuid);
    addTelemMessage(harness, c_socPwr, "PMT-SOC-PWR", {{1, "63:0", "E"}});
    AggrTelemPower plugin;
    ASSERT_EQ(plugin.addFeatureInstance(c_socPwr), 0);
    // Open, deliver and close are separate steps here, so that metadata can arrive between two
    // batches of records.
    harness.openDirect(plugin);
    harness.addCounters(2000, 0, c_socPwr, 0, {100});
    harness.addCounters(3000, 0, c_socPwr, 0, {150});
    harness.deliverRecords(plugin);
    // The new declaration is appended to the known counters, so records now need two words, E
    // first and F second.
    const pwr::MsgMetadata& later = addTelemMessage(harness, c_socPwr, "PMT-SOC-PWR", {{2, "63:0", "F"}});
    ASSERT_EQ(plugin.processMetadata(harness.system(), &later), 0) << harness.takeLog();
    harness.addCounters(4000, 0, c_socPwr, 0, {400, 1000});
    harness.addCounters(5000, 0, c_socPwr, 0, {460, 1030});
    harness.deliverRecords(plugin);
    harness.closeDirect(plugin);
    // No point may appear at 4000, where the old list has no previous value for F. At 5000, E is
    // 460 - 400 = 60, measured from the new base and not from 150, while its duration runs from
    // the last point: 5000 - 3000 = 2000. The 23 characters compared end right after the value of
    // E.
    const std::vector<std::string> points = linesWith(harness.writer(), "point SoC Power @");
    ASSERT_EQ(points.size(), 2u) << harness.takeLog();
    EXPECT_EQ(points[0].substr(points[0].find('@')), "@3000: SoC/E=50.0(2000)");
    EXPECT_EQ(points[1].substr(points[1].find('@'), 23), "@5000: SoC/E=60.0(2000)");
}

}  // namespace

