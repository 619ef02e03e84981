/*
 * Checks when loggers flush, what reaches each sink and that lines from several threads stay
 * whole. A recording logger shows the individual flushes, captured standard output shows what the
 * standard loggers emit, and file loggers are checked by reading their file back after the logger
 * is destroyed. File tests work in a scratch directory and create their starting content
 * themselves.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
    // An empty text adds nothing but still flushes, so the earlier "abc" comes out now.
    logger.print("");
    ASSERT_EQ(logger.flushes().size(), 1u);
    EXPECT_EQ(logger.flushes()[0], "abc");
    // The flush removed "abc" from the pending text, so this one carries the new line alone.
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
        // This text has no std::endl or print after it, so the destructor closes the file without
        // writing it and the expected content ends at "second".
        logger << "never flushed";
    }
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "first 1\nsecond\n");

    // The open fails and leaves no descriptor, so both calls below must simply drop their text.
    pwr::FileLogger missing((hxtest::scratchDir() + "/no/such/dir/log.txt").c_str(), std::ios::trunc);
    missing << "ignored" << std::endl;
    missing.print("ignored\n");
}

// A symbolic link at a log file's path leads the text to the file it points at, as
// an open of the path for writing does, whether the logger empties or appends to the
// file; the link stays.
TEST(Logger, FileLoggerWritesThroughALinkAtItsPath) {
    const struct {
        std::ios::openmode mode;
        const char* after;
    } cases[] = {{std::ios::trunc, "through the link\n"}, {std::ios::app, "earlier\nthrough the link\n"}};
    // Both modes start from a file holding "earlier": trunc leaves only the new line, app leaves
    // both.
    for (const auto& c : cases) {
        const std::string target = hxtest::scratchDir() + "/log_target.txt";
        const std::string link = hxtest::scratchDir() + "/linked_log.txt";
        // The second round finds the link of the first, and symlink fails when the path exists, so
        // it is removed beforehand.
        std::remove(link.c_str());
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the logger opens the file.
        std::ofstream(target) << "earlier\n";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        {
            pwr::FileLogger logger(link.c_str(), c.mode);
            logger << "through the link" << std::endl;
        }
        std::ifstream in(target);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), c.after) << "mode " << c.mode;
        struct stat status {};
        // lstat examines the link itself, where stat would follow it and report the target file.
        EXPECT_TRUE(lstat(link.c_str(), &status) == 0 && S_ISLNK(status.st_mode));
    }
}

TEST(Logger, FileLoggerAppendsWithAppMode) {
    const std::string path = hxtest::scratchDir() + "/appended.txt";
    std::ofstream(path) << "kept\n";
    {
        pwr::FileLogger logger(path.c_str(), std::ios::app);
        logger << "added" << std::endl;
    }
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "kept\nadded\n");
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
                    // This half stays pending until print adds the rest, so the odd lines test
                    // that print joins the calling thread's streamed text and no other thread's.
                    logger << "WARNING: ";
                    logger.print(("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n").c_str());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto flushes = logger.flushes();
    // Each iteration flushes exactly once in either form, so 4 threads with 200 lines give 800
    // flushes.
    ASSERT_EQ(flushes.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex line("WARNING: thread [0-3] line [0-9]+\n");
    for (const auto& f : flushes) {
        EXPECT_TRUE(std::regex_match(f, line)) << f;
    }
}

}  // namespace
