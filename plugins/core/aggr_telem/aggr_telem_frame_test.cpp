// How each telemetry plug-in built on the frame answers for its instances:
// one row per plug-in, with one of three instances answering 0, 1 or 2 to
// every operation, gives each operation's answer, whether the refusing
// instance stays, whether resets reach the instances, and the lines logged,
// each on the logger of its level; what stored metadata of a metric id outside
// the table logs; and a row that no instance class serves.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>

#include "aggr_telem/aggr_telem_bw.h"
#include "aggr_telem/aggr_telem_count.h"
#include "aggr_telem/aggr_telem_dbg.h"
#include "aggr_telem/aggr_telem_frame.h"
#include "aggr_telem/aggr_telem_pkgc_dbg.h"
#include "aggr_telem/aggr_telem_power.h"
#include "aggr_telem/aggr_telem_rapl_power.h"
#include "aggr_telem/aggr_telem_thermals.h"
#include "aggr_telem_pstate/aggr_telem_pstate.h"
#include "aggr_telem_residency/aggr_telem_residency.h"
#include "aggr_telem_soc_ltr/aggr_telem_soc_ltr.h"
#include "base/test_loggers.h"
#include "jvx_telem/jvx_telem_delta.h"
#include "jvx_telem_residency/jvx_telem_residency.h"
#include "jvx_telem_thermals/jvx_telem_thermals.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"

namespace {

// Answers every call with the value set for its metric id (0 by default) and counts the calls.
struct Answers {
    // Each map goes from metric id to the answer for one operation. An id with no entry answers 0,
    // so a test sets only the instance that should fail.
    std::map<uint32_t, int> initializeCollection, initReports, finalizeReports, reset, pmtDevReset;
    // The counts are totals over all stub instances sharing this object, not per instance: three
    // instances called once each give 3. Calls of initializeCollection, process and
    // processMetadata are not counted.
    int initReportsCalls = 0, finalizeCalls = 0, resetCalls = 0, pmtDevResetCalls = 0;
};

// Every instance of a frame reads the same Answers object at the moment of the call, so a test can
// create its instances first and make one of them fail afterwards.
class StubInstance : public AggrTelemInstance {
public:
    // Only a reference is kept, so the Answers object must outlive the frame that owns this
    // instance.
    StubInstance(uint32_t metricId, Answers& answers) : m_metricId(metricId), m_answers(answers) {}
    int initReports(WriterStream*, const pwr::SystemMetadata&) override {
        // The call is counted before the answer is looked up, so a failing call counts like a
        // successful one.
        ++m_answers.initReportsCalls;
        return answer(m_answers.initReports);
    }
    int finalizeReports() override {
        ++m_answers.finalizeCalls;
        return answer(m_answers.finalizeReports);
    }
    int process(const pwr::SystemMetadata&, const hx_driver_msg*) override { return 0; }
    int initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&, const MetricPlugin::KeyValues&,
                             const pwr::SystemMetadata&, const FeatureMetadata&) override {
        return answer(m_answers.initializeCollection);
    }
    int processMetadata(const pwr::SystemMetadata&, const pwr::Metadata*) override { return 0; }
    uint8_t reset(Plugin::ResetReason, uint64_t, const pwr::SystemMetadata&) override {
        ++m_answers.resetCalls;
        // The narrowing to uint8_t keeps 0, 1 and 2 distinct, which the frame needs to tell its
        // One fold from its Nonzero fold.
        return static_cast<uint8_t>(answer(m_answers.reset));
    }
    uint8_t pmtDevReset(uint32_t, uint64_t, const pwr::SystemMetadata&) override {
        ++m_answers.pmtDevResetCalls;
        return static_cast<uint8_t>(answer(m_answers.pmtDevReset));
    }

private:
    // Uses find because operator[] would insert a missing id and cannot be called on a const map.
    int answer(const std::map<uint32_t, int>& answers) const {
        const auto it = answers.find(m_metricId);
        return it == answers.end() ? 0 : it->second;
    }
    uint32_t m_metricId;
    Answers& m_answers;
};

// Rows 0-2 have instances; row 3 is served by no instance class.
const AggrTelemFeatureTable& stubRows() {
    // The frame stores a reference to its table, not a copy. A function-local static stays alive
    // for every frame the tests build.
    static const AggrTelemFeatureTable rows = {
        {0, {"feat-a", "", "A", "PMT-A", {}, false, "", {}, "SoC"}},
        {1, {"feat-b", "", "B", "PMT-B", {}, false, "", {}, "SoC"}},
        {2, {"feat-c", "", "C", "PMT-C", {}, false, "", {}, "SoC"}},
        {3, {"feat-unserved", "", "D", "PMT-D", {}, false, "", {}, "SoC"}}};
    return rows;
}

// Puts the real frame over the stub rows and stub instances, so that a plug-in's policy is the
// only thing that varies between the test rows.
class StubFrame : public AggrTelemFrame<StubInstance> {
public:
    StubFrame(const AggrTelemFramePolicy& policy, Answers& answers)
        : AggrTelemFrame(policy, stubRows(), [&answers](uint32_t, uint32_t metricId, const AggrTelemFeatureRow&) {
              // The null for id 3 stands for a row that is in the table but has no instance class.
              // It passes the frame's table lookup and is refused only after the factory call.
              return metricId == 3 ? nullptr : std::make_unique<StubInstance>(metricId, answers);
          }) {}
};

// By what instance 1 answers (0, 1, 2; instances 0 and 2 answer 0): the plug-in's answer,
// or for `kept` whether the refusing instance stays, or for a line how often it is logged.
using ByAnswer = std::array<int, 3>;

// The lines the frame logs for a failing instance, with the plug-in's class in the function text.
enum class Line { None, InitReportsWarning, InitReportsError, FinalizeWarning, ResetWarning };

// Level 1 lines reach the error logger, level 2 lines the output logger.
int lineLevel(Line line) { return line == Line::InitReportsError ? 1 : 2; }

// The texts are spelled out apart from the frame's own formatting and must match it byte for byte.
// The warnings end without a newline and the error ends with one. None gives an empty text, so the
// level it is assigned does not matter.
std::string lineText(Line line, const std::string& cls) {
    switch (line) {
        case Line::None:
            return "";
        case Line::InitReportsWarning:
            return "WARNING: virtual int " + cls +
                   "::initReports(WriterStream *, const pwr::SystemMetadata &): initReports error";
        case Line::InitReportsError:
            // The id is fixed at 1 because instance 1 is the only one made to fail in the tests
            // that expect this line.
            return "ERROR: virtual int " + cls +
                   "::initReports(WriterStream *, const pwr::SystemMetadata &): Unable to call initReports for "
                   "metric id 1\n";
        case Line::FinalizeWarning:
            return "WARNING: virtual int " + cls + "::finalizeReports(): finalizeReports error";
        case Line::ResetWarning:
            return "WARNING: virtual Plugin::ResetReturnCode " + cls +
                   "::reset(enum ResetReason, pw_u64_t, const pwr::SystemMetadata &): reset error";
    }
    return "";
}

// The expected behaviour of one plug-in. The ByAnswer fields are indexed directly by the
// instance's answer, so the tests may only use the answers 0, 1 and 2.
struct PluginAnswers {
    const char* name;
    // A function rather than a finished policy: each test calls it and so checks the policy that
    // the plug-in itself supplies.
    AggrTelemFramePolicy (*policy)();
    // These two are checked on a second frame that holds only instance 2, so here the index is the
    // answer of instance 2.
    ByAnswer initialize, kept;
    ByAnswer initReports;
    Line initReportsLine;
    ByAnswer finalizeReports;
    Line finalizeLine;
    ByAnswer reset;
    // Kept apart from the answer because the answer alone cannot show it: a Zero fold answers 0
    // although every instance was called, and a reset that is not forwarded answers 1 although
    // none was.
    bool resetsTold;
    Line resetLine;
    ByAnswer pmtDevReset;
    bool deviceResetsTold;
    // The level-1 lines of stored metadata for metric id 9, which no table row has.
    const char* unknownMetadata;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PluginAnswers. Without it a failure would print the struct as raw bytes.
void PrintTo(const PluginAnswers& p, std::ostream* out) { *out << p.name; }

constexpr ByAnswer c_onOne{0, 1, 0};      // 1 when an instance answered exactly 1
constexpr ByAnswer c_onNonzero{0, 1, 1};  // 1 when an instance answered anything but 0
constexpr ByAnswer c_zero{0, 0, 0};
constexpr ByAnswer c_one{1, 1, 1};        // the base answer of a reset the plug-in does not forward
constexpr ByAnswer c_passed{0, 1, 2};     // initializeCollection passes the answer on
// Same values as c_one but a different meaning: here 1 says that the instance is still there, not
// that the plug-in answered 1.
constexpr ByAnswer c_keptAlways{1, 1, 1};
// Under Refusal::OnOne an answer of 2 is passed on as 2 but the instance stays, hence the 1 at
// index 2.
constexpr ByAnswer c_droppedOnOne{1, 0, 1};
constexpr ByAnswer c_droppedOnNonzero{1, 0, 0};

// GoogleTest builds a new fixture for each test and parameter, so answers and read positions do
// not carry over between plug-ins. Within one test they do, and the loops there must clear them.
class FrameFolding : public ::testing::TestWithParam<PluginAnswers> {
protected:
    hxtest::ScopedEnvironment m_env{2};
    pwr::SystemMetadata m_system;
    Answers m_answers;

    // Goes through initializeCollection, the frame's lookup by feature name, rather than
    // addFeatureInstance, so the policy's refusal rule applies. The two vectors are discarded
    // because the stub puts nothing in them.
    int initialize(StubFrame& frame, const char* feature) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> metadata;
        return frame.initializeCollection(messages, metadata, {}, m_system, FeatureMetadata{feature, ""});
    }
    // What the error logger (levels 0 and 1) and the output logger (level 2) received since the last call.
    struct Logged {
        std::string error, output;
    };
    // Reading also consumes: both positions move to the end, so a call whose result is ignored
    // discards the lines so far. If 80 characters were seen and the logger now holds 200, the last
    // 120 are returned.
    Logged logged() {
        const std::string error = m_env.error.all();
        const std::string output = m_env.output.all();
        // A position equal to the length gives an empty string, so a logger that received nothing
        // new is fine. A position beyond it would throw, so the logs must not be cleared between
        // calls.
        Logged fresh{error.substr(m_seenError), output.substr(m_seenOutput)};
        m_seenError = error.size();
        m_seenOutput = output.size();
        return fresh;
    }
    // A line once per failing instance, on the logger of its level: the plug-in answers 1 when one failed.
    static void expectRepeated(const Logged& got, Line line, const std::string& cls, int times) {
        // Callers pass the plug-in's answer as the count, which works because at most one instance
        // fails. Where a reset is not forwarded the answer is 1 without any failure, but its line
        // is None and the text stays empty.
        std::string text;
        for (int i = 0; i < times; ++i) text += lineText(line, cls);
        // Both loggers are compared in full, so a line sent to the wrong logger or an additional
        // line fails the test too.
        EXPECT_EQ(got.error, lineLevel(line) == 1 ? text : "");
        EXPECT_EQ(got.output, lineLevel(line) == 2 ? text : "");
    }

private:
    size_t m_seenError = 0;
    size_t m_seenOutput = 0;
};

TEST_P(FrameFolding, EachOperationAnswersAsThePluginDoes) {
    const PluginAnswers& p = GetParam();
    const AggrTelemFramePolicy policy = p.policy();
    // Ties the row to its policy: a row paired with another plug-in's policy stops here instead of
    // failing later on confusing texts.
    ASSERT_STREQ(policy.className, p.name);
    for (int answer : {0, 1, 2}) {
        SCOPED_TRACE("instance 1 answers " + std::to_string(answer));
        // Clears the counts and the answer that the previous pass left for instance 2's
        // initializeCollection. With a leftover 1, a policy that passes answers on would fail the
        // set-up below.
        m_answers = Answers{};
        StubFrame frame(policy, m_answers);
        // All answers are still 0 here, so no policy drops an instance. The expected call counts
        // of 3 depend on that.
        for (const char* feature : {"feat-a", "feat-b", "feat-c"}) ASSERT_EQ(initialize(frame, feature), 0);
        m_answers.initReports[1] = m_answers.finalizeReports[1] = answer;
        m_answers.reset[1] = m_answers.pmtDevReset[1] = answer;
        // Discards whatever the set-up logged, so the next comparison sees only the lines of
        // initReports.
        logged();

        EXPECT_EQ(frame.initReports(nullptr, m_system), p.initReports[answer]);
        // Instances are visited in id order, so a count of 3 shows that the frame goes on to
        // instance 2 after instance 1 has failed.
        EXPECT_EQ(m_answers.initReportsCalls, 3);
        expectRepeated(logged(), p.initReportsLine, policy.className, p.initReports[answer]);

        EXPECT_EQ(frame.reset(Plugin::ResetReason{}, 100, m_system), p.reset[answer]);
        EXPECT_EQ(m_answers.resetCalls, p.resetsTold ? 3 : 0);
        expectRepeated(logged(), p.resetLine, policy.className, p.reset[answer]);

        // The log is not read after this call. A line logged here would turn up in the comparison
        // after finalizeReports and fail it, since that one expects only the finalize line.
        EXPECT_EQ(frame.pmtDevReset(7, 100, m_system), p.pmtDevReset[answer]);
        EXPECT_EQ(m_answers.pmtDevResetCalls, p.deviceResetsTold ? 3 : 0);

        EXPECT_EQ(frame.finalizeReports(), p.finalizeReports[answer]);
        EXPECT_EQ(m_answers.finalizeCalls, 3);
        expectRepeated(logged(), p.finalizeLine, policy.className, p.finalizeReports[answer]);

        m_answers.initializeCollection[2] = answer;
        // A new frame has no instances, so whether instance 2 exists afterwards depends on this
        // one call. With answer 2, OnNonzero returns 2 and drops it, OnOne returns 2 and keeps it,
        // and Kept returns 0 and keeps it.
        StubFrame fresh(policy, m_answers);
        EXPECT_EQ(initialize(fresh, "feat-c"), p.initialize[answer]);
        EXPECT_EQ(fresh.instance(2) != nullptr, p.kept[answer] == 1);
        expectRepeated(logged(), Line::None, policy.className, 0);
    }
}

// Stored metadata of a metric id that the table does not have, a negative one included (of
// either kind): the instance cannot be added, with the lines of any id outside the table.
TEST_P(FrameFolding, MetadataOfAnUnknownMetricIdIsRefused) {
    const PluginAnswers& p = GetParam();
    // The frame looks ids up as uint32_t, so -1 becomes 4294967295, which no row has, while the
    // log still prints the signed value. Testing -1 also shows that it is not taken for a record
    // without an id.
    for (const int id : {9, -1, -7}) {
        // The two kinds reach the id through separate type checks and casts in processMetadata, so
        // each needs its own pass.
        for (const bool messageKind : {false, true}) {
            SCOPED_TRACE("metric id " + std::to_string(id) + (messageKind ? " in message metadata" : ""));
            StubFrame frame(p.policy(), m_answers);
            pwr::MetricMetadata metric(2, id);
            metric.addValue("KEY", "value");
            pwr::MsgMetadata message(2, id, 0);
            // The cast gives the conditional a common type, as pointers to two different derived
            // classes do not convert to each other.
            const pwr::Metadata* record = messageKind ? static_cast<const pwr::Metadata*>(&message) : &metric;
            EXPECT_EQ(frame.processMetadata(m_system, record), 1);
            EXPECT_TRUE(frame.instances().empty());
            std::string expected = p.unknownMetadata;
            // The row's text is written for id 9, and each occurrence is replaced: the Detailed
            // texts name the id twice, the Terse ones not at all. Searching on from at + 1 ends
            // the loop even for id 9, where the replacement equals the original.
            for (size_t at = expected.find("id 9"); at != std::string::npos; at = expected.find("id 9", at + 1)) {
                expected.replace(at, 4, "id " + std::to_string(id));
            }
            const Logged got = logged();
            EXPECT_EQ(got.error, expected);
            EXPECT_EQ(got.output, "");
        }
    }
}

// The fields are filled by position and many neighbours share the type ByAnswer, so two swapped
// columns still compile. The class name doubles as the test name, so it must be unique and contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Policies, FrameFolding,
    ::testing::Values(
        // name, policy, initialize, kept, initReports and line, finalizeReports and line,
        // reset, told, line, pmtDevReset, told, lines of metadata for metric id 9
        PluginAnswers{"AggrTelemPower", powerFramePolicy, c_passed, c_droppedOnOne, c_onOne, Line::InitReportsWarning,
                      c_onOne, Line::None, c_onOne, true, Line::None, c_onOne, true,
                      "ERROR: int AggrTelemPower::addFeatureInstance(const int): Invalid metric id 9\n"
                      "ERROR: Unable to add feature instance with metric id 9"},
        PluginAnswers{"AggrTelemRaplPower", raplPowerFramePolicy, c_passed, c_droppedOnOne, c_onOne,
                      Line::InitReportsWarning, c_onOne, Line::None, c_onOne, true, Line::None, c_onOne, true,
                      "ERROR: int AggrTelemRaplPower::addFeatureInstance(const int): Invalid metric id 9\n"
                      "ERROR: Unable to add feature instance with metric id 9"},
        PluginAnswers{"AggrTelemCount", countFramePolicy, c_passed, c_droppedOnOne, c_onOne, Line::InitReportsWarning,
                      c_onOne, Line::None, c_onOne, true, Line::None, c_onOne, true,
                      "ERROR: int AggrTelemCount::addFeatureInstance(const int): Invalid metric id 9\n"
                      "ERROR: Unable to add feature instance with metric id 9"},
        PluginAnswers{"AggrTelemThermals", thermalsFramePolicy, c_passed, c_droppedOnOne, c_onOne, Line::None, c_onOne,
                      Line::None, c_one, false, Line::None, c_onOne, true,
                      "ERROR: Non-existent metricID found!\n" "ERROR: Unknown metricID\n"},
        PluginAnswers{"AggrTelemBW", bandwidthFramePolicy, c_passed, c_droppedOnOne, c_onOne, Line::InitReportsError,
                      c_onOne, Line::None, c_onOne, true, Line::None, c_onOne, true,
                      "ERROR: int AggrTelemBW::addFeatureInstance(const int): Invalid metric id 9\n"
                      "ERROR: virtual int AggrTelemBW::processMetadata(const pwr::SystemMetadata &, const pwr::Metadata "
                      "*): "
                      "Unable to add feature instance for metric id 9\n"},
        PluginAnswers{"AggrTelemPkgCDbg", pkgcDbgFramePolicy, c_zero, c_keptAlways, c_zero, Line::None, c_onNonzero,
                      Line::FinalizeWarning, c_onOne, true, Line::ResetWarning, c_zero, true,
                      "ERROR: int AggrTelemPkgCDbg::addFeatureInstance(const int): Invalid metric id 9\n"
                      "ERROR: Unable to add feature instance with metric id 9"},
        PluginAnswers{"AggrTelemDbg", dbgFramePolicy, c_zero, c_keptAlways, c_zero, Line::None, c_onNonzero, Line::None,
                      c_onOne, true, Line::ResetWarning, c_zero, true,
                      "ERROR: int AggrTelemDbg::addFeatureInstance(const int): Invalid metric id 9\n"
                      "ERROR: virtual int AggrTelemDbg::processMetadata(const pwr::SystemMetadata &, const pwr::Metadata "
                      "*): "
                      "Unable to add feature instance for metric id 9\n"},
        PluginAnswers{"AggrTelemResidency", residencyFramePolicy, c_passed, c_droppedOnNonzero, c_zero, Line::None,
                      c_onOne, Line::None, c_onNonzero, true, Line::None, c_zero, true,
                      "ERROR: int AggrTelemResidency::addFeatureInstance(const int): Invalid metric id 9\n"},
        PluginAnswers{"AggrTelemResCumulative", cumulativeResidencyFramePolicy, c_passed, c_droppedOnOne, c_onOne,
                      Line::None, c_onOne, Line::None, c_one, false, Line::None, c_one, false,
                      "ERROR: Non-existent metricID found!\n" "ERROR: Unknown metricID\n"},
        PluginAnswers{"AggrTelemPState", pStateFramePolicy, c_passed, c_droppedOnOne, c_onOne, Line::None, c_onOne,
                      Line::None, c_one, false, Line::None, c_onOne, true,
                      "ERROR: Non-existent metricID found!\n" "ERROR: Unknown metricID\n"},
        PluginAnswers{"JvxTelemDelta", jvxDeltaFramePolicy, c_zero, c_keptAlways, c_zero, Line::None, c_onOne,
                      Line::None, c_onNonzero, true, Line::None, c_zero, true,
                      "ERROR: int JvxTelemDelta::addFeatureInstance(const int): Invalid metric id 9\n"},
        PluginAnswers{"JvxTelemThermals", jvxThermalsFramePolicy, c_zero, c_keptAlways, c_zero, Line::None, c_onOne,
                      Line::None, c_one, false, Line::None, c_zero, true,
                      "ERROR: int JvxTelemThermals::addFeatureInstance(const int): Invalid metric id 9\n"},
        PluginAnswers{"JvxTelemResidency", jvxResidencyFramePolicy, c_zero, c_keptAlways, c_zero, Line::None,
                      c_onNonzero, Line::None, c_onNonzero, true, Line::None, c_zero, true,
                      "ERROR: int JvxTelemResidency::addFeatureInstance(const int): Invalid metric id 9\n"},
        PluginAnswers{"AggrTelemSocLtr", socLtrFramePolicy, c_zero, c_keptAlways, c_onNonzero, Line::None, c_onNonzero,
                      Line::None, c_zero, true, Line::None, c_zero, true,
                      "ERROR: int AggrTelemSocLtr::addFeatureInstance(const int): Invalid metric id 9\n"}),
    [](const ::testing::TestParamInfo<PluginAnswers>& info) { return std::string(info.param.name); });

TEST(FrameRows, ARowThatNoInstanceClassServesIsRefusedWithTheInvalidFeatureLine) {
    hxtest::ScopedEnvironment env(2);
    Answers answers;
    // Only the identity is given, so every other setting keeps its default, including the Standard
    // texts that the expected line relies on.
    StubFrame frame(AggrTelemFramePolicy{"00000000-0000-0000-0000-000000000001", "stub-frame", "StubFrame"}, answers);
    EXPECT_EQ(frame.addFeatureInstance(3), 1);
    EXPECT_EQ(frame.instance(3), nullptr);
    // Checks that no null entry is left behind. The frame's loops call through every stored
    // instance without testing it, so such an entry would crash a later initReports or reset.
    EXPECT_TRUE(frame.instances().empty());
    EXPECT_NE(env.error.all().find("ERROR: int StubFrame::addFeatureInstance(const int): Invalid feature feat-unserved\n"),
              std::string::npos)
        << env.error.all();
}

}  // namespace
