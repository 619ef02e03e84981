#include "base/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/test_loggers.h"
#include "fake_tree.h"

namespace {

TEST(Logger, PrintNullKeepsPendingTextAndEmptyPrintFlushesIt) {
    hxtest::RecordingLogger logger;
    logger << "abc";
    logger.print(nullptr);
    EXPECT_TRUE(logger.flushes().empty());
    logger.print("");
    ASSERT_EQ(logger.flushes().size(), 1u);
    EXPECT_EQ(logger.flushes()[0], "abc");
    logger.print("x\n");
    EXPECT_EQ(logger.flushes().back(), "x\n");
}

TEST(Logger, StdoutLoggerAddsNothingToTheText) {
    testing::internal::CaptureStdout();
    g_stdoutLogger.print(pwr::PW_LOG_WARNING, "x\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x\n");
}

TEST(Logger, NullLoggerDiscardsStreamText) {
    testing::internal::CaptureStdout();
    g_nullLogger << "dropped " << 42 << std::endl;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Logger, FileLoggerWritesLinesAndToleratesAMissingDirectory) {
    const std::string path = hxtest::scratchDir() + "/log.txt";
    {
        pwr::FileLogger logger(path.c_str(), std::ios::trunc);
        logger << "first " << 1 << std::endl;
        logger.print("second\n");
        logger << "never flushed";
    }
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "first 1\nsecond\n");

    pwr::FileLogger missing((hxtest::scratchDir() + "/no/such/dir/log.txt").c_str(), std::ios::trunc);
    missing << "ignored" << std::endl;
    missing.print("ignored\n");
}

// Lines written by several threads at once through one logger stay whole.
TEST(Logger, ConcurrentStreamLinesAreNeverTorn) {
    hxtest::RecordingLogger logger;
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2 == 0) {
                    logger << "WARNING" << ": thread " << t << " line " << i << std::endl;
                } else {
                    logger << "WARNING: ";
                    logger.print(("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n").c_str());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto flushes = logger.flushes();
    ASSERT_EQ(flushes.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex line("WARNING: thread [0-3] line [0-9]+\n");
    for (const auto& f : flushes) {
        EXPECT_TRUE(std::regex_match(f, line)) << f;
    }
}

}  // namespace
