/*
 * Checks which log lines are printed, on which logger they land and what text arrives there. The
 * fixture installs a plug-in environment whose error and output loggers record their flushes, so a
 * test sets a debug level or tag, emits lines through the macros and compares the recorded text.
 * The global environment pointer is the shared state: it is set before each fixture test and
 * cleared after it, which the test without an environment relies on.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log_mute.h"
#include "base/test_loggers.h"
#include "environment/plugin_environment.h"

namespace {

class LogLines : public testing::Test {
protected:
    void SetUp() override {
        m_env.errorLogger = &m_error;
        m_env.outputLogger = &m_output;
        m_env.nullLogger = &g_nullLogger;
        g_pluginEnvironment = &m_env;
    }
    // The pointer must be cleared before the fixture's members are destroyed, or it would dangle
    // into the next test.
    void TearDown() override { g_pluginEnvironment = nullptr; }

    PluginEnvironment m_env;
    hxtest::RecordingLogger m_error;
    hxtest::RecordingLogger m_output;
};

struct EnableCase {
    int debugLevel;
    const char* enabledTag;
    int level;
    const char* lineTag;
    bool expected;
};

class LogEnabling : public LogLines, public testing::WithParamInterface<EnableCase> {};

TEST_P(LogEnabling, FollowsDebugLevelAndTags) {
    const EnableCase& c = GetParam();
    m_env.debugLevel = c.debugLevel;
    // A null enabledTag stands for a case with no tag enabled, so nothing is inserted.
    if (c.enabledTag != nullptr) m_env.enabledLogTags.insert(c.enabledTag);
    EXPECT_EQ(pwr::logEnabled(c.level, c.lineTag), c.expected);
}

// With debug level 1, levels 0 and 1 print and level 2 does not. An enabled tag lifts a level 3
// line over that limit, but only for lines carrying the same tag; an untagged line gains nothing.
INSTANTIATE_TEST_SUITE_P(Cases, LogEnabling,
                         testing::Values(EnableCase{1, nullptr, 0, nullptr, true},
                                         EnableCase{1, nullptr, 1, nullptr, true},
                                         EnableCase{1, nullptr, 2, nullptr, false},
                                         EnableCase{2, nullptr, 2, nullptr, true},
                                         EnableCase{2, nullptr, 3, nullptr, false},
                                         EnableCase{1, "hxthread", 3, "hxthread", true},
                                         EnableCase{1, "hxthread", 2, "other", false},
                                         EnableCase{1, "hxthread", 2, nullptr, false}));

TEST(LogWithoutEnvironment, ErrorsGoToStandardErrorAndWarningsAreOff) {
    ASSERT_EQ(g_pluginEnvironment, nullptr);
    EXPECT_TRUE(pwr::logEnabled(1));
    EXPECT_FALSE(pwr::logEnabled(2));
    EXPECT_EQ(pwr::logTarget(0), &g_stderrLogger);
    EXPECT_EQ(pwr::logTarget(2), &g_stdoutLogger);
}

TEST_F(LogLines, FormattedLinesGoToTheLoggerOfTheirLevel) {
    m_env.debugLevel = 2;
    PW_LOG(1, "ERROR: failed %d\n", 7);
    PW_LOG(2, "WARNING: %s!\n", "careful");
    // The line has no arguments, so it takes the overload that prints text unchanged; as a format
    // string, its percent sign would start a conversion.
    PW_LOG(0, "FATAL: 100% sure\n");
    EXPECT_EQ(m_error.all(), "ERROR: failed 7\nFATAL: 100% sure\n");
    EXPECT_EQ(m_output.all(), "WARNING: careful!\n");
}

TEST_F(LogLines, DisabledLinesFormatNothing) {
    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    PW_LOG(3, "DEBUG: %d\n", count());
    // The macro puts the whole stream expression in an else branch, so count() is not called when
    // the level is off.
    PW_LOGS(2) << "never " << count() << std::endl;
    PW_LOG_TAG("hxthread", 2, "WARNING: %d\n", count());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(m_output.flushes().empty());
    m_env.enabledLogTags.insert("hxthread");
    PW_LOGS_TAG("hxthread", 2) << "tagged" << std::endl;
    EXPECT_EQ(m_output.all(), "2WARNING: tagged\n");
}

TEST_F(LogLines, StreamFormCarriesTheLevelDigitAndWordAndEndsAtEndl) {
    m_env.debugLevel = 2;
    PW_LOGS(2) << "socketpair error" << ": errnum=" << EBADF << ": " << std::strerror(EBADF) << std::endl;
    PW_LOGS(1) << "bad" << std::endl;
    PW_LOGS(0) << "worse" << std::endl;
    EXPECT_EQ(m_output.all(), std::string("2WARNING: socketpair error: errnum=9: ") + std::strerror(EBADF) + "\n");
    EXPECT_EQ(m_error.all(), "1ERROR: bad\n0FATAL: worse\n");
    // Without std::endl the text is handed over when the temporary LogLine dies at the end of the
    // statement.
    PW_LOGS(2) << "no endl\n";
    EXPECT_EQ(m_output.flushes().back(), "2WARNING: no endl\n");
}

TEST_F(LogLines, AMuteSilencesItsOwnThreadUntilTheLastOneEnds) {
    m_env.debugLevel = 2;
    {
        pwr::ScopedLogMute outer;
        {
            pwr::ScopedLogMute inner;
            PW_LOG(0, "FATAL: muted\n");
        }
        PW_LOGS(2) << "still muted" << std::endl;
        EXPECT_TRUE(pwr::logMuted());
        // The thread starts while the outer mute still lives, which shows that the mute does not
        // spread to it. It is joined before the recorded text is read.
        std::thread other([] {
            EXPECT_FALSE(pwr::logMuted());
            PW_LOG(1, "ERROR: other thread\n");
        });
        other.join();
    }
    EXPECT_FALSE(pwr::logMuted());
    PW_LOG(2, "WARNING: heard\n");
    EXPECT_EQ(m_error.all(), "ERROR: other thread\n");
    EXPECT_EQ(m_output.all(), "WARNING: heard\n");
}

}  // namespace
