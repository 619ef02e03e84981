// The telemetry debug tables through the engine's order: counter keys and column
// entries, S0ix requirement words and blocking-device mappings read at set-up,
// entities with column attributes, endpoint descriptors, residencies in clock
// ticks, "Unknown" on resets, and the metadata and records that are refused.
#include <gtest/gtest.h>

#include "aggr_telem/aggr_telem_dbg.h"
#include "aggr_telem/aggr_telem_test_support.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "system/keyvalue_metadata.h"
#include "testing/metric_plugin_harness.h"

namespace {

using hxtest::MetricPluginHarness;

constexpr uint32_t c_socGuid = 0x03072005;  // SoC-integrated endpoint
constexpr uint32_t c_dieGuid = 0x130671b2;  // compute-die endpoint
constexpr int c_pkgc = 0;                    // "cpu-pkgc-dbg"
constexpr int c_pch = 3;                     // "pch-s0ix-subs-dbg"
const char* const c_key = "PMT-TELEM-CPU-PKGC-DBG";

// One operation of a debug message: counter number, bit range, label parts, endpoints.
struct DbgOp {
    int number;
    std::string bits;
    std::string descriptor;
    std::vector<uint16_t> endpoints = {1};
    std::string entity = "";
};

void addDbgMessage(MetricPluginHarness& harness, int metricId, int msgId, const std::vector<DbgOp>& ops,
                   const std::string& counterPart = "COUNTER") {
    pwr::MsgMetadata& message = harness.addMessage(metricId, msgId, c_key, {"POLL"}, {});
    for (const DbgOp& op : ops) {
        auto record = std::make_unique<pwr::OperationMetadata>(
            std::string(c_key) + "_" + counterPart + std::to_string(op.number) + "_AGGR-TELEM", "AGGR-TELEM", 8);
        record->addValue("BIT-RANGE", op.bits);
        if (!op.descriptor.empty()) record->addValue("DESCRIPTOR", op.descriptor);
        if (!op.entity.empty()) record->addValue("ENTITY", op.entity);
        for (uint16_t endpoint : op.endpoints) record->addValue("ENDPOINT-ID", std::to_string(endpoint));
        message.addOperation(std::move(record));
    }
}

std::string counterKey(int number, const std::string& field) {
    return std::string(c_key) + "_COUNTER" + std::to_string(number) + "_" + field;
}

// One SoC endpoint, counter 0 of class "Wake", and the count message of `ops`.
void addWakeCounters(MetricPluginHarness& harness, const std::vector<DbgOp>& ops,
                     const std::string& counterPart = "COUNTER") {
    hxtest::addEndpoint(harness, 1, c_socGuid);
    harness.addMetricRecord(c_pkgc, {{counterKey(0, "COUNTER-CLASS"), "Wake"}});
    addDbgMessage(harness, c_pkgc, 1, ops, counterPart);
}

std::string text(const pwr::Data* value) {
    if (value == nullptr) return "<none>";
    std::string out;
    value->toFormattedString(out);
    return out;
}

std::vector<std::string> points(const hxtest::TableDumpWriter& writer, const std::string& metric) {
    std::vector<std::string> out;
    for (const std::string& line : hxtest::linesWith(writer, "point " + metric + " @")) {
        out.push_back(line.substr(6 + metric.size() + 1));
    }
    return out;
}

bool contains(const std::string& log, const std::string& part) { return log.find(part) != std::string::npos; }

// A raw record of the feature's metric id 0 as the engine hands it over.
std::vector<uint8_t> recordBytes(uint64_t tsc, uint8_t msgId, std::initializer_list<uint64_t> values) {
    const std::vector<uint8_t> payload = MetricPluginHarness::u64s(values);
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + payload.size());
    auto* msg = reinterpret_cast<hx_driver_msg*>(bytes.data());
    msg->tsc = tsc;
    msg->msgId = msgId;
    msg->payloadLength = static_cast<uint16_t>(payload.size());
    std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof(hx_driver_msg));
    return bytes;
}

const hx_driver_msg* asRecord(const std::vector<uint8_t>& bytes) {
    return reinterpret_cast<const hx_driver_msg*>(bytes.data());
}

// Installs an immediate reader for the test's lifetime: counters by name with value and bit range.
struct FakeImmediate {
    struct Counter {
        uint64_t value;
        std::string bits;
    };
    explicit FakeImmediate(std::map<std::string, Counter> counters) : counters(std::move(counters)) {
        AggrTelemDbgInstance::setImmediateReader(
            [this](const std::string& platform, const std::string& name, uint64_t& value, std::string& bits) {
                reads.push_back(platform + ":" + name);
                const auto it = this->counters.find(name);
                if (it == this->counters.end()) return 1;
                value = it->second.value;
                bits = it->second.bits;
                return 0;
            });
    }
    ~FakeImmediate() { AggrTelemDbgInstance::setImmediateReader(nullptr); }
    std::map<std::string, Counter> counters;
    std::vector<std::string> reads;
};

TEST(AggrTelemDbg, FeatureTableAndCapabilities) {
    const auto& table = telemdbg::featureTable();
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table.at(1).groups, (std::vector<std::string>{"cpu-hw", "cpu", "sys", "cdie"}));
    EXPECT_EQ(table.at(2).metricKey, "PMT-PCD-S0IX-SUBS-DBG");
    EXPECT_EQ(table.at(3).title, "PCH S0ix Substate Debug");
    AggrTelemDbg plugin;
    ASSERT_EQ(plugin.getCapabilities().size(), 4u);
    EXPECT_EQ(plugin.getUUID(), "558104a1-e9d9-4a33-a1a2-8d14f3c7af80");
}

struct KeyCase {
    const char* key;
    const char* value;
    int counter;            // -1: no counter is created
    const char* field;      // "description", "entry:<tag>", "class", "" (nothing stored)
    const char* expected;
    const char* warning;    // part of the line logged, or ""
};

// The counter-key grammar: "<free>_COUNTER<n>[-<x>]_<field>"; anything else is refused with a warning.
TEST(AggrTelemDbg, CounterKeysDeclareDescriptionsColumnEntriesAndClasses) {
    const KeyCase cases[] = {
        {"F_COUNTER3_DESCRIPTION", "Display engine", 3, "description", "Display engine", ""},
        {"F_COUNTER3-A_COLUMN-ENTRY:IP", "GT", 3, "entry:IP", "GT", ""},
        {"F_COUNTER4_COUNTER-CLASS", "Block", 4, "class", "Block", ""},
        {"F_COUNTER5_COLUMN-ENTRY:BDF", "299,64,", 5, "entry:BDF", "M:11.[0/3] M:0.[1] ", ""},
        {"F_COUNTER5_COLUMN-ENTRY:BDF", "0,", 5, "entry:BDF", "M:0.[] ", ""},
        {"F_COUNTER5_COLUMN-ENTRY:BDF", "", 5, "entry:BDF", "", ""},
        {"F_COUNTER6_COLUMN-ENTRY", "x", 6, "entry:", "x", "malformed column attribute definition: COLUMN-ENTRY"},
        {"F_COUNTER7_OTHER", "x", 7, "", "", ""},
        {"F_COUNTER8", "x", -1, "", "", "unable to parse counter metadata: F_COUNTER8"},
        {"F_COUNTER8-A-B_DESCRIPTION", "x", -1, "", "", "unable to parse counter metadata: F_COUNTER8-A-B_DESCRIPTION"},
        {"F_READ8_DESCRIPTION", "x", -1, "", "", "unable to parse counter metadata: F_READ8_DESCRIPTION"},
        {"F_COUNTER_DESCRIPTION", "x", -1, "", "", "unable to parse counter metadata: F_COUNTER_DESCRIPTION"},
        {"F_COUNTERx8_DESCRIPTION", "x", -1, "", "", "unable to parse counter metadata: F_COUNTERx8_DESCRIPTION"},
        {"F_COUNTER9_SCALE-FACTOR", "100", -1, "", "", ""},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        MetricPluginHarness harness;
        AggrTelemDbg plugin;
        pwr::MetricMetadata record(harness.pluginId(), c_pkgc);
        record.addValue(c.key, c.value);
        EXPECT_EQ(plugin.processMetadata(harness.system(), &record), 0);
        const std::string log = harness.takeLog();
        if (*c.warning != '\0') {
            EXPECT_TRUE(contains(log, c.warning)) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        const AggrTelemDbgInstance& instance = *plugin.instance(c_pkgc);
        if (c.counter < 0) {
            EXPECT_TRUE(instance.counterTable().empty());
            continue;
        }
        ASSERT_EQ(instance.counterTable().size(), 1u);
        const DbgCounter& counter = *instance.counterTable().at(c.counter);
        const std::string field = c.field;
        if (field == "description") {
            EXPECT_EQ(counter.description, c.expected);
        }
        if (field == "class") {
            EXPECT_EQ(counter.counterClass, c.expected);
        }
        if (field.rfind("entry:", 0) == 0) {
            EXPECT_EQ(counter.columnEntries, (std::map<std::string, std::string>{{field.substr(6), c.expected}}));
        }
        if (field.empty()) {
            EXPECT_TRUE(counter.description.empty() && counter.columnEntries.empty() && counter.counterClass.empty());
        }
    }
    MetricPluginHarness harness;
    AggrTelemDbg plugin;
    pwr::MetricMetadata record(harness.pluginId(), c_pkgc);
    record.addValue("F_COUNTER9_SCALE-FACTOR", "100");
    plugin.processMetadata(harness.system(), &record);
    EXPECT_EQ(plugin.instance(c_pkgc)->residencyScale(), 100.0);
}

// Requirement words become one Yes/No per substate; blocking devices their decimal words;
// everything else is stored as configured, after the record of the immediate reads. Any bit
// range of two numbers is taken as given: the word is shifted by lsb and masked to
// msb - lsb + 1 bits, both modulo 64.
TEST(AggrTelemDbg, SetUpReadsRequirementWordsAndBlockingDevices) {
    FakeImmediate fake({{"REQ", {0x50, "7:4"}},  // bits 7:4 read 5
                        {"DEV0", {299u << 8, "23:8"}},
                        {"DEV1", {64, "31:0"}},
                        {"BADMASK", {1, "7-0"}},
                        {"HIGH", {299ull << 40, "70:40"}},     // 31 bits from bit 40
                        {"WIDE", {(1ull << 62) | 5, "64:0"}},  // a width of 65: 1 bit
                        {"BACK", {5ull << 7, "3:7"}},          // a width of -3: 61 bits from bit 7
                        {"REQHIGH", {5ull << 40, "99:40"}}});  // a width of 60 from bit 40
    MetricPluginHarness harness;
    AggrTelemDbg plugin;
    const MetricPlugin::KeyValues settings = {
        {"F_COUNTER1_COLUMN-ENTRY:S0i2.X-REQ", "REQ"},
        {"F_COUNTER1_COUNTER-CLASS", "Requirements"},
        {"F_NUM-SUBSTATES", "3"},
        {"F_COUNTER2_COLUMN-ENTRY:BDF", "DEV0,DEV1"},
        {"F_COUNTER3_COLUMN-ENTRY:BDF", "DEV0,MISSING"},
        {"F_COUNTER4_COLUMN-ENTRY:S0i2.X-REQ", "BADMASK"},
        {"F_COUNTER5_COLUMN-ENTRY:S0i2.X-REQ", "GONE"},
        {"F_COUNTER6_COLUMN-ENTRY:BDF", "HIGH,WIDE,BACK"},
        {"F_COUNTER7_COLUMN-ENTRY:S0i2.X-REQ", "REQHIGH"},
    };
    EXPECT_EQ(harness.initializeCollection(plugin, "pch-s0ix-subs-dbg", settings, "MARTELEM"), 0);
    EXPECT_EQ(fake.reads, (std::vector<std::string>{"MARTELEM:REQ", "MARTELEM:DEV0", "MARTELEM:DEV1",
                                                    "MARTELEM:DEV0", "MARTELEM:MISSING", "MARTELEM:BADMASK",
                                                    "MARTELEM:GONE", "MARTELEM:HIGH", "MARTELEM:WIDE",
                                                    "MARTELEM:BACK", "MARTELEM:REQHIGH"}));
    const std::string log = harness.takeLog();
    EXPECT_TRUE(contains(log, "WARNING: pch-s0ix-subs-dbg: Couldn't read container for BDF mapping: MISSING\n"));
    EXPECT_TRUE(contains(log, "WARNING: pch-s0ix-subs-dbg: malformed bitmask for LPM req: 7-0\n"));
    EXPECT_TRUE(contains(log, "WARNING: pch-s0ix-subs-dbg: Couldn't read container for LPM req: GONE\n"));
    EXPECT_EQ(log.find("malformed bitmask"), log.rfind("malformed bitmask")) << log;  // BADMASK's alone
    const auto records = harness.capturedMetricRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->getValues(), (pwr::KeyValueList{{"F_COUNTER1_COLUMN-ENTRY:S0i2.0-REQ", "Yes"},
                                                          {"F_COUNTER1_COLUMN-ENTRY:S0i2.1-REQ", "No"},
                                                          {"F_COUNTER1_COLUMN-ENTRY:S0i2.2-REQ", "Yes"},
                                                          {"F_COUNTER2_COLUMN-ENTRY:BDF", "299,64,"},
                                                          {"F_COUNTER6_COLUMN-ENTRY:BDF", "299,1,5,"},
                                                          {"F_COUNTER7_COLUMN-ENTRY:S0i2.0-REQ", "Yes"},
                                                          {"F_COUNTER7_COLUMN-ENTRY:S0i2.1-REQ", "No"},
                                                          {"F_COUNTER7_COLUMN-ENTRY:S0i2.2-REQ", "Yes"}}));
    EXPECT_EQ(records[1]->getValues(), (pwr::KeyValueList{{"F_COUNTER1_COUNTER-CLASS", "Requirements"}}));

    // Read back, the mapping is a column entry in device/function form.
    harness.run(plugin);
    const DbgCounter& counter = *plugin.instance(c_pch)->counterTable().at(2);
    EXPECT_EQ(counter.columnEntries.at("BDF"), "M:11.[0/3] M:0.[1] ");
    EXPECT_EQ(plugin.instance(c_pch)->counterTable().at(1)->columnEntries.at("S0i2.1-REQ"), "No");
}

TEST(AggrTelemDbg, WithoutSubstateCountTheRequirementWordIsReadButNothingStored) {
    FakeImmediate fake({{"REQ", {5, "31:0"}}});
    MetricPluginHarness harness;
    AggrTelemDbg plugin;
    EXPECT_EQ(harness.initializeCollection(plugin, "pch-s0ix-subs-dbg", {{"F_COUNTER1_COLUMN-ENTRY:S0i2.X-REQ", "REQ"}},
                                           "MARTELEM"),
              0);
    EXPECT_EQ(fake.reads, (std::vector<std::string>{"MARTELEM:REQ"}));
    const auto records = harness.capturedMetricRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0]->getValues().empty());
    EXPECT_TRUE(records[1]->getValues().empty());
}

// A residency feature with two column headers, descriptions on some counters, an entry under
// a column no header names, and a count counter: entities carry every column, "N/A" where empty.
TEST(AggrTelemDbg, CounterEntitiesCarryDescriptionsAndEveryColumn) {
    MetricPluginHarness harness;
    AggrTelemDbg plugin;
    hxtest::addEndpoint(harness, 1, c_socGuid);
    harness.addMetricRecord(c_pkgc, {{"F_COLUMN-HEADER-ATTRIBUTE_IP", "IP Block"},
                                     {"F_COLUMN-HEADER-ATTRIBUTE_DOM", "Power Domain"},
                                     {counterKey(0, "DESCRIPTION"), "Graphics busy"},
                                     {counterKey(0, "COLUMN-ENTRY:IP"), "GT"},
                                     {counterKey(0, "COUNTER-CLASS"), "Block Reasons"},
                                     {counterKey(1, "COLUMN-ENTRY:DOM"), "Core"},
                                     {counterKey(1, "COLUMN-ENTRY:GHOST"), "lost"},
                                     {counterKey(1, "COUNTER-CLASS"), "Block Reasons"},
                                     {counterKey(2, "COUNTER-CLASS"), "Wakes"},
                                     {counterKey(3, "DESCRIPTION"), "read by no message"}});
    addDbgMessage(harness, c_pkgc, 0, {{0, "31:0", "GT"}, {1, "63:32", "CORE", {1}, "cpu/core"}});
    addDbgMessage(harness, c_pkgc, 1, {{2, "15:0", "USB"}});
    EXPECT_EQ(harness.run(plugin), (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(contains(harness.takeLog(), "counter core:CORE fills the column 'GHOST', which has no "
                                            "COLUMN-HEADER-ATTRIBUTE; the entry is not reported"));
    const AggrTelemDbgInstance& instance = *plugin.instance(c_pkgc);
    const pwr::Attribute* ip = instance.columnHeaderAttributes().at("IP");
    const pwr::Attribute* domain = instance.columnHeaderAttributes().at("DOM");
    const pwr::Attribute* description = instance.descriptionAttribute();
    struct Expected {
        int counter;
        const char* name;
        const char* description;
        const char* ip;
        const char* domain;
    };
    const Expected expected[] = {{0, "GT", "Graphics busy", "GT", "N/A"},
                                 {1, "core:CORE", "", "N/A", "Core"},
                                 {2, "USB", "", "N/A", "N/A"}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.counter);
        const pwr::EntityHandle* entity = instance.counterTable().at(e.counter)->entity;
        ASSERT_NE(entity, nullptr);
        EXPECT_EQ(entity->getName(), e.name);
        EXPECT_EQ(entity->getParent(), pwr::EntityHandle::getSystemHandle());
        EXPECT_EQ(text(entity->getAttributeValue(description)), e.description);
        EXPECT_EQ(text(entity->getAttributeValue(ip)), e.ip);
        EXPECT_EQ(text(entity->getAttributeValue(domain)), e.domain);
        EXPECT_EQ(entity->getAttributeCount(), 3u);
    }
    EXPECT_EQ(instance.counterTable().at(3)->entity, nullptr);
    EXPECT_EQ(instance.residencyClasses(), (std::vector<std::string>{"Block Reasons"}));
    EXPECT_EQ(instance.countClasses(), (std::vector<std::string>{"Wakes"}));
    const auto& residency = instance.residencyMetric();
    ASSERT_EQ(residency.metrics.size(), 1u);
    EXPECT_EQ(residency.metrics.at("Block Reasons")->getName(), "CPU Package C-state Debug Block Reasons");
    EXPECT_EQ(instance.countMetric().metrics.at("Wakes")->getName(), "CPU Package C-state Debug Wakes");
    ASSERT_EQ(residency.descriptors.size(), 1u);
    EXPECT_EQ(residency.descriptors.at(1)->getName(), "Blocking Time");
    EXPECT_EQ(residency.unknownDescriptor, nullptr);
    EXPECT_TRUE(instance.countMetric().descriptors.empty());
    const auto& combos = residency.metrics.at("Block Reasons")->getEntityDescriptorCombinations();
    ASSERT_EQ(combos.size(), 2u);
    EXPECT_EQ(combos[0].descriptor, residency.descriptors.at(1));
}

// Descriptor names per endpoint, in the order the message names the endpoints.
TEST(AggrTelemDbg, EndpointDescriptorsNameComputeDiesAndEndpoints) {
    MetricPluginHarness harness;
    AggrTelemDbg plugin;
    hxtest::addEndpoint(harness, 4, c_dieGuid);
    hxtest::addEndpoint(harness, 2, c_dieGuid);
    hxtest::addEndpoint(harness, 7, c_socGuid);
    harness.addMetricRecord(c_pkgc,
                            {{counterKey(0, "COUNTER-CLASS"), "Block"}, {counterKey(1, "COUNTER-CLASS"), "Wake"}});
    addDbgMessage(harness, c_pkgc, 0, {{0, "31:0", "GT", {4, 2, 7, 99}}});
    addDbgMessage(harness, c_pkgc, 1, {{1, "31:0", "USB", {2, 4}}});
    harness.run(plugin);
    const AggrTelemDbgInstance& instance = *plugin.instance(c_pkgc);
    const auto& residency = instance.residencyMetric();
    EXPECT_EQ(residency.endpoints, (std::vector<std::pair<uint16_t, uint32_t>>{{4, c_dieGuid}, {2, c_dieGuid},
                                                                              {7, c_socGuid}}));
    EXPECT_EQ(residency.descriptors.at(4)->getName(), "Blocking Time CDIE-0");
    EXPECT_EQ(residency.descriptors.at(2)->getName(), "Blocking Time CDIE-1");
    EXPECT_EQ(residency.descriptors.at(7)->getName(), "Blocking Time Endpoint 7");
    const auto& count = instance.countMetric();
    EXPECT_EQ(count.descriptors.at(2)->getName(), " CDIE-0");
    EXPECT_EQ(count.descriptors.at(4)->getName(), " CDIE-1");
}

struct SampleRun {
    MetricPluginHarness harness;
    AggrTelemDbg plugin;

    // One SoC endpoint; residency counters 0 (bits 7:0) and 1 (bits 63:8) of class "Block",
    // count counter 2 of class "Wake".
    explicit SampleRun(MetricPlugin::KeyValues extra = {}, float clockMHz = 2400.0f) {
        harness.system().clockFreqMHz = clockMHz;
        hxtest::addEndpoint(harness, 1, c_socGuid);
        extra.insert(extra.end(), {{counterKey(0, "COUNTER-CLASS"), "Block"},
                                   {counterKey(1, "COUNTER-CLASS"), "Block"},
                                   {counterKey(2, "COUNTER-CLASS"), "Wake"}});
        harness.addMetricRecord(c_pkgc, extra);
        addDbgMessage(harness, c_pkgc, 0, {{0, "7:0", "GT"}, {1, "63:8", "IPU"}});
        addDbgMessage(harness, c_pkgc, 1, {{2, "31:0", "USB"}});
    }
    std::vector<std::string> block() { return points(harness.writer(), "CPU Package C-state Debug Block"); }
    std::vector<std::string> wake() { return points(harness.writer(), "CPU Package C-state Debug Wake"); }
};

// Residency deltas in microseconds (the 8-bit field wraps 250 -> 4: 10) become ticks of a 2400 MHz
// clock; the first record primes, the second carries the explicit duration (24000 ticks), the third
// leaves it to the metric (48000 ticks since the second).
TEST(AggrTelemDbg, ResidenciesBecomeClockTicksAndCountsStayCounts) {
    SampleRun run;
    run.harness.addCounters(100000, 0, c_pkgc, 0, {250 | (0xAB << 8), 5u << 8});
    run.harness.addCounters(124000, 0, c_pkgc, 0, {4, 8u << 8});
    run.harness.addCounters(172000, 0, c_pkgc, 0, {5, 8u << 8 | 0xFF});
    run.harness.addCounters(100000, 0, c_pkgc, 1, {7});
    run.harness.addCounters(124000, 0, c_pkgc, 1, {9});
    run.harness.addCounters(172000, 0, c_pkgc, 1, {9});
    run.harness.run(run.plugin);
    EXPECT_EQ(run.plugin.instance(c_pkgc)->residencyScale(), 2400.0);
    EXPECT_EQ(run.block(),
              (std::vector<std::string>{"@124000: GT/Blocking Time=24000(24000) IPU/Blocking Time=7200(24000)",
                                        "@172000: GT/Blocking Time=2400(48000) IPU/Blocking Time=0(48000)"}))
        << run.harness.takeLog();
    EXPECT_EQ(run.wake(), (std::vector<std::string>{"@124000: USB=2(24000)", "@172000: USB=0(48000)"}));
}

TEST(AggrTelemDbg, ScaleFactorDividesTheClock) {
    struct Case {
        const char* factor;
        double scale;
        const char* point;
    };
    // A negative factor makes negative ticks, which count as none.
    const Case cases[] = {{"100", 24.0, "@3000: GT/Blocking Time=72(1000)"},
                          {"0", 0.0, "@3000: GT/Blocking Time=0(1000)"},
                          {"-100", -24.0, "@3000: GT/Blocking Time=0(1000)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        SampleRun run(MetricPlugin::KeyValues{{"F_SCALE-FACTOR", c.factor}});
        run.harness.addCounters(2000, 0, c_pkgc, 0, {0, 0});
        run.harness.addCounters(3000, 0, c_pkgc, 0, {3, 0});
        run.harness.run(run.plugin);
        EXPECT_DOUBLE_EQ(run.plugin.instance(c_pkgc)->residencyScale(), c.scale);
        ASSERT_EQ(run.block().size(), 1u) << run.harness.takeLog();
        EXPECT_EQ(run.block()[0].substr(0, run.block()[0].find(" IPU")), c.point);
    }
}

// A reset of the system state at a record makes its residencies 0 and its whole interval "Unknown".
TEST(AggrTelemDbg, SystemStateResetBooksTheIntervalAsUnknown) {
    SampleRun run(MetricPlugin::KeyValues{}, 1.0f);
    run.harness.addCounters(2000, 0, c_pkgc, 0, {0, 0});
    run.harness.addCounters(3000, 0, c_pkgc, 0, {200, 300u << 8});
    run.harness.addCounters(4500, 0, c_pkgc, 0, {210, 400u << 8});
    run.harness.addReset(c_pkgc, 0, 4500, 1);
    run.harness.run(run.plugin);
    const auto& residency = run.plugin.instance(c_pkgc)->residencyMetric();
    ASSERT_NE(residency.unknownDescriptor, nullptr);
    EXPECT_EQ(residency.unknownDescriptor->getName(), "Unknown");
    EXPECT_EQ(residency.metrics.at("Block")->getEntityDescriptorCombinations().size(), 4u);
    const auto block = run.block();
    ASSERT_EQ(block.size(), 2u) << run.harness.takeLog();
    EXPECT_EQ(block[0],
              "@3000: GT/Blocking Time=200(1000) GT/Unknown=0(1000) IPU/Blocking Time=300(1000) IPU/Unknown=0(1000)");
    EXPECT_EQ(block[1], "@4500: GT/Blocking Time=0(1500) GT/Unknown=1500(1500) IPU/Blocking Time=0(1500) "
                        "IPU/Unknown=1500(1500)");
}

// A reset into a deep state (reason 1) only replaces the values and ends the first sample: the next
// record hands no duration, and the metric measures from the collection start (1000).
TEST(AggrTelemDbg, DeepStateResetSkipsTheIntervalAndKeepsItsStart) {
    SampleRun run;
    run.harness.addCounters(2000, 0, c_pkgc, 1, {1});
    run.harness.addCounters(3000, 0, c_pkgc, 1, {50});
    run.harness.addCounters(4000, 0, c_pkgc, 1, {53});
    run.harness.addReset(c_pkgc, 1, 3000, 4);
    run.harness.run(run.plugin);
    EXPECT_EQ(run.wake(), (std::vector<std::string>{"@4000: USB=3(3000)"})) << run.harness.takeLog();
}

TEST(AggrTelemDbg, InvalidResetReasonIsRefusedAndLeavesThePendingReset) {
    SampleRun run;
    run.harness.run(run.plugin);
    AggrTelemDbgInstance& instance = *run.plugin.instance(c_pkgc);
    run.harness.takeLog();
    EXPECT_EQ(instance.reset(Plugin::RESET_STATE_4, 9000, run.harness.system()), 0);
    EXPECT_EQ(instance.reset(Plugin::RESET_OTHER, 9000, run.harness.system()), 1);
    EXPECT_EQ(run.plugin.reset(Plugin::RESET_OTHER, 9000, run.harness.system()), 1);
    const std::string log = run.harness.takeLog();
    EXPECT_TRUE(contains(log, "WARNING: virtual Plugin::ResetReturnCode AggrTelemDbgInstance::reset(enum "
                              "Plugin::ResetReason, pw_u64_t, const pwr::SystemMetadata &): Invalid reset reason 5\n"));
    EXPECT_TRUE(contains(log, "WARNING: virtual Plugin::ResetReturnCode AggrTelemDbg::reset(enum ResetReason, "
                              "pw_u64_t, const pwr::SystemMetadata &): reset error"));
    EXPECT_EQ(instance.pmtDevReset(3, 9000, run.harness.system()), 0);
    EXPECT_EQ(instance.pmtDevReset(4, 9000, run.harness.system()), 0);
    EXPECT_EQ(instance.resetDevices(), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(instance.pmtDevReset(5, 9100, run.harness.system()), 0);
    EXPECT_EQ(instance.resetDevices(), (std::vector<uint32_t>{5}));
    // The reason-1 reset recorded at 9000 is still pending: the record there is only taken over.
    EXPECT_EQ(instance.process(run.harness.system(), asRecord(recordBytes(8000, 1, {9}))), 0);
    EXPECT_EQ(instance.process(run.harness.system(), asRecord(recordBytes(9000, 1, {9}))), 0);
    EXPECT_FALSE(instance.countMetric().firstSample);
    EXPECT_EQ(instance.countMetric().previousTsc, 8000u);
}

// Resets first recorded after the reports were opened: the "Unknown" state is made when first
// needed instead of every residency record failing for want of it.
TEST(AggrTelemDbg, UnknownStateIsMadeWhenResetsAppearAfterTheReportsOpened) {
    SampleRun run(MetricPlugin::KeyValues{}, 1.0f);
    for (const pwr::Metadata* record : run.harness.metadata()) run.plugin.processMetadata(run.harness.system(), record);
    run.plugin.initReports(nullptr, run.harness.system());
    AggrTelemDbgInstance& instance = *run.plugin.instance(c_pkgc);
    ASSERT_EQ(instance.residencyMetric().unknownDescriptor, nullptr);
    run.harness.addReset(c_pkgc, 0, 9000, 1);
    EXPECT_EQ(instance.process(run.harness.system(), asRecord(recordBytes(2000, 0, {0, 0}))), 0);
    EXPECT_EQ(instance.process(run.harness.system(), asRecord(recordBytes(3000, 0, {200, 300u << 8}))), 0)
        << run.harness.takeLog();
    ASSERT_NE(instance.residencyMetric().unknownDescriptor, nullptr);
    run.plugin.finalizeReports();
    EXPECT_EQ(run.block(), (std::vector<std::string>{"@3000: GT/Blocking Time=200(1000) GT/Unknown=0(1000) "
                                                     "IPU/Blocking Time=300(1000) IPU/Unknown=0(1000)"}));
}

// With two endpoints a record must hold a value per endpoint and counter; shorter ones are
// refused with a warning and never read past. A single endpoint reads the first C of 2 x C values.
TEST(AggrTelemDbg, RecordsShorterThanTheEndpointWalkAreRefused) {
    MetricPluginHarness harness;
    AggrTelemDbg plugin;
    hxtest::addEndpoint(harness, 1, c_socGuid);
    hxtest::addEndpoint(harness, 2, c_socGuid);
    hxtest::addEndpoint(harness, 3, c_socGuid);
    harness.addMetricRecord(c_pkgc,
                            {{counterKey(0, "COUNTER-CLASS"), "Wake"}, {counterKey(1, "COUNTER-CLASS"), "Wake"}});
    addDbgMessage(harness, c_pkgc, 1, {{0, "31:0", "USB", {1, 2, 3}}, {1, "31:0", "PCIE", {1, 2, 3}}});
    harness.addCounters(2000, 0, c_pkgc, 1, {1, 2});              // C values: short of 3 x C
    harness.addCounters(2500, 0, c_pkgc, 1, {1, 2, 3, 4});        // 2 x C values: still short
    harness.addCounters(3000, 0, c_pkgc, 1, {1, 2, 3, 4, 5, 6});  // the whole walk
    harness.addCounters(4000, 0, c_pkgc, 1, {2, 4, 6, 8, 10, 12});
    harness.run(plugin);
    const std::string log = harness.takeLog();
    size_t refusals = 0;
    for (size_t at = log.find("does not line up"); at != std::string::npos; at = log.find("does not line up", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 2u) << log;
    EXPECT_EQ(points(harness.writer(), "CPU Package C-state Debug Wake"),
              (std::vector<std::string>{"@4000: USB/ Endpoint 1=1(1000) PCIE/ Endpoint 1=2(1000) "
                                        "USB/ Endpoint 2=3(1000) PCIE/ Endpoint 2=4(1000) "
                                        "USB/ Endpoint 3=5(1000) PCIE/ Endpoint 3=6(1000)"}));

    SampleRun single;
    single.harness.addCounters(2000, 0, c_pkgc, 1, {1, 100});
    single.harness.addCounters(3000, 0, c_pkgc, 1, {4, 900});
    single.harness.addCounters(4000, 0, c_pkgc, 1, {4, 4, 4});
    single.harness.run(single.plugin);
    EXPECT_EQ(single.wake(), (std::vector<std::string>{"@3000: USB=3(1000)"}));
    EXPECT_EQ(single.plugin.instance(c_pkgc)->countMetric().previousValues, (std::vector<uint64_t>{4, 900}));
}

// A counter without COUNTER-CLASS is in the empty class: it is reported in the metric named by
// the title and a blank, beside the metrics of the named classes.
TEST(AggrTelemDbg, ACounterWithoutClassIsReportedUnderTheTitleAlone) {
    MetricPluginHarness harness;
    AggrTelemDbg plugin;
    hxtest::addEndpoint(harness, 1, c_socGuid);
    harness.addMetricRecord(c_pkgc, {{counterKey(0, "COUNTER-CLASS"), "Wake"}, {counterKey(1, "DESCRIPTION"), "PCIe"}});
    addDbgMessage(harness, c_pkgc, 1, {{0, "31:0", "USB"}, {1, "31:0", "PCIE"}});
    harness.addCounters(2000, 0, c_pkgc, 1, {1, 1});
    harness.addCounters(3000, 0, c_pkgc, 1, {3, 5});
    EXPECT_EQ(harness.run(plugin), (std::vector<int>{0, 0}));
    EXPECT_EQ(plugin.instance(c_pkgc)->countClasses(), (std::vector<std::string>{"Wake", ""}));
    const auto& metrics = plugin.instance(c_pkgc)->countMetric().metrics;
    ASSERT_EQ(metrics.count(""), 1u);
    EXPECT_EQ(metrics.at("")->getName(), "CPU Package C-state Debug ");
    EXPECT_EQ(points(harness.writer(), "CPU Package C-state Debug Wake"),
              (std::vector<std::string>{"@3000: USB=2(1000)"}));
    EXPECT_EQ(points(harness.writer(), "CPU Package C-state Debug "), (std::vector<std::string>{"@3000: PCIE=4(1000)"}));
}

// Message metadata before the metric metadata that gives the classes: the counters are first
// recorded in the empty class, and a class given later still reaches its kind; a counter that
// never gets a class stays in the empty class.
TEST(AggrTelemDbg, MessageMetadataBeforeTheClassesStillReports) {
    MetricPluginHarness harness;
    AggrTelemDbg plugin;
    hxtest::addEndpoint(harness, 1, c_socGuid);
    addDbgMessage(harness, c_pkgc, 1, {{0, "31:0", "USB"}, {1, "31:0", "PCIE"}});
    harness.addMetricRecord(c_pkgc, {{counterKey(0, "COUNTER-CLASS"), "Wake"}});
    harness.addCounters(2000, 0, c_pkgc, 1, {1, 1});
    harness.addCounters(3000, 0, c_pkgc, 1, {3, 5});
    EXPECT_EQ(harness.run(plugin), (std::vector<int>{0, 0}));
    EXPECT_EQ(plugin.instance(c_pkgc)->countClasses(), (std::vector<std::string>{"", "Wake"}));
    EXPECT_EQ(points(harness.writer(), "CPU Package C-state Debug Wake"),
              (std::vector<std::string>{"@3000: USB=2(1000)"}));
    EXPECT_EQ(points(harness.writer(), "CPU Package C-state Debug "), (std::vector<std::string>{"@3000: PCIE=4(1000)"}));
}

// A counter's BIT-RANGE is kept as given, also when it is no msb:lsb pair within a 64-bit value.
// The value is shifted by lsb and masked to msb - lsb + 1 bits, both taken modulo 64; a field
// that falls wraps at 2 to the power of that width. Counts of a 1000-tick interval.
TEST(AggrTelemDbg, BitRangesAreTakenAsGiven) {
    struct Case {
        const char* range;
        uint64_t previous;
        uint64_t current;
        const char* point;
    };
    const Case cases[] = {
        // bits 40 up: 9 -> 12
        {"70:40", 9ull << 40, 12ull << 40, "@3000: USB=3(1000)"},
        // a width of 65 is 1 bit: bit 0 falls from 1 to 0, one wrap of a 1-bit field
        {"64:0", 3, 2, "@3000: USB=1(1000)"},
        // no range reads as 0:0, bit 0: 1 -> 0
        {"", 1, 2, "@3000: USB=1(1000)"},
        // a width of -3 is 61 bits from bit 7: 5 -> 2 wraps to 2^61 - 3, which a double holds as 2^61
        {"3:7", 5ull << 7, 2ull << 7, "@3000: USB=2305843009213693952(1000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        MetricPluginHarness harness;
        AggrTelemDbg plugin;
        addWakeCounters(harness, {{0, c.range, "USB"}});
        harness.addCounters(2000, 0, c_pkgc, 1, {c.previous});
        harness.addCounters(3000, 0, c_pkgc, 1, {c.current});
        EXPECT_EQ(harness.run(plugin), (std::vector<int>{0, 0}));
        const std::string log = harness.takeLog();
        EXPECT_EQ(plugin.instance(c_pkgc)->counterTable().at(0)->bitRange, c.range);
        EXPECT_EQ(points(harness.writer(), "CPU Package C-state Debug Wake"), std::vector<std::string>{c.point})
            << log;
    }
}

struct RefusedMessage {
    const char* name;
    std::vector<DbgOp> ops;
    std::string counterPart;
    const char* warning;
};

// A message with an operation of no counter number or no label is refused
// as a whole: none of its counters is registered, and its records do not line up.
TEST(AggrTelemDbg, MalformedMessageMetadataIsRefusedWhole) {
    const RefusedMessage cases[] = {
        {"no label", {{0, "31:0", "USB"}, {1, "31:0", "", {1}, "soc"}}, "COUNTER",
         "WARNING: cpu-pkgc-dbg: PMT-TELEM-CPU-PKGC-DBG_COUNTER1_AGGR-TELEM declares no ENTITY or DESCRIPTOR; "
         "malformed operation metadata\n"},
        {"no number", {{0, "31:0", "USB"}}, "READ",
         "WARNING: cpu-pkgc-dbg: PMT-TELEM-CPU-PKGC-DBG_READ0_AGGR-TELEM names no counter number"},
    };
    for (const RefusedMessage& c : cases) {
        SCOPED_TRACE(c.name);
        MetricPluginHarness harness;
        AggrTelemDbg plugin;
        addWakeCounters(harness, c.ops, c.counterPart);
        harness.addCounters(2000, 0, c_pkgc, 1, {1});
        harness.addCounters(3000, 0, c_pkgc, 1, {2});
        EXPECT_EQ(harness.run(plugin), (std::vector<int>{0, 1}));
        const std::string log = harness.takeLog();
        EXPECT_TRUE(contains(log, c.warning)) << log;
        EXPECT_TRUE(contains(log, "WARNING: Unable to process message metadata\n"));
        EXPECT_TRUE(contains(log, "does not line up"));
        EXPECT_TRUE(plugin.instance(c_pkgc)->countMetric().counters.empty());
        EXPECT_TRUE(plugin.instance(c_pkgc)->countClasses().empty());
    }
}

TEST(AggrTelemDbg, EmptyAndNullMetadataAreRefused) {
    MetricPluginHarness harness;
    AggrTelemDbg plugin;
    EXPECT_EQ(plugin.addFeatureInstance(c_pkgc), 0);
    AggrTelemDbgInstance& instance = *plugin.instance(c_pkgc);
    EXPECT_EQ(instance.processMetadata(harness.system(), nullptr), 1);
    pwr::MsgMetadata empty(harness.pluginId(), c_pkgc, 0);
    EXPECT_EQ(instance.processMetadata(harness.system(), &empty), 1);
    const std::string log = harness.takeLog();
    EXPECT_TRUE(contains(log, "WARNING: cpu-pkgc-dbg: metadata is NULL\n"));
    EXPECT_TRUE(contains(log, "WARNING: cpu-pkgc-dbg: empty operationMetadataList!\n"));
}

}  // namespace
