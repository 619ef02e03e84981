// The session calls of a child forked from a session's process, at every state
// of the parent's collection: refused with QVL_PARENT_COLLECTION, reaching no
// collector, while the parent's collection is alive (it runs, or a file-mode
// one stopped and was not aggregated); the child's own otherwise. The parent's
// session goes on as if no child existed.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

using qvtest::Config;
using qvtest::SessionTest;

const char* const c_fileMode = R"({"name":"is_continuous","value":false})";
const char* const c_continuous = R"({"name":"is_continuous","value":true})";

void ignoreBundle(_qvlDataBundle*, void*) {}

// How far the parent went before the fork.
enum class Parent { Configured, Collecting, Stopped, Aggregated, Destroyed };

struct Row {
    const char* name;
    const char* mode;
    Parent parent;
    bool refused;
    // The parent's collection is its second: the first one ran and was aggregated.
    bool afterAnAggregatedOne = false;
};

const Row c_rows[] = {
    {"FileConfigured", c_fileMode, Parent::Configured, false},
    {"FileCollecting", c_fileMode, Parent::Collecting, true},
    {"FileStopped", c_fileMode, Parent::Stopped, true},
    {"FileStoppedAfterAnAggregatedOne", c_fileMode, Parent::Stopped, true, true},
    {"FileAggregated", c_fileMode, Parent::Aggregated, false},
    {"FileDestroyed", c_fileMode, Parent::Destroyed, false},
    {"ContinuousCollecting", c_continuous, Parent::Collecting, true},
    {"ContinuousStopped", c_continuous, Parent::Stopped, false},
};

class ForkedChildSession : public SessionTest, public testing::WithParamInterface<Row> {};

// What the child's session calls answer, in order, then "|" and the collector
// calls they made, as the parent reads them from the child.
std::string childCalls(const std::string& configuration, const qvtest::TestCollectorHandle& collector) {
    int ends[2];
    if (pipe(ends) != 0) return "<pipe>";
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        const std::string before = collector.CallLog();
        qvlSession* session = nullptr;
        std::string answers;
        for (const qv_result_t answer :
             {qvlInitialize(&session), qvlConfigure(session, configuration.c_str()),
              qvlSetDataCallback(session, &ignoreBundle, nullptr), qvlStart(session), qvlPause(session),
              qvlResume(session), qvlStop(session), qvlAggregateData(session), qvlDestroy(session)}) {
            answers += std::to_string(answer) + ",";
        }
        const std::string after = collector.CallLog();
        const std::string made = after.substr(std::min(before.size(), after.size()));
        answers += "|" + (made.rfind(',', 0) == 0 ? made.substr(1) : made);
        _exit(write(ends[1], answers.data(), answers.size()) == static_cast<ssize_t>(answers.size()) ? 0 : 1);
    }
    close(ends[1]);
    std::string got;
    char part[256];
    for (ssize_t length; (length = read(ends[0], part, sizeof(part))) > 0;) got.append(part, static_cast<size_t>(length));
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "<status " + std::to_string(status) + ">";
}

TEST_P(ForkedChildSession, RefusedWhileTheParentsCollectionIsAliveItsOwnOtherwise) {
    const Row& row = GetParam();
    halvorix().AddCapability("cpu");
    Start();
    const std::string configuration = Config({"cpu"}, row.mode);
    ASSERT_EQ(qvlConfigure(m_session, configuration.c_str()), 0);
    ASSERT_EQ(qvlSetDataCallback(m_session, &ignoreBundle, nullptr), 0);
    if (row.afterAnAggregatedOne) {
        ASSERT_EQ(qvlStart(m_session), 0);
        ASSERT_EQ(qvlStop(m_session), 0);
        ASSERT_EQ(qvlAggregateData(m_session), 0);
    }
    if (row.parent >= Parent::Collecting) {
        ASSERT_EQ(qvlStart(m_session), 0);
    }
    if (row.parent >= Parent::Stopped) {
        ASSERT_EQ(qvlStop(m_session), 0);
    }
    if (row.parent >= Parent::Aggregated) {
        ASSERT_EQ(qvlAggregateData(m_session), 0);
    }
    if (row.parent >= Parent::Destroyed) {
        ASSERT_EQ(qvlDestroy(m_session), 0);
        m_session = nullptr;
    }

    testing::internal::CaptureStderr();
    const std::string calls = childCalls(configuration, halvorix());
    const std::string told = testing::internal::GetCapturedStderr();
    if (row.refused) {
        EXPECT_EQ(calls, "0,29,29,29,29,29,29,29,29,|");
        EXPECT_EQ(told, "");
    } else {
        const std::string initialize =
            row.parent == Parent::Destroyed ? "SetQvlContext,Initialize,GetCapabilities," : "";
        EXPECT_EQ(calls, "0,0,0,0,0,0,0,0,0,|" + initialize +
                             "ConfigureCollection,SetDataCallback,StartCollection,PauseCollection,ResumeCollection,"
                             "StopCollection,AggregateData,Destroy");
    }

    // The parent's session is as the fork left it.
    if (row.parent == Parent::Destroyed) return;
    if (row.parent < Parent::Collecting) {
        EXPECT_EQ(qvlStart(m_session), 0);
    }
    if (row.parent < Parent::Stopped) {
        EXPECT_EQ(qvlStop(m_session), 0);
    }
    if (row.parent < Parent::Aggregated) {
        EXPECT_EQ(qvlAggregateData(m_session), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ForkedChildSession, testing::ValuesIn(c_rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
