// How the telemetry plug-in frame folds its instances' answers under each
// policy: the reference (only 1 fails, initReports and device resets fold)
// and the residency plug-in's (any nonzero answer fails initializeCollection
// and reset; initReports and device resets answer 0), with one failing
// instance among working ones; and a row that no instance class serves.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "aggr_telem/aggr_telem_frame.h"
#include "base/test_loggers.h"
#include "system/system_metadata.h"

namespace {

// Answers every call with the value set for its metric id (0 by default) and counts the calls.
struct Answers {
    std::map<uint32_t, int> initializeCollection, initReports, reset, pmtDevReset;
    int initReportsCalls = 0;
};

class StubInstance : public AggrTelemInstance {
public:
    StubInstance(uint32_t metricId, Answers& answers) : m_metricId(metricId), m_answers(answers) {}
    int initReports(WriterStream*, const pwr::SystemMetadata&) override {
        ++m_answers.initReportsCalls;
        return answer(m_answers.initReports);
    }
    int finalizeReports() override { return 0; }
    int process(const pwr::SystemMetadata&, const hx_driver_msg*) override { return 0; }
    int initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&, const MetricPlugin::KeyValues&,
                             const pwr::SystemMetadata&, const FeatureMetadata&) override {
        return answer(m_answers.initializeCollection);
    }
    int processMetadata(const pwr::SystemMetadata&, const pwr::Metadata*) override { return 0; }
    uint8_t reset(Plugin::ResetReason, uint64_t, const pwr::SystemMetadata&) override {
        return static_cast<uint8_t>(answer(m_answers.reset));
    }
    uint8_t pmtDevReset(uint32_t, uint64_t, const pwr::SystemMetadata&) override {
        return static_cast<uint8_t>(answer(m_answers.pmtDevReset));
    }

private:
    int answer(const std::map<uint32_t, int>& answers) const {
        const auto it = answers.find(m_metricId);
        return it == answers.end() ? 0 : it->second;
    }
    uint32_t m_metricId;
    Answers& m_answers;
};

// Rows 0-2 have instances; row 3 is served by no instance class.
const AggrTelemFeatureTable& stubRows() {
    static const AggrTelemFeatureTable rows = {
        {0, {"feat-a", "", "A", "PMT-A", {}, false, "", {}, "SoC"}},
        {1, {"feat-b", "", "B", "PMT-B", {}, false, "", {}, "SoC"}},
        {2, {"feat-c", "", "C", "PMT-C", {}, false, "", {}, "SoC"}},
        {3, {"feat-unserved", "", "D", "PMT-D", {}, false, "", {}, "SoC"}}};
    return rows;
}

class StubFrame : public AggrTelemFrame<StubInstance> {
public:
    StubFrame(const AggrTelemFramePolicy& policy, Answers& answers)
        : AggrTelemFrame(policy, stubRows(), [&answers](uint32_t, uint32_t metricId, const AggrTelemFeatureRow&) {
              return metricId == 3 ? nullptr : std::make_unique<StubInstance>(metricId, answers);
          }) {}
};

AggrTelemFramePolicy policyOf(bool residency) {
    AggrTelemFramePolicy policy{"00000000-0000-0000-0000-000000000001", "stub-frame", "StubFrame"};
    if (residency) {
        policy.foldInitReports = false;
        policy.anyNonzeroFails = true;
        policy.foldDeviceResets = false;
    }
    return policy;
}

struct FoldCase {
    const char* name;
    bool residency;
    int failingAnswer;  // what instance 1 answers; instances 0 and 2 answer 0
    int initReports;
    bool instanceKeptAfterFailedInitialize;
    int reset;
    int pmtDevReset;
};

class FrameFolding : public ::testing::TestWithParam<FoldCase> {
protected:
    hxtest::ScopedEnvironment m_env{2};
    pwr::SystemMetadata m_system;
    Answers m_answers;

    int initialize(StubFrame& frame, const char* feature) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> metadata;
        return frame.initializeCollection(messages, metadata, {}, m_system, FeatureMetadata{feature, ""});
    }
};

TEST_P(FrameFolding, OneFailingInstanceAmongWorkingOnes) {
    const FoldCase& c = GetParam();
    StubFrame frame(policyOf(c.residency), m_answers);
    m_answers.initReports[1] = c.failingAnswer;
    m_answers.reset[1] = c.failingAnswer;
    m_answers.pmtDevReset[1] = c.failingAnswer;
    for (const char* feature : {"feat-a", "feat-b", "feat-c"}) ASSERT_EQ(initialize(frame, feature), 0);

    EXPECT_EQ(frame.initReports(nullptr, m_system), c.initReports);
    EXPECT_EQ(m_answers.initReportsCalls, 3);  // every instance, also after the failing one
    EXPECT_EQ(frame.reset(Plugin::ResetReason{}, 100, m_system), c.reset);
    EXPECT_EQ(frame.pmtDevReset(7, 100, m_system), c.pmtDevReset);

    m_answers.initializeCollection[2] = c.failingAnswer;
    StubFrame fresh(policyOf(c.residency), m_answers);
    EXPECT_EQ(initialize(fresh, "feat-c"), c.failingAnswer);
    EXPECT_EQ(fresh.instance(2) != nullptr, c.instanceKeptAfterFailedInitialize);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, FrameFolding,
    ::testing::Values(FoldCase{"reference_answer_1", false, 1, 1, false, 1, 1},
                      FoldCase{"reference_answer_2", false, 2, 0, true, 0, 0},
                      FoldCase{"residency_answer_1", true, 1, 0, false, 1, 0},
                      FoldCase{"residency_answer_2", true, 2, 0, false, 1, 0}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.name); });

TEST(FrameRows, ARowThatNoInstanceClassServesIsRefusedWithTheInvalidFeatureLine) {
    hxtest::ScopedEnvironment env(2);
    Answers answers;
    StubFrame frame(policyOf(true), answers);
    EXPECT_EQ(frame.addFeatureInstance(3), 1);
    EXPECT_EQ(frame.instance(3), nullptr);
    EXPECT_TRUE(frame.instances().empty());
    EXPECT_NE(env.error.all().find("ERROR: int StubFrame::addFeatureInstance(const int): Invalid feature feat-unserved\n"),
              std::string::npos)
        << env.error.all();
}

}  // namespace
