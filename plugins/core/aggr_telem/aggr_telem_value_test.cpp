// Replays of telemetry readings through the thermal plug-in and its value
// instances: decoding and scaling of fields, the unapplied divider, entities
// per endpoint kind, endpoint resets and the plug-in's refusal of resets.
#include <gtest/gtest.h>

#include "aggr_telem/aggr_telem_test_support.h"
#include "aggr_telem/aggr_telem_thermals.h"
#include "base/test_loggers.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "messages/metric.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::addEndpoint;
using hxtest::addTelemMessage;
using hxtest::pointValues;

// Endpoints with this GUID are placed as SoC devices.
constexpr uint32_t c_socGuid = 0x03072005;
// Endpoints with this GUID are placed under numbered compute dies, which gives the CDIE- names
// expected below.
constexpr uint32_t c_dieGuid = 0x130671b2;
constexpr int c_socTemp = 5;  // "soc-temp", title "SoC Domain Temperatures"

// One field, one reading and the text it should produce. The bits are written "msb:lsb". In the
// expected text, the number in brackets is the TSC distance to the field's previous value, or to
// 1000 for its first one: a first sample at 2000 shows 1000.
struct ReadingCase {
    const char* name;
    std::string bits;
    std::vector<std::pair<std::string, std::string>> declarations;
    uint64_t reading;
    std::string expected;
    const char* warning;  // expected in the log, or null
};

class ThermalReadings : public ::testing::TestWithParam<ReadingCase> {};

// Sends a single reading through a whole collection, from metadata to the written point, so
// extraction, format and scale are checked together. The log is searched just for rows that name a
// warning.
TEST_P(ThermalReadings, ReportTheDecodedValue) {
    const ReadingCase& c = GetParam();
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_socTemp, "PMT-SOC-TEMP", {{1, c.bits, "Die", c.declarations}});
    harness.addCounters(2000, 0, c_socTemp, 0, {c.reading});
    AggrTelemThermals plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(pointValues(harness.writer(), "SoC Domain Temperatures"), std::vector<std::string>{c.expected});
    if (c.warning != nullptr) {
        EXPECT_NE(harness.takeLog().find(c.warning), std::string::npos);
    }
}

// The q_format row reads 0x2A80 as U8.8: 10880 / 256 = 42.5. The signed row reads 0xFE as an 8-bit
// two's complement number, -2. The divider row keeps 50 and expects the attribute's name in the
// log, and a scale of 0 or "x" turns 50 into 0.
INSTANTIATE_TEST_SUITE_P(
    Examples, ThermalReadings,
    ::testing::Values(
        ReadingCase{"raw_bits", "15:8", {}, 0x2A00, "Die=42.0(1000)", nullptr},
        ReadingCase{"half_scale", "15:8", {{"SCALE-FACTOR", "0.5"}}, 0x2A00, "Die=21.0(1000)", nullptr},
        ReadingCase{"q_format", "15:0", {{"DATA-FORMAT", "U8.8"}}, 0x2A80, "Die=42.5(1000)", nullptr},
        ReadingCase{"signed", "7:0", {{"DATA-FORMAT", "S8.0"}}, 0xFE, "Die=-2.0(1000)", nullptr},
        ReadingCase{"divider_not_applied", "7:0", {{"DIVIDER", "10"}}, 50, "Die=50.0(1000)", "DIVIDER"},
        ReadingCase{"zero_scale_reads_zero", "7:0", {{"SCALE-FACTOR", "0"}}, 50, "Die=0.0(1000)", nullptr},
        ReadingCase{"unparsable_scale_reads_zero", "7:0", {{"SCALE-FACTOR", "x"}}, 50, "Die=0.0(1000)", nullptr}),
    [](const ::testing::TestParamInfo<ReadingCase>& info) { return std::string(info.param.name); });

// Two counters expected, one in the payload: each such sample is refused with a level-2 warning.
TEST(AggrTelemThermals, EachPayloadThatDoesNotLineUpIsRefused) {
    // The first two records carry one word for two declared counters, and the third carries both.
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_socTemp, "PMT-SOC-TEMP", {{1, "7:0", "A"}, {1, "15:8", "B"}});
    harness.addCounters(2000, 0, c_socTemp, 0, {40});
    harness.addCounters(3000, 0, c_socTemp, 0, {41});
    // Both fields decode to 42: 0x2A from bits 7:0 of the first word and 0x2A from bits 15:8 of
    // the second. Since this is the first accepted record, its distance is 4000 - 1000 = 3000.
    harness.addCounters(4000, 0, c_socTemp, 0, {0x2A, 0x2A00});
    AggrTelemThermals plugin;
    harness.openDirect(plugin);
    const auto& output = *static_cast<hxtest::RecordingLogger*>(harness.environment().outputLogger);
    // Taken after opening, so that messages from the setup stay out of the comparison.
    const size_t before = output.all().size();
    harness.deliverRecords(plugin);
    const std::string warning =
        "WARNING: Number of counters in payload does not line up with the number of expected counters!\n";
    // The exact match also shows that the third record, which lines up, logs nothing.
    EXPECT_EQ(output.all().substr(before), warning + warning);
    harness.closeDirect(plugin);
    EXPECT_EQ(pointValues(harness.writer(), "SoC Domain Temperatures"),
              std::vector<std::string>{"A=42.0(3000) B=42.0(3000)"});
}

TEST(AggrTelemThermals, MetricIdentityAndFieldNamedLikeTheDevice) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_socTemp, "PMT-SOC-TEMP", {{1, "7:0", "soc"}, {1, "15:8", "Ring"}});
    // Bits 7:0 of 0x1020 are 0x20, or 32, and bits 15:8 of 0x3040 are 0x30, or 48. The other byte
    // of each word differs, so a field read from the wrong bits would change the result.
    harness.addCounters(2000, 0, c_socTemp, 0, {0x1020, 0x3040});
    AggrTelemThermals plugin;
    harness.runDirect(plugin);
    const pwr::Metric* metric = plugin.instance(c_socTemp)->metric();
    ASSERT_NE(metric, nullptr);
    EXPECT_EQ(metric->getFeatureSwitchTag(), "PMT-SOC-TEMP");
    EXPECT_EQ(metric->getMetricContainerTag(), "PMT-VALUE");
    EXPECT_EQ(metric->getQuantity(), pwr::Quantity::temperature());
    EXPECT_EQ(metric->getDescriptorGroupInfo()->getName(), "Component Name");
    EXPECT_EQ(pointValues(harness.writer(), "SoC Domain Temperatures"),
              std::vector<std::string>{"SoC=32.0(1000) Ring=48.0(1000)"});
    std::vector<std::string> names;
    for (const pwr::EntityHandle* e : metric->getEntities()) names.push_back(e->getQualifiedName());
    // The field "soc" shares the device's entity, so there is no SoC/soc beside it, and the
    // device's own spelling is the one reported.
    EXPECT_EQ(names, (std::vector<std::string>{"SoC", "SoC/Ring"}));
}

TEST(AggrTelemThermals, ComputeDiesAreNumberedInOrderOfFirstSample) {
    ReplayHarness harness;
    addEndpoint(harness, 7, c_dieGuid);
    addEndpoint(harness, 3, c_dieGuid);
    // Endpoint 7 comes before endpoint 3 in the message and so in the payload. It is set up first
    // and gets number 0, which shows that the numbers do not follow the endpoint ids.
    addTelemMessage(harness, 11, "PMT-CDIE-CORE-TEMP", {{7, "7:0", "CDie"}, {3, "7:0", "CDie"}});
    harness.addCounters(2000, 0, 11, 0, {40, 41});
    AggrTelemThermals plugin;
    harness.runDirect(plugin);
    std::vector<std::string> names;
    for (const pwr::EntityHandle* e : plugin.instance(11)->metric()->getEntities()) names.push_back(e->getQualifiedName());
    EXPECT_EQ(names, (std::vector<std::string>{"CDIE-0/CDie", "CDIE-1/CDie"}));
}

TEST(AggrTelemThermals, EndpointResetSkipsItsCountersAtThatSampleOnly) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addEndpoint(harness, 3, c_socGuid);
    addTelemMessage(harness, c_socTemp, "PMT-SOC-TEMP", {{1, "7:0", "A"}, {3, "7:0", "B"}});
    harness.addCounters(2000, 0, c_socTemp, 0, {10, 30});
    harness.addCounters(3000, 0, c_socTemp, 0, {11, 31});
    // Endpoint 3 resets at the TSC of the first record, so its value 30 has to disappear while
    // endpoint 1 still reports 10 from the same record.
    harness.environment().pmtDeviceResets[2000] = {3};
    AggrTelemThermals plugin;
    harness.runDirect(plugin);
    // B first appears at 3000 with a distance of 2000, because the skipped reading left no value
    // behind.
    EXPECT_EQ(pointValues(harness.writer(), "SoC Domain Temperatures"),
              (std::vector<std::string>{"A=10.0(1000)", "A=11.0(1000) B=31.0(2000)"}));
}

TEST(AggrTelemThermals, RecordAtARecordedResetIsDropped) {
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_socTemp, "PMT-SOC-TEMP", {{1, "7:0", "Die"}});
    harness.addCounters(2000, 0, c_socTemp, 0, {10});
    harness.addCounters(3000, 0, c_socTemp, 0, {20});
    // The reset has the same TSC as the second record. The instance refuses resets with 1, so that
    // record is not processed and 20 does not appear.
    harness.addReset(c_socTemp, 0, 3000);
    AggrTelemThermals plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(pointValues(harness.writer(), "SoC Domain Temperatures"), std::vector<std::string>{"Die=10.0(1000)"});
    // The thermal table has no row with id 3, so no instance can be made for it.
    EXPECT_EQ(plugin.addFeatureInstance(3), 1);
    EXPECT_NE(harness.takeLog().find("ERROR: Non-existent metricID found!\n"), std::string::npos);
}

// A later pass reports into an empty metric of its own.
TEST(AggrTelemThermals, InstanceWithoutSamplesNotesItAndALaterPassGetsAnEmptyMetric) {
    // Declares a counter but adds no records, so no field is ever read and the instance has no
    // valid sample to finalize.
    ReplayHarness harness;
    addEndpoint(harness, 1, c_socGuid);
    addTelemMessage(harness, c_socTemp, "PMT-SOC-TEMP", {{1, "7:0", "Die"}});
    AggrTelemThermals plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_EQ(harness.environment().queuedTextMessages.back(),
              "NOTE: 'soc-temp' did not have enough valid samples to produce a table!");
    // The earlier pass already made a metric, so this call goes through the branch that clears the
    // collection state and replaces it.
    EXPECT_EQ(plugin.initReports(nullptr, harness.system()), 0);
    ASSERT_NE(plugin.instance(c_socTemp)->metric(), nullptr);
    EXPECT_TRUE(plugin.instance(c_socTemp)->metric()->isEmpty());
}

// Frequency and voltage are compared by pointer, which relies on their factories handing out the
// same object each time. Percent is created on request, so its unit text is compared instead.
TEST(AggrTelemValueInstance, QuantityBySelector) {
    ReplayHarness harness;
    using V = AggrTelemValueInstance;
    EXPECT_EQ(V(2, 0, "f", "F", V::FREQUENCY, "", "K", "SoC").quantity(), pwr::Quantity::frequency());
    EXPECT_EQ(V(2, 0, "v", "V", V::VOLTAGE, "", "K", "SoC").quantity(), pwr::Quantity::voltage());
    EXPECT_EQ(V(2, 0, "p", "P", V::PERCENT, "", "K", "SoC").quantity()->toUnitsString(), "%");
    // The enum has a fixed underlying type, so casting 9 is well defined. It matches no case,
    // leaves the quantity null and makes initReports() return 1.
    V invalid(2, 0, "x", "X", static_cast<V::QuantityType>(9), "", "K", "SoC");
    EXPECT_EQ(invalid.quantity(), nullptr);
    EXPECT_EQ(invalid.initReports(nullptr, harness.system()), 1);
}

}  // namespace

