// The generic metric plug-in end to end: the INIT key/value pairs of a feature
// become its three metadata records at collection set-up; post-processing
// replays those records with the message records and synthetic raw records
// through the metric manager into a recording writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "generic_metric/element.h"
#include "generic_metric/generic_metric_impl.h"
#include "generic_metric/group.h"
#include "generic_metric/generic_metric_plugin.h"
#include "generic_metric/symbol_table.h"
#include "managers/metric_manager.h"
#include "managers/testing/recording_plugins.h"
#include "messages/testing/metrics_fixture.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "data/quantity.h"
#include "messages/metric.h"
#include "plugins/metric_plugin_capability.h"
#include "writer/text_notes.h"
#include "log_expectation.h"

namespace {

using Pairs = MetricPlugin::KeyValues;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t c_pluginId = 1;
// Differs from the metric ids 0, 1 and 2 that the plug-in gives its own three records.
constexpr uint8_t c_metricId = 3;

// Little-endian bytes, lowest first: le(10, 4) is 0A 00 00 00. A `size` above 8 would shift by 64
// bits or more, which is undefined.
Bytes le(uint64_t value, unsigned size) {
    Bytes bytes;
    for (unsigned i = 0; i < size; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

// A key/value payload with one (key, value) pair.
Bytes filePayload(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The number of pairs leads the payload in two bytes. For {"f", "0x1F"} the whole is 2 bytes
    // of count, 4 for the key and 7 for the value, 13 in all.
    Bytes bytes = le(pairs.size(), 2);
    for (const auto& pair : pairs) {
        for (const std::string* text : {&pair.first, &pair.second}) {
            // The length includes the terminating zero, so "f" is announced as 2.
            const Bytes length = le(text->size() + 1, 2);
            bytes.insert(bytes.end(), length.begin(), length.end());
            bytes.insert(bytes.end(), text->begin(), text->end());
            bytes.push_back(0);
        }
    }
    return bytes;
}

// Places the values back to back without padding, in the order of the message's operations: a
// 4-byte CNT and a 1-byte LVL make 5 bytes.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The feature of these tests: a counter, a mapped level, a telemetry reading,
// a file value, two residency counters on two messages with an inferred
// remainder, and a group that never gets a value.
const Pairs c_feature = {
    {"DEV_FACTOR_VAL", "2"},
    {"DEV_ENERGY_CALC-SCALE", "@CNT * @FACTOR"},
    {"DEV_ENERGY_CALC-DESCRIPTION", "energy counter units"},
    {"DEV_CNTG_REPORT-GROUP", "ENERGY"},
    {"DEV_CNTG_REPORT-SEMANTIC", "COUNTER"},
    {"DEV_CNTG_REPORT-TABLE-NAME", "Energy Counter"},
    {"DEV_CNTG_REPORT-METRIC-TAG", "ENERGY"},
    {"DEV_CNTG_REPORT-QUANTITY-TYPE", "COUNT"},
    {"DEV_CNTG_REPORT-QUANTITY-NAME", "Units"},
    {"DEV_CNTG_REPORT-QUANTITY-UNIT", "NONE"},
    {"DEV_LEVEL_CALC-SCALE", "@LVL"},
    {"DEV_LEVEL_CALC-MAP-7", "2"},
    {"DEV_LVLG_REPORT-GROUP", "LEVEL"},
    {"DEV_LVLG_REPORT-SEMANTIC", "VALUE"},
    {"DEV_LVLG_REPORT-TABLE-NAME", "Level"},
    {"DEV_LVLG_REPORT-FINITE-SET-VALUE-MAPPING", "1:On,0:Off"},
    {"DEV_LVLG_REPORT-LEGEND", "NO"},
    {"DEV_TEMPC_CALC-SCALE", "@TEMP / 2"},
    {"DEV_TEMPG_REPORT-GROUP", "TEMPC"},
    {"DEV_TEMPG_REPORT-SEMANTIC", "UVALUE"},
    {"DEV_TEMPG_REPORT-TABLE-NAME", "Temperature"},
    {"DEV_TEMPG_REPORT-QUANTITY-TYPE", "TEMPERATURE"},
    {"DEV_FREQV_CALC-SCALE", "@FREQ"},
    {"DEV_FREQG_REPORT-GROUP", "FREQV"},
    {"DEV_FREQG_REPORT-SEMANTIC", "VALUE"},
    {"DEV_FREQG_REPORT-TABLE-NAME", "Frequency"},
    {"DEV_R1_CALC-SCALE", "@C1"},
    {"DEV_R1_CALC-DESCRIPTION", "light sleep"},
    {"DEV_R6_CALC-SCALE", "@C6"},
    {"DEV_C0_CALC-SCALE", "0"},
    {"DEV_C0_CALC-DESCRIPTION", "active (what the sleep states leave)"},
    {"DEV_RESG_REPORT-GROUP", "R1,R6,C0"},
    {"DEV_RESG_REPORT-SEMANTIC", "RESIDENCY"},
    {"DEV_RESG_REPORT-TABLE-NAME", "Residency"},
    {"DEV_RESG_REPORT-TSC-SCALING-FACTOR", "@FACTOR"},
    {"DEV_IDLE_CALC-SCALE", "if @CNT > 1000000 then 1"},
    {"DEV_NEVERG_REPORT-GROUP", "IDLE"},
    {"DEV_NEVERG_REPORT-SEMANTIC", "VALUE"},
    {"DEV_NEVERG_REPORT-TABLE-NAME", "Never"},
};

// Runs one feature through set-up and replay. Tests call configure(), then put() for each record,
// then replay(), and read the outcome from the writer lines and the log. The five messages
// described in SetUp come first in m_records and the records made by configure() follow them.
class GenericReplay : public hxtest::MetricsFixture {
protected:
    void SetUp() override {
        MetricsFixture::SetUp();
        layout("ALL_DEV_ENERGY_SAMPLE-COUNT_TABLE=NO\n");
        // Links the plug-in id used in the records to the generic plug-in's UUID.
        m_metadata.pluginIds = {{c_pluginId, GenericMetricPlugin::c_uuid}};
        // The first sample of a group is timed from here, which is why a sample at 100 shows a
        // duration of 99.
        m_metadata.startTsc = 1;
        m_metadata.stopTsc = 100000;
        m_buffer = hxtest::makeBuffer(1);
        // The messages of the feature, as the collection records them.
        message(0, "CNTS", {{"DEV_CNT_MSR", "MSR", 4}, {"DEV_LVL_MSR", "MSR", 1}});
        message(1, "TEMPS", {{"DEV_TEMP_TELEM", "TELEM", 8}});
        // The size is 0 because the length of a file value comes with the payload.
        message(2, "FREQS", {{"DEV_FREQ_FILE", "FILE", 0}});
        // C1 and C6 arrive in separate messages, so the residency group has to gather its values
        // over several records.
        message(3, "LIGHT", {{"DEV_C1_MSR", "MSR", 2}});
        message(4, "DEEP", {{"DEV_C6_MSR", "MSR", 2}});
    }
    void TearDown() override {
        // The pointers in m_records dangle from here on, so nothing may use them afterwards.
        m_owned.clear();
        // The symbol table belongs to the whole process, and names left in it would be seen by the
        // next test.
        generic::resetSymbols();
        MetricsFixture::TearDown();
    }

public:
    // Public because RecordCase, outside the fixture, holds a list of these.
    struct Op {
        // Has the form prefix_name_operation; expressions use the middle part, so DEV_CNT_MSR is
        // read as @CNT.
        const char* name;
        const char* kind;
        uint32_t size;
    };
protected:
    void message(uint8_t msgId, const std::string& name, const std::vector<Op>& ops) {
        auto record = std::make_unique<pwr::MsgMetadata>(c_pluginId, c_metricId, msgId);
        record->setSwitchName("dev");
        record->setMsgName(name);
        for (const Op& op : ops) {
            record->addOperation(std::make_unique<pwr::OperationMetadata>(op.name, op.kind, op.size));
        }
        // The plain pointer is taken before the move, after which `record` is null.
        m_records.push_back(record.get());
        m_owned.push_back(std::move(record));
    }
    // Collection set-up of the feature; its result.
    int configure(const Pairs& pairs) {
        // Stays empty: set-up is given only the key/value pairs and learns nothing of the messages
        // made in SetUp. A clash between an element and an operation can therefore show up only at
        // replay.
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> made;
        const int result = plugin().initializeCollection(messages, made, pairs, m_metadata, FeatureMetadata{"dev", "X"});
        // The plug-in returns plain pointers and the fixture becomes their owner. The loop also
        // runs after a refusal, so records handed out in spite of it would be noticed by the tests
        // that count them.
        for (pwr::Metadata* record : made) {
            m_owned.emplace_back(record);
            m_records.push_back(record);
        }
        return result;
    }
public:
    // Public for the free function putFeatureRecords. It returns void because a fatal gtest
    // assertion needs that; a failure ends this call but not the calling test.
    void put(uint64_t tsc, uint8_t msgId, const Bytes& payload) {
        const auto bytes = hxtest::rawRecord(tsc, 0, c_pluginId, c_metricId, msgId, payload);
        ASSERT_EQ(m_buffer->put_msg(hxtest::asMsg(bytes), 0), 0);
    }
protected:
    int replay() {
        // TMPDIR must be set, since a std::string cannot be built from the null pointer that
        // getenv returns for a missing variable. Replay may be called again with the same metadata
        // records and another buffer.
        return m_manager.process(nullptr, *m_buffer, m_metadata, m_records, std::string(std::getenv("TMPDIR")) + "/gm",
                                 {}, false);
    }
    // The writer lines that begin with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) const {
        // Keeps the order of writing. A short prefix such as "point" gathers the samples of all
        // groups at once.
        std::vector<std::string> out;
        for (const std::string& line : m_writer.lines) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    // Set-up, replay and the later checks reach the plug-in through the same manager, so a test
    // can look at its groups and elements after the reports are done.
    GenericMetricPlugin& plugin() { return *m_manager.getGenericPlugin(); }

    MetricManager m_manager;
    // Owns the message records as well as those made at set-up; m_records only refers to them.
    std::vector<std::unique_ptr<pwr::Metadata>> m_owned;
    std::vector<pwr::Metadata*> m_records;
    std::unique_ptr<pwr::HXBuffer> m_buffer;
};

// Besides the features of the configuration files, the plug-in offers one
// capability of its own, under which the files can list its messages.
TEST(GenericPlugin, RegistersItsOwnCapability) {
    GenericMetricPlugin plugin;
    // Has to be an ASSERT, as front() on an empty list is undefined.
    ASSERT_EQ(plugin.getCapabilities().size(), 1u);
    const auto* capability = dynamic_cast<const pwr::MetricPluginCapability*>(plugin.getCapabilities().front());
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "generic");
    EXPECT_EQ(capability->getDescription(), "A Generic metric plugin");
    EXPECT_EQ(capability->getConfigurationPrefix(), "GENERIC");
    EXPECT_EQ(capability->getFlags(), 0u);
    EXPECT_EQ(capability->getPlugin(), &plugin);
}

TEST_F(GenericReplay, CollectionSetUpKeepsTheCheckedKeysInThreeRecords) {
    ASSERT_EQ(configure(c_feature), 0) << m_log.all();
    // Five message records from SetUp plus three from the plug-in. The fixed indexes 5, 6 and 7
    // below rely on this order: element rules, groups, INIT values.
    ASSERT_EQ(m_records.size(), 8u);
    const auto* calc = dynamic_cast<const pwr::MetricMetadata*>(m_records[5]);
    const auto* group = dynamic_cast<const pwr::MetricMetadata*>(m_records[6]);
    const auto* init = dynamic_cast<const pwr::MetricMetadata*>(m_records[7]);
    ASSERT_TRUE(calc && group && init);
    EXPECT_EQ(calc->getPluginID(), c_pluginId);
    EXPECT_EQ(calc->getMetricID(), 0);
    EXPECT_EQ(group->getMetricID(), 1);
    EXPECT_EQ(init->getMetricID(), 2);
    // The prefix and the CALC- marker are gone and a comma joins the rest: DEV_ENERGY_CALC-SCALE
    // is kept as ENERGY,SCALE. The value text is unchanged, and pairs keep the order of the
    // configuration.
    EXPECT_EQ(calc->getValues().front(), (std::pair<std::string, std::string>{"ENERGY,SCALE", "@CNT * @FACTOR"}));
    EXPECT_EQ(calc->getValues()[1], (std::pair<std::string, std::string>{"ENERGY,DESCRIPTION", "energy counter units"}));
    EXPECT_EQ(group->getValues().front(), (std::pair<std::string, std::string>{"CNTG,GROUP", "ENERGY"}));
    // Compares the whole list, so no CALC or REPORT pair may slip into the INIT record.
    EXPECT_EQ(init->getValues(), (Pairs{{"FACTOR,VAL", "2"}}));
    // The checks leave nothing in the symbol table.
    EXPECT_TRUE(generic::symbolTable().empty());
}

struct SetUpCase {
    // Becomes the suffix of the test's name, so it has to be unique and may hold only characters
    // that gtest accepts there.
    const char* name;
    Pairs pairs;
    int result;
    const char* log;
};

class GenericSetUp : public GenericReplay, public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(GenericSetUp, AcceptsOrRefusesTheWholeFeature) {
    const SetUpCase& c = GetParam();
    // Taken before set-up because SetUp has already added the five messages.
    const std::size_t before = m_records.size();
    EXPECT_EQ(configure(c.pairs), c.result);
    if (c.result != 0) {
        // A refusal is total: one bad key and not a single record is handed out, even for pairs
        // that were good.
        EXPECT_EQ(m_records.size(), before);
    } else {
        // Only a lower bound, as none of the accepted cases has a VAL key.
        EXPECT_GE(m_records.size(), before + 2);
    }
    EXPECT_TRUE(hxtest::logShows(m_log.all(), c.log));
}

// Each case changes one thing about the keys. A key needs exactly three parts between underscores,
// with CALC- or REPORT- opening the third; P_REPORT-G_CALC-SCALE is accepted as a CALC key
// although its middle part also looks like a report. In the last case group B is accepted without
// its own quantity name and unit, because group A gave them earlier.
INSTANTIATE_TEST_SUITE_P(
    Keys, GenericSetUp,
    ::testing::Values(
        SetUpCase{"NoKeysGiveEmptyRecords", {}, 0, ""},
        SetUpCase{"DescriptionIsNotParsed", {{"P_C0_CALC-DESCRIPTION", "any ( text"}}, 0, ""},
        SetUpCase{"CalcWinsOverReport", {{"P_REPORT-G_CALC-SCALE", "1"}}, 0, ""},
        SetUpCase{"TwoParts", {{"P_C0", "1"}}, 1,
                  "WARNING: invalid key format for key P_C0 in generic metric plugin!\n"},
        SetUpCase{"FourParts", {{"P_C0_CALC-SCALE_X", "1"}}, 1, "WARNING: invalid key format for key P_C0_CALC-SCALE_X"},
        SetUpCase{"CalcOutsideTheThirdPart", {{"P_CALC-X_SCALE", "1"}}, 1,
                  "1ERROR: Invalid \"CALC\" token SCALE passed to generic metric plugin\n"},
        SetUpCase{"UnknownElementToken", {{"P_E_CALC-OFFSET", "1"}}, 1,
                  "1ERROR: Invalid \"CALC\" token CALC-OFFSET passed to generic metric plugin\n"},
        SetUpCase{"RuleThatDoesNotParse", {{"P_E_CALC-SCALE", "@@"}}, 1,
                  "1ERROR: invalid syntax for CALC key, value = SCALE, @@ in rule E\n"},
        SetUpCase{"ScalingRuleThatDoesNotParse", {{"P_G1_REPORT-TSC-SCALING-FACTOR", "1 +"}}, 1,
                  "1ERROR: invalid syntax for GROUP key, value = TSC-SCALING-FACTOR, 1 + in rule G1\n"},
        SetUpCase{"RefusedGroupValue", {{"P_G_REPORT-SEMANTIC", "counter"}}, 1,
                  "WARNING: \"REPORT\" key, value SEMANTIC, counter not valid!\n"},
        SetUpCase{"MissingSemantic", {{"P_G1_REPORT-GROUP", "a"}}, 1,
                  "1ERROR: GROUP G1 doesn't have the following required tokens:  REPORT-SEMANTIC\n"},
        SetUpCase{"CountNeedsNameAndUnit",
                  {{"P_G_REPORT-GROUP", "a"}, {"P_G_REPORT-SEMANTIC", "VALUE"}, {"P_G_REPORT-QUANTITY-TYPE", "COUNT"}},
                  1,
                  "1ERROR: GROUP G doesn't have the following required tokens:  REPORT-QUANTITY-NAME "
                  "REPORT-QUANTITY-UNIT\n"},
        SetUpCase{"DependencyGivenEarlierByAnotherGroup",
                  {{"P_A_REPORT-GROUP", "a"}, {"P_A_REPORT-SEMANTIC", "VALUE"}, {"P_A_REPORT-QUANTITY-NAME", "n"},
                   {"P_A_REPORT-QUANTITY-UNIT", "u"}, {"P_B_REPORT-GROUP", "b"}, {"P_B_REPORT-SEMANTIC", "VALUE"},
                   {"P_B_REPORT-QUANTITY-TYPE", "COUNT"}},
                  0, ""}),
    [](const ::testing::TestParamInfo<SetUpCase>& info) { return std::string(info.param.name); });

// The offset moves all time stamps alike, so a second run has the same distances between records
// and differs only in where it starts. Records are put in rising time order.
void putFeatureRecords(GenericReplay& test, uint64_t offset) {
    test.put(offset + 100, 0, join({le(10, 4), le(1, 1)}));  // ENERGY 20, LEVEL On
    test.put(offset + 150, 1, le(60, 8));                    // TEMPC 30
    test.put(offset + 160, 2, filePayload({{"/sys/freq", "1200"}}));
    test.put(offset + 200, 0, join({le(25, 4), le(7, 1)}));  // ENERGY 50 (delta 30), LEVEL 7 maps to 2
    test.put(offset + 250, 1, le(0xF00DF00DF00DF00DULL, 8));  // invalid reading: dropped
    test.put(offset + 300, 0, join({le(40, 4), le(0, 1)}));  // ENERGY 80 (delta 30), LEVEL Off
    // Residency, scaled by 2: the first cycle ends at 2000 (R1 2 x 200, R6 0, C0 1000 - 400),
    // the second at 3000 (R1 2 x 100, R6 2 x 200, C0 1000 - 600).
    test.put(offset + 1000, 3, le(100, 2));
    // The first DEEP reading has nothing before it to subtract, so R6 is 0 in the cycle ending at
    // 2000. The reading of 250 at 2100 gives 200, which is doubled and reported at 3000.
    test.put(offset + 1100, 4, le(50, 2));
    test.put(offset + 2000, 3, le(300, 2));
    test.put(offset + 2100, 4, le(250, 2));
    test.put(offset + 3000, 3, le(400, 2));
}

TEST_F(GenericReplay, RecordsBecomeTheSamplesOfEveryGroup) {
    ASSERT_EQ(configure(c_feature), 0) << m_log.all();
    putFeatureRecords(*this, 0);
    ASSERT_EQ(replay(), 0);
    // A counter reports differences: the first sample has no predecessor and gives 0.0, then 50 -
    // 20 and 80 - 50 give 30 each. The number in parentheses is the time since the previous
    // sample, 200 - 100 = 100.
    EXPECT_EQ(lines("point Energy"), (std::vector<std::string>{"point Energy Counter @100: ENERGY/CNTG=0.0(99)",
                                                               "point Energy Counter @200: ENERGY/CNTG=30.0(100)",
                                                               "point Energy Counter @300: ENERGY/CNTG=30.0(100)"}));
    // The raw 7 becomes 2 through CALC-MAP-7. As 2 is not in the set 1:On,0:Off it is written as a
    // number, while 1 and 0 get their names.
    EXPECT_EQ(lines("point Level"), (std::vector<std::string>{"point Level @100: LEVEL=On(99)",
                                                              "point Level @200: LEVEL=2(100)",
                                                              "point Level @300: LEVEL=Off(100)"}));
    // One line only: 60 / 2 is 30, and the reading at 250 was dropped.
    EXPECT_EQ(lines("point Temperature"), (std::vector<std::string>{"point Temperature @150: TEMPC=30(149)"}));
    EXPECT_EQ(lines("point Frequency"), (std::vector<std::string>{"point Frequency @160: FREQV=1200.0(159)"}));
    // C0 is what the others leave of each 1000-tick cycle: 400 + 0 + 600, then 200 + 400 + 400. It
    // has no reading of its own.
    EXPECT_EQ(lines("point Residency"),
              (std::vector<std::string>{"point Residency @2000: RESG/R1=400(900) RESG/R6=0(900) RESG/C0=600(900)",
                                        "point Residency @3000: RESG/R1=200(1000) RESG/R6=400(1000) "
                                        "RESG/C0=400(1000)"}));
    // CNT never exceeds 40 here, so IDLE's if without an else yields no value and NEVERG gets no
    // sample. It is the one group to be named in a note; the others all reported.
    EXPECT_EQ(lines("header: "), (std::vector<std::string>{"header: Note: no valid data received for group \"NEVERG\" "
                                                           "in feature switch \"-f DEV\" -- output reports will be "
                                                           "empty!\n"}));
    EXPECT_NE(m_log.all().find("WARNING: invalid TELEM value received at TSC 250, ignoring message!\n"),
              std::string::npos);

    const auto& groups = plugin().getImpl()->getGroups();
    const auto legend = [&](const std::string& group) {
        const pwr::TextNotes* notes = groups.at(group)->getMetric()->getPreMetricTextInfo();
        std::string text;
        // The conditional gives a NoteMap by value in both cases, and the range-based for keeps
        // that temporary alive while the loop runs. A group without notes yields an empty text.
        for (const auto& entry : notes == nullptr ? pwr::TextNotes::NoteMap() : notes->getNotes()) {
            for (const std::string& note : entry.second) {
                text += note;
            }
        }
        return text;
    };
    // R6 has no description and so gets no line. The entries do not follow the group's own order
    // R1,R6,C0.
    EXPECT_EQ(legend("RESG"), "Legend:\n\tC0 = active (what the sleep states leave)\n\tR1 = light sleep\n");
    EXPECT_EQ(legend("CNTG"), "Legend:\n\tENERGY = energy counter units\n");
    // The heading alone: TEMPC has no description, but the legend is not switched off. LVLG below
    // has LEGEND set to NO and lacks even the heading.
    EXPECT_EQ(legend("TEMPG"), "Legend:\n");
    EXPECT_EQ(legend("LVLG"), "");
    const pwr::Quantity* units = groups.at("CNTG")->getMetric()->getQuantity();
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(units->toQuantityString(), "Units");
    // The configured unit NONE is shown as no text at all.
    EXPECT_EQ(units->toUnitsString(), "");
    EXPECT_EQ(units->toQuantity(), 8);
    // Compares addresses: the TEMPERATURE type uses the shared predefined quantity and not one
    // built for the group, as the COUNT type with its own name does.
    EXPECT_EQ(groups.at("TEMPG")->getMetric()->getQuantity(), pwr::Quantity::temperature());
    // The metric type follows from the semantic: COUNTER gives a sampled delta and RESIDENCY a
    // sampled residency.
    EXPECT_EQ(groups.at("CNTG")->getMetric()->getMetricType(), pwr::Metric::SampledDelta);
    EXPECT_EQ(groups.at("RESG")->getMetric()->getMetricType(), pwr::Metric::SampledResidency);
    EXPECT_EQ(groups.at("LVLG")->getMetric()->getFiniteSetValues().size(), 2u);
    EXPECT_EQ(groups.at("LVLG")->getMetric()->getDescriptorGroupInfo(), nullptr);

    // Reports done: the symbol table is empty again, the elements stay with the plug-in.
    EXPECT_TRUE(generic::symbolTable().empty());
    // ENERGY, LEVEL, TEMPC, FREQV, R1, R6, C0 and IDLE. FACTOR is an INIT value and does not count
    // as an element.
    EXPECT_EQ(plugin().getImpl()->getElements().size(), 8u);
}

// The feature is configured once and replayed twice through the same manager, so counters left
// over from the first run would show in the second.
TEST_F(GenericReplay, ASecondPostProcessingStartsAfresh) {
    ASSERT_EQ(configure(c_feature), 0);
    putFeatureRecords(*this, 0);
    ASSERT_EQ(replay(), 0);
    // Without this the lines of the first run would be matched as well.
    m_writer.lines.clear();
    m_buffer = hxtest::makeBuffer(1);
    putFeatureRecords(*this, 5000);
    ASSERT_EQ(replay(), 0);
    // The first sample is 0.0 again and not a difference from the 80 that ended the first run. Its
    // duration is 5100 - 1 = 5099, counted from the start of the collection and not from the
    // earlier samples.
    EXPECT_EQ(lines("point Energy"), (std::vector<std::string>{"point Energy Counter @5100: ENERGY/CNTG=0.0(5099)",
                                                               "point Energy Counter @5200: ENERGY/CNTG=30.0(100)",
                                                               "point Energy Counter @5300: ENERGY/CNTG=30.0(100)"}));
    EXPECT_EQ(lines("point Residency").size(), 2u);
}

TEST_F(GenericReplay, AnElementCannotTakeTheNameOfAnOperation) {
    // CNT is already the operation DEV_CNT_MSR. Set-up still returns 0, since it is not given the
    // messages; the clash is found when the buffered metadata is processed at replay.
    ASSERT_EQ(configure({{"DEV_CNT_CALC-SCALE", "@LVL"},
                         {"DEV_G_REPORT-GROUP", "CNT"},
                         {"DEV_G_REPORT-SEMANTIC", "VALUE"},
                         {"DEV_G_REPORT-TABLE-NAME", "T"}}),
              0);
    put(100, 0, join({le(10, 4), le(1, 1)}));
    // The plug-in's reports cannot start: its records, all the result holds, are left out and told.
    ASSERT_EQ(replay(), -1);
    EXPECT_NE(m_log.all().find("ERROR: Nothing usable could be read from the result file " +
                               std::string(std::getenv("TMPDIR")) + "/gm: 1 records (20 bytes) belong to plug-ins "
                               "that could not start their reports"),
              std::string::npos)
        << m_log.all();
    EXPECT_NE(m_log.all().find("1ERROR: element CNT has the name of an operation of the generic metric plugin\n"),
              std::string::npos);
    EXPECT_NE(m_log.all().find("WARNING: couldn't process buffered \"CALC\" metadata values in generic plugin!\n"),
              std::string::npos);
    // No sample may be written from a plug-in whose reports did not start.
    EXPECT_TRUE(lines("point").empty());
}

// FACTOR is both an INIT value (3) and an element (twice CNT): the element reports its own rule, and
// expressions that name FACTOR read the value.
TEST_F(GenericReplay, AnElementMayTakeTheNameOfAnInitValue) {
    ASSERT_EQ(configure({{"DEV_FACTOR_VAL", "3"},
                         {"DEV_FACTOR_CALC-SCALE", "@CNT * 2"},
                         {"DEV_USE_CALC-SCALE", "@CNT + @FACTOR"},
                         {"DEV_OWN_REPORT-GROUP", "FACTOR"},
                         {"DEV_OWN_REPORT-SEMANTIC", "VALUE"},
                         {"DEV_OWN_REPORT-TABLE-NAME", "Own"},
                         {"DEV_READ_REPORT-GROUP", "USE"},
                         {"DEV_READ_REPORT-SEMANTIC", "VALUE"},
                         {"DEV_READ_REPORT-TABLE-NAME", "Read"}}),
              0);
    put(100, 0, join({le(10, 4), le(1, 1)}));
    ASSERT_EQ(replay(), 0) << m_log.all();
    // The group follows the element's own rule: 10 * 2 = 20.
    EXPECT_EQ(lines("point Own"), std::vector<std::string>{"point Own @100: FACTOR=20.0(99)"}) << m_log.all();
    // The expression takes the INIT value: 10 + 3 = 13. Had @FACTOR led to the element, the result
    // would be 10 + 20 = 30.
    EXPECT_EQ(lines("point Read"), std::vector<std::string>{"point Read @100: USE=13.0(99)"});
    EXPECT_EQ(m_log.all().find("ERROR"), std::string::npos) << m_log.all();
}

TEST_F(GenericReplay, AnInferredElementNeedsAResidencyGroup) {
    // The rule "5" reads no operation, which makes FIVE an inferred element like C0 in the main
    // feature. The group has the semantic VALUE and no scaling factor, so there is no cycle whose
    // remainder it could take.
    ASSERT_EQ(configure({{"DEV_FIVE_CALC-SCALE", "5"},
                         {"DEV_G_REPORT-GROUP", "FIVE"},
                         {"DEV_G_REPORT-SEMANTIC", "VALUE"},
                         {"DEV_G_REPORT-TABLE-NAME", "T"}}),
              0);
    put(100, 0, join({le(10, 4), le(1, 1)}));
    // The misfit is logged but does not make the replay fail.
    ASSERT_EQ(replay(), 0);
    EXPECT_NE(m_log.all().find("1ERROR: found inferred element FIVE for generic report G but group semantic and/or "
                               "tsc-scaling-factor not set!\n"),
              std::string::npos);
    EXPECT_EQ(lines("header: ").size(), 1u);
}

// One message of the given operations and one record of it, handled directly.
struct RecordCase {
    const char* name;
    // The order matters: the payload is cut up operation by operation in this sequence.
    std::vector<GenericReplay::Op> ops;
    Bytes payload;
    // Expected from process() for the one record. A dropped telemetry reading gives 0 and is only
    // logged, whereas a payload that cannot be decoded gives 1.
    int result;
    const char* log;
    const char* symbol;  // operation name whose stored value is checked, or null
    const char* value;
};

class GenericRecords : public GenericReplay, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(GenericRecords, DecodeTheOperationValues) {
    const RecordCase& c = GetParam();
    // Drops the fixture's five messages from the list, so that back() below is the message of the
    // case. They stay owned by m_owned.
    m_records.clear();
    message(9, "CASE", c.ops);
    GenericMetricPlugin& generic = plugin();
    // The manager is left out here and the plug-in is called directly, in the order it needs: the
    // message's description, the start of the reports, then the record.
    ASSERT_EQ(generic.processMetadata(m_metadata, m_records.back()), 0);
    ASSERT_EQ(generic.initReports(nullptr, m_metadata), 0);
    const auto bytes = hxtest::rawRecord(500, 0, c_pluginId, c_metricId, 9, c.payload);
    EXPECT_EQ(generic.process(m_metadata, hxtest::asMsg(bytes)), c.result);
    EXPECT_TRUE(hxtest::logShows(m_log.all(), c.log));
    if (c.symbol != nullptr) {
        // The table knows the operation by its middle part, so P_D_MSR is looked up as D.
        const generic::ParseNode* node = generic::findSymbol(c.symbol);
        ASSERT_NE(node, nullptr);
        // Compares the stored text and not a double, which could not hold the large 64-bit cases
        // exactly. File values keep their spelling, so 0x1F is not turned into 31.
        EXPECT_EQ(node->getText(), c.value);
    }
    // A null message is accepted and does nothing that counts as an error.
    EXPECT_EQ(generic.process(m_metadata, nullptr), 0);
}

// The two telemetry cases are neighbours: 0xFFFFFFFEFFFFFFFF is still a value and the next number,
// 0xFFFFFFFF00000000, is invalid. In ShortPayload the 6 bytes give A its 4, leaving 2 where B
// needs 4; A keeps its 7 although the record fails. FileFirstOfTwo shows that a file operation
// must be the only one in its message.
INSTANTIATE_TEST_SUITE_P(
    Payloads, GenericRecords,
    ::testing::Values(
        RecordCase{"Sizes1248", {{"P_A_MSR", "MSR", 1}, {"P_B_MSR", "MSR", 2}, {"P_C_MSR", "MSR", 4}, {"P_D_MSR", "MSR", 8}},
                   join({le(0xFE, 1), le(0xBEEF, 2), le(0xDEADBEEF, 4), le(0x0123456789ABCDEFULL, 8)}), 0, "", "D",
                   "81985529216486895"},
        RecordCase{"UnsupportedSize", {{"P_A_MSR", "MSR", 3}}, le(1, 3), 1,
                   "1ERROR: generic plugin handler has unsupported uData size 3\n", nullptr, nullptr},
        RecordCase{"ZeroSize", {{"P_A_MSR", "MSR", 0}}, {}, 1, "WARNING: op MSR has zero size?!\n", nullptr, nullptr},
        RecordCase{"ShortPayload", {{"P_A_MSR", "MSR", 4}, {"P_B_MSR", "MSR", 4}}, le(7, 6), 1, "too short for operation B",
                   "A", "7"},
        RecordCase{"ValidTelemetry", {{"P_T_TELEM", "TELEM", 8}}, le(0xFFFFFFFEFFFFFFFFULL, 8), 0, "", "T",
                   "18446744069414584319"},
        RecordCase{"InvalidTelemetry", {{"P_T_TELEM", "TELEM", 8}}, le(0xFFFFFFFF00000000ULL, 8), 0,
                   "WARNING: invalid TELEM value received at TSC 500, ignoring message!\n", nullptr, nullptr},
        RecordCase{"FileValue", {{"P_F_FILE", "FILE", 0}}, filePayload({{"f", "0x1F"}}), 0, "", "F", "0x1F"},
        RecordCase{"FileWithoutPairs", {{"P_F_FILE", "FILE", 0}}, le(0, 2), 1, "WARNING: couldn't extract file payload!\n",
                   nullptr, nullptr},
        RecordCase{"FileWithTwoPairs", {{"P_F_FILE", "FILE", 0}}, filePayload({{"a", "1"}, {"b", "2"}}), 1,
                   "WARNING: 2 values retrieved from file operation -- exactly one required per message!\n", nullptr,
                   nullptr},
        RecordCase{"FileNotNumeric", {{"P_F_FILE", "FILE", 0}}, filePayload({{"a", "fast"}}), 1,
                   "WARNING: file contents are not numeric!\n", nullptr, nullptr},
        RecordCase{"FileFirstOfTwo", {{"P_F_FILE", "FILE", 0}, {"P_A_MSR", "MSR", 1}}, filePayload({{"a", "1"}}), 1,
                   "WARNING: too many file operations -- only one allowed in each message!\n", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST_F(GenericReplay, MetadataRecordsThatAreRefused) {
    GenericMetricPlugin& generic = plugin();
    // A missing record gives -1, while a record that is present but refused gives 1.
    EXPECT_EQ(generic.processMetadata(m_metadata, nullptr), -1);
    // The plug-in's own records have the metric ids 0 to 2, so 7 matches no kind.
    const pwr::MetricMetadata unknown(c_pluginId, 7);
    EXPECT_EQ(generic.processMetadata(m_metadata, &unknown), 1);
    EXPECT_NE(m_log.all().find("1ERROR: unsupported metric metadata type 7\n"), std::string::npos);
    pwr::MsgMetadata empty(c_pluginId, 0, 5);
    empty.setMsgName("EMPTY");
    EXPECT_EQ(generic.processMetadata(m_metadata, &empty), 1);
    EXPECT_NE(m_log.all().find("1ERROR: message EMPTY has no operations?!\n"), std::string::npos);
    // Two parts and four parts: one too few and one too many for prefix, name and operation.
    for (const char* name : {"A_B", "A_B_C_D"}) {
        pwr::MsgMetadata bad(c_pluginId, 0, 6);
        bad.addOperation(std::make_unique<pwr::OperationMetadata>(name, "MSR", 8));
        EXPECT_EQ(generic.processMetadata(m_metadata, &bad), 1) << name;
    }
    EXPECT_NE(m_log.all().find("WARNING: invalid operation name A_B_C_D: MUST be of form: "
                               "<PREFIX>UNDERSCORE<NAME>UNDERSCORE<OPERATION>!\n"),
              std::string::npos);
    // Two underscores in a row make no empty part, so A__B_C still has three parts and its name is
    // B.
    pwr::MsgMetadata doubled(c_pluginId, 0, 6);
    doubled.addOperation(std::make_unique<pwr::OperationMetadata>("A__B_C", "MSR", 8));
    EXPECT_EQ(generic.processMetadata(m_metadata, &doubled), 0);
    EXPECT_TRUE(generic::hasSymbol("B"));
}

}  // namespace
