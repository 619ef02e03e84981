/*
 * Runs scripted collectors through the collector manager and checks return codes, log text, temp
 * files, signal handling and child processes. The fixtures share one pattern: configure the
 * manager, arrange how the collection will end, run it, then compare the collectors' counters with
 * what the road should have done. The first group covers whole runs that leave temp files, the
 * second the continuous road that fills a main buffer period by period, and the last connected
 * standby with a recording command runner. Many tests request the stop from a collector's start
 * callback, since a duration of 0 sets no time limit.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

#include "base/socket.h"
#include "base/test_loggers.h"
#include "child_process.h"
#include "fake_tree.h"
#include "buffer/backing_store.h"
#include "managers/connected_standby.h"
#include "managers/testing/run_collectors.h"
#include "resultfile/collection_descriptor.h"

namespace {

using hxtest::ScriptedCollector;

constexpr const char* c_refClock = "8ad42930-517d-11e5-b970-0800200c9a66";
constexpr const char* c_otherClock = "5138ffc0-517d-11e5-b970-0800200c9a66";

// The other clock runs at twice the reference's rate; its tick 1000 is the reference's 5000.
std::deque<pwr::HXClockSync> clockSyncs() {
    pwr::HXClockSync identity{c_refClock, "NANO", 1000.0f, 0, c_refClock, "NANO", 1000.0f, 0};
    pwr::HXClockSync other{c_otherClock, "TSC", 2000.0f, 1000, c_refClock, "NANO", 1000.0f, 5000};
    return {identity, other};
}

// A file that cannot be opened gives an empty vector, so a missing file shows up as a size
// mismatch in the caller.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds one collector on the reference clock and one on the other clock, so a test picks the
// conversion path by the collectors it configures. Runs fill m_files, and the tests unlink those
// files themselves.
class RunTest : public ::testing::Test {
protected:
    // Answers the number of collectors that were configured, which the tests assert before
    // running.
    int configure(std::vector<ScriptedCollector*> collectors, bool lowOverhead = false) {
        return hxtest::configureRun(m_manager, collectors, m_system, lowOverhead);
    }
    int run(unsigned duration, unsigned intervalMs, const std::vector<std::string>& program = {},
            bool standby = false) {
        return m_manager.runCollection(0, 0, duration, intervalMs, m_files, m_syncs, program, standby, false);
    }
    // The collector asks for the end of the collection while it starts, before the wait.
    void stopWhenStarted(ScriptedCollector& collector) {
        collector.onStart = [this] { m_manager.stopCollection(); };
    }

    // Declared first, so the environment exists before the manager and collectors are built and is
    // destroyed after them.
    hxtest::ScopedEnvironment m_env{2};
    pwr::SystemMetadata m_system;
    CollectorManager m_manager;
    ScriptedCollector m_first{"2f1c0e5a-5d2b-4a55-9a6e-000000000001", "MSR", c_refClock};
    ScriptedCollector m_second{"2f1c0e5a-5d2b-4a55-9a6e-000000000002", "PCI", c_otherClock};
    std::deque<pwr::HXClockSync> m_syncs = clockSyncs();
    std::vector<std::string> m_files;
};

// The three durations cover the banner's wordings: 0 is told as infinite, 1 takes the singular and
// 5 the plural. The stop arrives while the collector starts, so none of the cases waits its time
// out.
TEST_F(RunTest, StopRequestedBeforeTheWaitEndsTheRunAndNamesTheDurationInTheBanner) {
    const struct {
        unsigned duration;
        const char* banner;
    } cases[] = {{0, "infinite seconds"}, {1, "1 second"}, {5, "5 seconds"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        ScriptedCollector collector{"2f1c0e5a-5d2b-4a55-9a6e-000000000003", "MSR", c_refClock};
        CollectorManager manager;
        collector.onStart = [&manager] { manager.stopCollection(); };
        ASSERT_EQ(hxtest::configureRun(manager, {&collector}, m_system), 1);
        std::vector<std::string> files;
        EXPECT_EQ(manager.runCollection(0, 0, c.duration, 0, files, m_syncs, {}, false, false), 0);
        // The captured output grows from case to case, but the three banners differ, so a banner
        // left by an earlier case cannot satisfy this search.
        EXPECT_NE(m_env.output.all().find(std::string("\n*** Started ") + c.banner +
                                          " data collection. Use Ctrl-C to stop collection.\n"),
                  std::string::npos);
        EXPECT_EQ(collector.starts, 1);
        EXPECT_EQ(collector.stops, 1);
        EXPECT_EQ(collector.finalizes, 1);
        ASSERT_EQ(files.size(), 1u);
        unlink(files[0].c_str());
    }
}

// A stop with no announced or running collection must leave no trace. Had it been kept, the run
// would end at once; the lower bound of 900000000 ns, 0.9 s, leaves some slack under the
// one-second duration.
TEST_F(RunTest, StopOutsideACollectionIsForgotten) {
    m_manager.stopCollection();
    ASSERT_EQ(configure({&m_first}), 1);
    const uint64_t before = pwr::getTimevalNano();
    // Ended by its one-second duration, not by the earlier request.
    EXPECT_EQ(run(1, 0), 0);
    EXPECT_GE(pwr::getTimevalNano() - before, 900000000u);
    EXPECT_EQ(m_first.stops, 1);
    unlink(m_files.at(0).c_str());
}

// Over a one-second run, an interval of 200 ms gives room for about five polls, and the lower
// bound of 2 tolerates a slow machine. An interval of 5000 ms exceeds the 1000 ms duration and is
// truncated with a warning, leaving one poll at most. Low overhead mode with the same 200 ms must
// not poll at all.
TEST_F(RunTest, PollingFollowsTheIntervalAndLowOverheadModeDoesNotPoll) {
    const struct {
        unsigned intervalMs;
        bool lowOverhead;
        int minPolls;
        int maxPolls;
        bool truncated;
    } cases[] = {{200, false, 2, 5, false}, {5000, false, 0, 1, true}, {200, true, 0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.intervalMs);
        ScriptedCollector collector{"2f1c0e5a-5d2b-4a55-9a6e-000000000004", "MSR", c_refClock};
        CollectorManager manager;
        ASSERT_EQ(hxtest::configureRun(manager, {&collector}, m_system, c.lowOverhead), 1);
        std::vector<std::string> files;
        // Remembers where this case's output begins, so the truncation warning of the second case
        // is not found again in the third.
        const size_t logged = m_env.output.all().size();
        EXPECT_EQ(manager.runCollection(0, 0, 1, c.intervalMs, files, m_syncs, {}, false, false), 0);
        EXPECT_GE(collector.polls, c.minPolls);
        EXPECT_LE(collector.polls, c.maxPolls);
        const bool warned = m_env.output.all().substr(logged).find("WARNING: specified a polling time of 5000, which is greater "
                                                    "than the collection time (1000); truncating!\n") !=
                            std::string::npos;
        EXPECT_EQ(warned, c.truncated);
        unlink(files.at(0).c_str());
    }
}

// With duration 0 and no stop request, the program's exit is what ends the run. Its exit status 3
// does not become the run's result, which is 0. The closing waitpid answers -1 because no child is
// left to wait for; a program that still ran would give 0.
TEST_F(RunTest, MeasuredProgramEndsTheRunThroughItsExit) {
    ASSERT_EQ(configure({&m_first}), 1);
    EXPECT_EQ(run(0, 0, {"/bin/sh", "-c", "exit 3"}), 0);
    uint64_t start = 0;
    uint64_t stop = 0;
    m_manager.getProgramStartStopTimeval(start, stop);
    EXPECT_NE(start, 0u);
    EXPECT_GE(stop, start);
    EXPECT_EQ(m_first.stops, 1);
    // The program was reaped by the run.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A child that is not the measured program ends during the first poll and raises SIGCHLD. The run
// has to notice that its own program still runs and go on to its one-second duration.
TEST_F(RunTest, OtherChildrenEndingDoNotEndTheRun) {
    ASSERT_EQ(configure({&m_first}), 1);
    m_first.onPoll = [](int poll) {
        if (poll == 1) {
            const pid_t child = fork();
            if (child == 0) {
                _exit(0);
            }
            // Reaped here, so the waitpid at the end of the test speaks about the measured program
            // alone.
            waitpid(child, nullptr, 0);
        }
    };
    const uint64_t before = pwr::getTimevalNano();
    EXPECT_EQ(run(1, 100, {"/bin/sleep", "30"}), 0);
    EXPECT_GE(pwr::getTimevalNano() - before, 900000000u);
    EXPECT_GE(m_first.polls, 2);
    // The measured program outlived the run and was ended by it.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    unlink(m_files.at(0).c_str());
}

// The launch comes before the collectors' start, so a path that cannot be executed leaves the
// start counter at 0. The reason goes to the error log and the general warning to the output log,
// and no child remains to be reaped.
TEST_F(RunTest, ProgramThatCannotBeExecutedFailsBeforeAnyCollectorStarts) {
    ASSERT_EQ(configure({&m_first}), 1);
    EXPECT_EQ(run(0, 0, {"/nonexistent/measured-program", "--flag"}), -1);
    EXPECT_EQ(m_first.starts, 0);
    EXPECT_NE(m_env.error.all().find(
                  "ERROR: couldn't execute command /nonexistent/measured-program: No such file or directory\n"),
              std::string::npos);
    EXPECT_NE(m_env.output.all().find("WARNING: ERROR executing command!\n"), std::string::npos);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// No collector started: the run fails, the workers are stopped and the measured
// program keeps running.
TEST_F(RunTest, FailedStartStopsTheWorkersAndLeavesTheProgramRunning) {
    // Makes the collector refuse to start, after the program has already been launched.
    m_first.startAnswer = -1;
    ASSERT_EQ(configure({&m_first}), 1);
    const std::string pidFile = hxtest::scratchDir() + "/measured.pid";
    unlink(pidFile.c_str());
    // The shell writes its process id to a side file and renames it, so a reader finds either no
    // file or a complete number. The exec keeps the process id, so the number also names the sleep
    // that follows.
    EXPECT_EQ(run(0, 0, {"/bin/sh", "-c", "echo $$ > " + pidFile + ".part && mv " + pidFile + ".part " + pidFile +
                                              " && exec sleep 30"}),
              -1);
    EXPECT_NE(m_env.output.all().find("WARNING: ERROR starting collection!\n"), std::string::npos);
    EXPECT_TRUE(m_manager.getThreads().empty());
    // The program names itself once it runs; a run that ended it leaves no child to wait for.
    pid_t program = 0;
    // Polls every 10 ms while a child is still running. A file that does not exist yet leaves the
    // number at 0. If the run had ended and reaped the program, waitpid would answer -1 and the
    // loop would stop with 0, which the assertion below reports.
    while (program == 0 && waitpid(-1, nullptr, WNOHANG) == 0) {
        std::ifstream(pidFile) >> program;
        if (program == 0) usleep(10000);
    }
    ASSERT_GT(program, 0) << "the measured program was ended";
    EXPECT_EQ(waitpid(program, nullptr, WNOHANG), 0) << "the measured program was ended";
    // The run left this program alive, so the test has to kill it and reap it; otherwise it would
    // remain a child of the test process and disturb later waitpid checks.
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    unlink(pidFile.c_str());
}

// Written inside a signal handler, hence the volatile sig_atomic_t type, which the language allows
// there.
volatile sig_atomic_t g_hostInterrupts = 0;
// Installed for three signals but counts SIGINT alone, so a SIGCHLD or SIGALRM delivered to it
// cannot change the number under test.
void hostHandler(int signalNumber) {
    if (signalNumber == SIGINT) {
        g_hostInterrupts = g_hostInterrupts + 1;
    }
}

// Plays a host process that has handlers of its own. During the run SIGINT must reach the
// collection's handler, so the host's counter stays 0; afterwards all three host handlers must be
// installed again, which the last raise confirms by counting 1.
TEST_F(RunTest, SignalEndsTheRunAndTheHostHandlersComeBack) {
    g_hostInterrupts = 0;
    struct sigaction host {};
    host.sa_handler = hostHandler;
    sigemptyset(&host.sa_mask);
    for (int signalNumber : {SIGINT, SIGCHLD, SIGALRM}) {
        ASSERT_EQ(sigaction(signalNumber, &host, nullptr), 0);
    }
    ASSERT_EQ(configure({&m_first}), 1);
    // Raised from within a poll, so the signal comes while the collection is running and well
    // before its 30 seconds are over.
    m_first.onPoll = [](int) { raise(SIGINT); };
    // A program that outlives the run: the signal ends it, the run kills the program.
    EXPECT_EQ(run(30, 50, {"/bin/sleep", "30"}), 0);
    EXPECT_EQ(g_hostInterrupts, 0);
    EXPECT_EQ(m_first.stops, 1);
    for (int signalNumber : {SIGINT, SIGCHLD, SIGALRM}) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(signalNumber, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, &hostHandler) << signalNumber;
    }
    // Cancelling an alarm returns the seconds it had left, so 0 shows that the run left no timer
    // pending that would later fire into the host.
    EXPECT_EQ(alarm(0), 0u);
    raise(SIGINT);
    EXPECT_EQ(g_hostInterrupts, 1);
    unlink(m_files.at(0).c_str());
    // Signal dispositions belong to the whole process, so the defaults are put back for the tests
    // that follow.
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
}

// A temp file of records from 1000 in steps of 1000, the fifth large enough to cross the 64 KiB read piece.
std::vector<std::vector<uint8_t>> records() {
    // Seven payloads of 4000 bytes and one of 65000 make 93000 bytes. The fifth record begins
    // after about 16000 bytes and ends beyond 81000, so the first read piece of 65536 cuts through
    // it and its head has to be carried over to the next read. Every payload is filled with its
    // record's number, which makes the file's last byte 8.
    std::vector<std::vector<uint8_t>> out;
    for (uint64_t i = 1; i <= 8; ++i) {
        const size_t size = i == 5 ? 65000 : 4000;
        out.push_back(hxtest::rawRecord(i * 1000, 0, 2, 1, 0, std::vector<uint8_t>(size, static_cast<uint8_t>(i))));
    }
    return out;
}

// Walks the file as the descriptor followed by records, stepping over each payload by the length
// in its header. The file must hold at least a whole descriptor, because that is decoded before
// the loop looks at the size.
std::vector<uint64_t> fileTimestamps(const std::string& path, pwr::CollectionDescriptor& descriptor) {
    const std::vector<uint8_t> bytes = fileBytes(path);
    descriptor = pwr::CollectionDescriptor::decode(bytes.data());
    std::vector<uint64_t> tscs;
    size_t at = pwr::c_collectionDescriptorSize;
    while (at + sizeof(hx_driver_msg) <= bytes.size()) {
        hx_driver_msg header;
        // Copied out because a record may start at any byte offset, so reading the header in place
        // could be misaligned.
        std::memcpy(&header, bytes.data() + at, sizeof(header));
        tscs.push_back(header.tsc);
        at += sizeof(header) + header.payloadLength;
    }
    return tscs;
}

// One collector on each clock shows both paths in a single run. The reference collector's file
// keeps its stamps, while the other's go through 5000 + (t - 1000) / 2: 1000 becomes 5000, 2000
// becomes 5500 and 8000 becomes 8500. The files come back in the order in which the collectors
// were configured.
TEST_F(RunTest, TempFilesOfAnotherClockAreRewrittenOnTheReferenceClock) {
    m_first.records = records();
    m_second.records = records();
    ASSERT_EQ(configure({&m_first, &m_second}), 2);
    stopWhenStarted(m_first);
    ASSERT_EQ(run(0, 0), 0);
    ASSERT_EQ(m_files.size(), 2u);

    pwr::CollectionDescriptor kept;
    pwr::CollectionDescriptor converted;
    const std::vector<uint64_t> keptTimes = fileTimestamps(m_files[0], kept);
    const std::vector<uint64_t> convertedTimes = fileTimestamps(m_files[1], converted);
    EXPECT_EQ(keptTimes, (std::vector<uint64_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000}));
    EXPECT_EQ(convertedTimes, (std::vector<uint64_t>{5000, 5500, 6000, 6500, 7000, 7500, 8000, 8500}));
    // Conversion changes the stamps in place and copies the descriptor, so the clock id stays that
    // of the other clock and the byte count does not change.
    EXPECT_EQ(converted.clockUUID, c_otherClock);
    EXPECT_EQ(converted.byteCount, kept.byteCount);
    EXPECT_EQ(fileBytes(m_files[1]).size(), pwr::c_collectionDescriptorSize + converted.byteCount);
    // Payloads are untouched.
    EXPECT_EQ(fileBytes(m_files[0]).back(), 8);
    EXPECT_EQ(fileBytes(m_files[1]).back(), 8);

    uint64_t start = 0;
    uint64_t stop = 0;
    // The span reaches from the earliest start to the latest stop after conversion, so the two
    // ends may come from different collectors, as they do here.
    m_manager.getCollectionStartStopTimestamp(start, stop);
    EXPECT_EQ(start, 100u);   // the reference collector's start; the other's 100 converts to 4550
    EXPECT_EQ(stop, 4950u);   // the other's stop 900 on the reference clock
    uint64_t produced = 0;
    uint64_t dropped = 0;
    m_manager.getCollectionSampleStats(produced, dropped);
    // Eight records from each of the two collectors.
    EXPECT_EQ(produced, 16u);
    for (const std::string& file : m_files) {
        unlink(file.c_str());
    }
}

// A stop stamp of 0 makes the manager take the stop from the reference clock, so the value must be
// no earlier than the time read before the run. The stop time of 10 lies before the start time of
// 5000 and is replaced by one worked out from the tick span: 2000 ticks at 2000 MHz would be 1000
// ns and give 6000.
TEST_F(RunTest, CollectionSpanWithoutAStopFromTheCollectors) {
    pwr::HXNanoClock reference;
    // Points the environment at a local clock; the pointer has to be cleared again before this
    // test returns.
    m_env.env.referenceClock = &reference;
    m_first.stopTimestamp = 0;
    m_first.startTimeval = 5000;
    m_first.stopTimeval = 10;
    ASSERT_EQ(configure({&m_first}), 1);
    stopWhenStarted(m_first);
    const uint64_t before = reference.getTime();
    ASSERT_EQ(run(0, 0), 0);
    uint64_t start = 0;
    uint64_t stop = 0;
    m_manager.getCollectionStartStopTimestamp(start, stop);
    EXPECT_EQ(start, 100u);
    EXPECT_GE(stop, before);
    EXPECT_NE(m_env.output.all().find("WARNING: zero stop TSC! Setting stop = " + std::to_string(stop) + "\n"),
              std::string::npos);
    // A stop time before the start is derived from the span in ticks: (stop - 100) ticks at 2000 MHz.
    m_manager.getCollectionStartStopTimeval(start, stop, 2000.0f);
    uint64_t startTsc = 0;
    uint64_t stopTsc = 0;
    m_manager.getCollectionStartStopTimestamp(startTsc, stopTsc);
    EXPECT_EQ(start, 5000u);
    EXPECT_EQ(stop, 5000u + static_cast<uint64_t>(static_cast<double>(stopTsc - startTsc) * 1000.0 / 2000.0));
    m_env.env.referenceClock = nullptr;
    unlink(m_files.at(0).c_str());
}

// The collector that can be converted is configured first, so its copy already exists when the
// second file fails. This reaches the clean-up that drops earlier copies and keeps the originals.
TEST_F(RunTest, FailedConversionKeepsEveryOriginalFile) {
    m_first.records = records();
    m_second.records = records();
    m_first.writeFile = false;  // finalises without a readable file
    ASSERT_EQ(configure({&m_second, &m_first}), 2);
    stopWhenStarted(m_second);
    // A value put in beforehand shows that a failed conversion leaves the caller's list as it was.
    m_files = {"caller's"};
    EXPECT_EQ(run(0, 0), -1);
    EXPECT_NE(m_env.error.all().find("FATAL: couldn't convert timestamps for a collector file!\n"),
              std::string::npos);
    EXPECT_NE(m_env.output.all().find("WARNING: ERROR stopping some collectors!\n"), std::string::npos);
    EXPECT_EQ(m_files, std::vector<std::string>{"caller's"});
    // The other collector's original is still there, and no converted copy is left.
    int originals = 0;
    int copies = 0;
    // The list was not handed back, so the leftovers are searched for in the temp directory. An
    // original is known by the collector's id followed by _tmp. and a converted copy by _halv_ in
    // its name.
    std::deque<std::string> found;
    pwr::doGlob(pwr::hx_temp_directory_path() + "*", found);
    for (const std::string& path : found) {
        originals += path.find(m_second.getUUID() + "_tmp.") != std::string::npos ? 1 : 0;
        copies += path.find("_halv_") != std::string::npos ? 1 : 0;
        unlink(path.c_str());
    }
    EXPECT_EQ(originals, 1);
    EXPECT_EQ(copies, 0);
}

// A collector file that cannot be opened or that ends within its descriptor fails the
// conversion; the open's own lines come first, and each line gives the system's reason.
TEST_F(RunTest, ACollectorFileThatCannotBeReadIsToldWithTheSystemsReason) {
    // The trailing slash serves twice: as a prefix for the file names, and as the path of the
    // directory that the last case hands over as a collector file.
    const std::string folder = hxtest::scratchDir() + "/convert-inputs/";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "short") << "ten bytes!";
    struct Case {
        std::string file;
        std::string told;
    };
    const std::string missing = folder + "missing";
    // Three ways to fail, each with its own reason. The missing path fails at the open. The
    // ten-byte file opens but ends within the descriptor, and since the conversion sets errno to 0
    // before reading, the reason reads Success. The directory opens for reading, but the read
    // itself is refused.
    const std::vector<Case> cases = {
        {missing, "WARNING: Failed to open file: " + missing + ", errnum: 2, error: No such file or directory\n"
                  "WARNING: Failed to open file: " + missing + ", errnum: 2, error: No such file or directory\n"
                  "WARNING: ERROR opening input file " + missing + ": No such file or directory\n"},
        {folder + "short", "WARNING: ERROR reading collector file " + folder + "short: Success\n"},
        {folder, "WARNING: ERROR reading collector file " + folder + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScriptedCollector collector{"2f1c0e5a-5d2b-4a55-9a6e-000000000005", "MSR", c_refClock};
        // With its own file switched off, the collector hands over the path chosen by the case.
        collector.writeFile = false;
        collector.givenFile = c.file;
        CollectorManager manager;
        collector.onStart = [&manager] { manager.stopCollection(); };
        ASSERT_EQ(hxtest::configureRun(manager, {&collector}, m_system), 1);
        std::vector<std::string> files;
        const size_t logged = m_env.output.all().size();
        EXPECT_EQ(manager.runCollection(0, 0, 0, 0, files, m_syncs, {}, false, false), -1);
        const std::string out = m_env.output.all().substr(logged);
        EXPECT_NE(out.find(c.told), std::string::npos) << out;
        EXPECT_NE(m_env.error.all().find("FATAL: couldn't convert timestamps for a collector file!\n"),
                  std::string::npos);
    }
    std::filesystem::remove_all(folder);
}

// A collector whose records could not be kept (its temp file full, say) fails the
// run, whichever place it has among the collectors; the others' files are still
// handed back for the caller to remove.
TEST_F(RunTest, CollectorThatCannotFinaliseFailsTheRun) {
    // Both orders matter: with the failing collector first, a later success must not hide the
    // failure; with it last, the file already gathered must still be handed back.
    for (const bool failingFirst : {true, false}) {
        SCOPED_TRACE(failingFirst);
        ScriptedCollector good{"2f1c0e5a-5d2b-4a55-9a6e-000000000007", "MSR", c_refClock};
        ScriptedCollector failing{"2f1c0e5a-5d2b-4a55-9a6e-000000000008", "PCI", c_refClock};
        failing.writeFile = false;
        failing.finalizeAnswer = -1;
        CollectorManager manager;
        good.onStart = [&manager] { manager.stopCollection(); };
        const std::vector<ScriptedCollector*> order =
            failingFirst ? std::vector<ScriptedCollector*>{&failing, &good} : std::vector<ScriptedCollector*>{&good, &failing};
        ASSERT_EQ(hxtest::configureRun(manager, order, m_system), 2);
        std::vector<std::string> files;
        EXPECT_EQ(manager.runCollection(0, 0, 0, 0, files, m_syncs, {}, false, false), -1);
        // One failure does not cut the pass short, so both collectors are finalised exactly once.
        EXPECT_EQ(failing.finalizes, 1);
        EXPECT_EQ(good.finalizes, 1);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(files[0].find(good.getUUID() + "_tmp."), std::string::npos);
        unlink(files[0].c_str());
    }
}

// The files the collectors handed over go with a signal that ends the process while the
// engine holds them (the collectors let go of them at the hand-over); once the caller
// has removed or kept them, a signal leaves them alone.
class HandedOverFiles : public RunTest, public testing::WithParamInterface<std::tuple<bool, int>> {};

// The parameters are whether the files were forgotten and which signal ends the process. The run
// takes place in a child, because the signal has to end the process that holds the files, while
// the parent looks at the file system afterwards.
TEST_P(HandedOverFiles, GoWithAnEndingSignalUntilForgotten) {
    const bool forgotten = std::get<0>(GetParam());
    m_first.records = records();
    m_second.records = records();
    pid_t child = 0;
    std::string told;
    ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
        [&](const hxtest::TellAndWait& tellAndWait) {
            stopWhenStarted(m_first);
            const bool ran = configure({&m_first, &m_second}) == 2 && run(0, 0) == 0;
            if (forgotten) m_manager.forgetCollectedFiles();
            std::string paths;
            for (const std::string& path : m_files) paths += path + "\n";
            // The paths travel to the parent as text, one per line. A failed run or a wrong number
            // of files sends an empty text, which the parent's size check turns into a failure.
            tellAndWait(ran && m_files.size() == 2 ? paths : "");
        },
        &child, &told));
    std::vector<std::string> paths;
    // Each path ends with a newline, so the loop cuts at every newline and stops when no further
    // one is found.
    for (size_t at = 0, end; (end = told.find('\n', at)) != std::string::npos; at = end + 1) {
        paths.push_back(told.substr(at, end - at));
    }
    ASSERT_EQ(paths.size(), 2u) << "the run handed over both files";
    // Both files must exist before the signal is sent; otherwise a held file that was never
    // written would look like one removed by the signal.
    for (const std::string& path : paths) ASSERT_EQ(access(path.c_str(), F_OK), 0) << path;
    ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, std::get<1>(GetParam())));
    for (const std::string& path : paths) {
        // A file may survive exactly when it was forgotten: held files have to be gone and
        // forgotten ones still there.
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, forgotten) << path;
        unlink(path.c_str());
    }
}

// Two states times four signals give eight cases, named after the state and the signal.
INSTANTIATE_TEST_SUITE_P(Signals, HandedOverFiles,
                         testing::Combine(testing::Bool(), testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT)),
                         [](const testing::TestParamInfo<std::tuple<bool, int>>& info) {
                             return std::string(std::get<0>(info.param) ? "Forgotten_" : "Held_") +
                                    hxtest::signalName({std::get<1>(info.param), info.index});
                         });

// Prepares both collectors for the continuous road: periods of 50 ms, no temp file, and two
// records per pull at 1000 and 3000. On the other clock these become 5000 and 6000.
class ContinuousTest : public RunTest {
protected:
    void SetUp() override {
        m_system.continuousQuantumUs = 50000;
        for (ScriptedCollector* collector : {&m_first, &m_second}) {
            collector->writeFile = false;
            collector->records = {hxtest::rawRecord(1000, 0, 2, 1, 0, {1}), hxtest::rawRecord(3000, 1, 2, 1, 0, {2})};
        }
    }
    int collect(pwr::TCPClientSocket* socket = nullptr, unsigned duration = 0,
                const std::vector<std::string>& program = {}) {
        return m_manager.collectContinuous(*m_buffer, 0, duration, program, m_syncs, m_system, socket);
    }
    // Reads the buffer until it is empty and then drops the linked stores, so the next period is
    // compared with its own records alone.
    std::vector<uint64_t> drain() {
        std::vector<uint64_t> tscs;
        for (const hx_driver_msg* msg = m_buffer->get_msg(); msg != nullptr; msg = m_buffer->get_msg()) {
            tscs.push_back(uint64_t{msg->tsc});
        }
        m_buffer->clearProviders();
        return tscs;
    }

    std::unique_ptr<pwr::HXBuffer> m_buffer = hxtest::makeBuffer(1);
};

// Both clocks meet in one main buffer, and the drained stamps come out in time order: 1000 and
// 3000 unconverted, then 5000 and 6000 from the other clock. The counters rise by one per call, so
// a missed or doubled tick or pull shows in the period where it happens.
TEST_F(ContinuousTest, EveryPeriodTicksAndPullsEachCollectorOnce) {
    ASSERT_EQ(configure({&m_first, &m_second}), 2);
    ASSERT_EQ(m_manager.startCollectors(), 2);
    // The reference collector's records keep their times; the other's are converted.
    const std::vector<uint64_t> merged{1000, 3000, 5000, 6000};
    for (int period = 1; period <= 3; ++period) {
        SCOPED_TRACE(period);
        ASSERT_EQ(collect(), 0);
        EXPECT_EQ(m_first.ticks, period);
        EXPECT_EQ(m_second.pulls, period);
        EXPECT_EQ(drain(), merged);
    }
    // Requested between two calls, so the next wait finds the stop; that call makes the fourth
    // tick after three ordinary periods.
    m_manager.stopCollection();
    // The call that meets the end ticks and pulls once more, and answers the end.
    EXPECT_EQ(collect(), 2);
    EXPECT_EQ(drain(), merged);
    EXPECT_EQ(m_first.ticks, 4);
    std::vector<std::string> files;
    // The collectors were stopped in the last period, yet both are still counted here and
    // finalised. The list stays empty because they write no files.
    EXPECT_EQ(m_manager.stopCollectors(files, m_syncs), 2);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(m_first.finalizes, 1);
    EXPECT_EQ(m_second.stops, 1);
}

// The call whose wait meets the end is the collection's last: it stops each
// collector, ticks it for the readings of the end, pulls the last results and
// answers the end (2), in every collection of the manager.
TEST_F(ContinuousTest, TheCallThatMeetsTheEndAnswersItAfterPullingTheLastResults) {
    // Periods of 20 s: the stop request ends the wait.
    m_system.continuousQuantumUs = 20000000;
    std::vector<int> stopsAtTick;
    // Notes how often the collector had been stopped at the moment of its tick, which shows the
    // order of the two signals and not just their number.
    m_first.onTick = [&](int) { stopsAtTick.push_back(m_first.stops); };
    // The second round reuses the same manager, so state kept from the first collection would show
    // up. The collectors' counters are not reset, which is why the expected stops grow with the
    // round number.
    for (int collection = 1; collection <= 2; ++collection) {
        SCOPED_TRACE(collection);
        stopsAtTick.clear();
        ASSERT_EQ(configure({&m_first, &m_second}), 2);
        ASSERT_EQ(m_manager.startCollectors(), 2);
        m_manager.stopCollection();
        EXPECT_EQ(collect(), 2);
        EXPECT_EQ(drain().size(), 4u);
        // One tick, after the collector's stop.
        EXPECT_EQ(stopsAtTick, (std::vector<int>{collection}));
        EXPECT_EQ(m_second.stops, collection);
        std::vector<std::string> files;
        EXPECT_EQ(m_manager.stopCollectors(files, m_syncs), 2);
        // Two stops per round in total: stopping the collectors afterwards adds none.
        EXPECT_EQ(m_first.stops + m_second.stops, 2 * collection);
    }
}

// The driver samples on its own timer, so the end of a collection falls
// between two of its samples: however the collection ends, each collector is
// stopped (which takes its readings of the end) before its last tick, once,
// and no period before stops one; stopping the collectors afterwards counts
// them without stopping them again.
TEST_F(ContinuousTest, TheEndStopsEachCollectorBeforeItsLastTick) {
    // Three ways to end the same collection; every one has to lead through the same stop, tick and
    // pull.
    const struct {
        const char* name;
        unsigned duration;  // seconds; 0 ends at a stop request after two periods, or at the program's end
        std::vector<std::string> program;
    } ends[] = {{"stop request", 0, {}},
                {"duration over", 1, {}},
                {"measured program ended", 0, {"/bin/sh", "-c", "exit 0"}}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        CollectorManager manager;
        ScriptedCollector first{"2f1c0e5a-5d2b-4a55-9a6e-000000000007", "MSR", c_refClock};
        ScriptedCollector second{"2f1c0e5a-5d2b-4a55-9a6e-000000000008", "PCI", c_otherClock};
        std::map<ScriptedCollector*, int> ticksBeforeStop;
        for (ScriptedCollector* collector : {&first, &second}) {
            collector->writeFile = false;
            collector->records = m_first.records;
            // Stores the number of ticks made before the first tick that finds the collector
            // stopped. After two ordinary periods that is the third tick, so 2 is stored. The
            // collector is captured by value because the loop variable changes, and the map by
            // reference because both callbacks fill it.
            collector->onTick = [&ticksBeforeStop, collector](int tick) {
                if (collector->stops > 0 && ticksBeforeStop.count(collector) == 0) ticksBeforeStop[collector] = tick - 1;
            };
        }
        ASSERT_EQ(hxtest::configureRun(manager, {&first, &second}, m_system), 2);
        ASSERT_EQ(manager.startCollectors(), 2);
        int periods = 0;
        int result = 0;
        // Ordinary periods answer 0 and keep the loop going; the limit of 100 keeps a collection
        // that does not end from hanging the test.
        while ((result = manager.collectContinuous(*m_buffer, 0, end.duration, end.program, m_syncs, m_system,
                                                   nullptr)) == 0 &&
               periods < 100) {
            EXPECT_EQ(first.stops + second.stops, 0) << "period " << periods;
            // The increment stands first in the condition, so it runs in every pass; behind
            // another operand it could be skipped and the period count would be wrong.
            if (++periods == 2 && end.duration == 0 && end.program.empty()) manager.stopCollection();
            drain();
        }
        EXPECT_EQ(result, 2);
        // The last period's records were pulled after the stop.
        EXPECT_EQ(drain().size(), 4u);
        for (ScriptedCollector* collector : {&first, &second}) {
            EXPECT_EQ(collector->stops, 1);
            // The tick with the end readings follows exactly the ordinary periods. If the program
            // ends during the first wait, there are 0 such periods and one tick.
            EXPECT_EQ(ticksBeforeStop[collector], periods);
            EXPECT_EQ(collector->ticks, periods + 1);
        }
        std::vector<std::string> files;
        EXPECT_EQ(manager.stopCollectors(files, m_syncs), 2);
        EXPECT_EQ(first.stops + second.stops, 2);
        EXPECT_EQ(first.finalizes + second.finalizes, 2);
    }
}

// Periods of 300 ms against a duration of one second: three full waits use 900 ms and the fourth
// meets the end after the remaining 100 ms. That makes three ordinary periods, with two accepted
// for slow timing, and one more tick for the call that answers the end.
TEST_F(ContinuousTest, DurationCountsOnlyTheWaits) {
    m_system.continuousQuantumUs = 300000;
    ASSERT_EQ(configure({&m_first}), 1);
    ASSERT_EQ(m_manager.startCollectors(), 1);
    int periods = 0;
    int result = 0;
    while ((result = collect(nullptr, 1)) == 0 && periods < 10) {
        ++periods;
    }
    EXPECT_EQ(result, 2);
    EXPECT_GE(periods, 2);
    EXPECT_LE(periods, 3);
    EXPECT_EQ(m_first.ticks, periods + 1);
    std::vector<std::string> files;
    EXPECT_EQ(m_manager.stopCollectors(files, m_syncs), 1);
}

TEST_F(ContinuousTest, ClientCommandsEndTheWait) {
    // A PULL ends the wait as a normal period, a STOP as the end of the collection, and an unknown
    // command as an error before any tick. In the last case the command is sent during the third
    // tick, so the periods until then pass within the same call and the fourth tick is the one
    // that returns.
    const struct {
        const char* name;
        int command;      // sent before the wait; 0 none
        int commandTick;  // tick that sends PULL; 0 none
        int result;
        int ticks;
    } cases[] = {
        {"pull", CollectorManager::PULL, 0, 0, 1},
        {"stop", CollectorManager::STOP, 0, 2, 1},
        {"invalid", 7, 0, 3, 0},
        {"periods without a command", 0, 3, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        // A connected local pair stands in for a network connection: one end goes to the manager
        // and the test writes commands into the other.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        pwr::TCPClientSocket client;
        pwr::TCPClientSocket peer;
        client.setFD(ends[0]);
        peer.setFD(ends[1]);
        auto send = [&peer](int32_t command) {
            pwr::writeData(peer, &command, sizeof(command), static_cast<pwr::MsgType>(3));
        };
        ScriptedCollector collector{"2f1c0e5a-5d2b-4a55-9a6e-000000000006", "MSR", c_refClock};
        collector.writeFile = false;
        collector.onTick = [&](int tick) {
            if (tick == c.commandTick) {
                send(CollectorManager::PULL);
            }
        };
        CollectorManager manager;
        ASSERT_EQ(hxtest::configureRun(manager, {&collector}, m_system), 1);
        ASSERT_EQ(manager.startCollectors(), 1);
        if (c.command != 0) {
            send(c.command);
        }
        // The message about an invalid command is looked for on the process's standard error and
        // not in the environment's loggers, so that stream is captured around the call.
        testing::internal::CaptureStderr();
        EXPECT_EQ(manager.collectContinuous(*m_buffer, 0, 0, {}, m_syncs, m_system, &client), c.result);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(collector.ticks, c.ticks);
        // Every tick is followed by one pull, so the two counters agree, also at 0 for the invalid
        // command.
        EXPECT_EQ(collector.pulls, c.ticks);
        // The client's STOP ends the collection: its collector was stopped before its last tick.
        EXPECT_EQ(collector.stops, c.result == 2 ? 1 : 0);
        // Checks both directions: the message must appear for command 7 and must be absent in the
        // other cases.
        EXPECT_EQ(errors.find("ERROR: invalid cmd 7\n") != std::string::npos, c.command == 7);
        std::vector<std::string> files;
        EXPECT_EQ(manager.stopCollectors(files, m_syncs), 1);
        // The cases share the fixture's buffer, so it is emptied before the next one.
        drain();
    }
}

// The pull fails after the first tick, which leads to the error answer 3. The sleep of 30 seconds
// would still be running, so finding no child left shows that the failure path ended and reaped
// it.
TEST_F(ContinuousTest, CollectorWithoutContinuousResultsFailsTheRoadAndEndsTheProgram) {
    m_first.continuousAnswer = false;
    ASSERT_EQ(configure({&m_first}), 1);
    ASSERT_EQ(m_manager.startCollectors(), 1);
    EXPECT_EQ(collect(nullptr, 0, {"/bin/sleep", "30"}), 3);
    EXPECT_NE(m_env.error.all().find("ERROR: Couldn't retrieve continuous results\n"), std::string::npos);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    std::vector<std::string> files;
    EXPECT_EQ(m_manager.stopCollectors(files, m_syncs), 1);
}

// Tests standby without suspending the machine: commands are recorded instead of run, and the
// files that decide which commands are chosen live in a fake tree.
class StandbyTest : public ::testing::Test {
protected:
    class RecordingRunner : public CommandRunner {
    public:
        // Keeps a reference to the fixture's list, because the runner itself is handed to the
        // manager and the test reads the lines from outside.
        RecordingRunner(std::vector<std::string>& lines, int checkAnswer) : m_lines(lines), m_check(checkAnswer) {}
        int run(const std::string& command) override {
            m_lines.push_back(command);
            // Only the check of the wake alarm gets the case's answer. As test -z succeeds on
            // empty text, 0 means that no alarm was set and 1 that one is there.
            return command.find("xargs test -z") != std::string::npos ? m_check : 0;
        }

    private:
        std::vector<std::string>& m_lines;
        int m_check;
    };

    // Also called by a test at the start of each case, so it has to cope with files that were not
    // added.
    void TearDown() override {
        for (const char* path : {"usr/bin/powerd_dbus_suspend", "sys/class/rtc/rtc0/wakealarm", "sys/power/state"}) {
            m_tree.remove(path);
        }
    }

    hxtest::ScopedEnvironment m_env{2};
    hxtest::FakeTree m_tree;
    std::vector<std::string> m_lines;
};

TEST_F(StandbyTest, RunsTheSuspendCommandsInOrder) {
    const std::string alarm = m_tree.path("sys/class/rtc/rtc0/wakealarm");
    const std::string state = m_tree.path("sys/power/state");
    const std::string tool = m_tree.path("usr/bin/powerd_dbus_suspend");
    // The first case offers both ways and expects the tool to win. Without the tool, the alarm is
    // cleared, set, checked and followed by the freeze. When the check answers 0, the freeze is
    // missing from the expected lines and the result is -1; with neither way available no command
    // is run at all.
    const struct {
        const char* name;
        bool tool;
        bool sysfs;
        int seconds;
        int checkAnswer;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"tool", true, true, 30, 1, 0, {tool + " --delay=0 --wakeup_timeout=30"}},
        {"tool unlimited", true, false, 0, 1, 0, {tool + " --delay=0 --wakeup_timeout=0"}},
        {"alarm",
         false,
         true,
         30,
         1,
         0,
         {"sync", "echo 0 > " + alarm, "echo +30 > " + alarm, "cat " + alarm + " | xargs test -z",
          "echo freeze > " + state}},
        {"alarm unlimited",
         false,
         true,
         0,
         1,
         0,
         {"sync", "echo 0 > " + alarm, "echo +0 > " + alarm, "cat " + alarm + " | xargs test -z",
          "echo freeze > " + state}},
        {"alarm not set",
         false,
         true,
         30,
         0,
         -1,
         {"sync", "echo 0 > " + alarm, "echo +30 > " + alarm, "cat " + alarm + " | xargs test -z"}},
        {"nothing there", false, false, 30, 1, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the files of the case before, so a tool added earlier cannot decide a case that
        // is meant to go without it.
        TearDown();
        if (c.tool) {
            m_tree.addFile("usr/bin/powerd_dbus_suspend", "");
        }
        if (c.sysfs) {
            m_tree.addFile("sys/class/rtc/rtc0/wakealarm", "");
            m_tree.addFile("sys/power/state", "freeze mem\n");
        }
        m_lines.clear();
        CollectorManager manager;
        manager.setCommandRunner(std::make_unique<RecordingRunner>(m_lines, c.checkAnswer));
        EXPECT_EQ(manager.enterConnectedStandby(c.seconds), c.result);
        EXPECT_EQ(m_lines, c.lines);
    }
    // Looked up once after the loop, since the error log keeps the messages of all cases.
    EXPECT_NE(m_env.error.all().find("ERROR: Wake alarm could not be set. Aborting suspend attempt.\n"),
              std::string::npos);
    EXPECT_NE(m_env.error.all().find("ERROR: Cannot enter Connected Standby. Required utilities not found.\n"),
              std::string::npos);
}

// The recording runner returns at once, which plays the part of the machine waking up. With
// duration 0, no program and no stop request, that return is what ends the run. The poll interval
// of 100 ms has no effect in standby, so the poll counter stays 0.
TEST_F(StandbyTest, StandbyRunEndsWhenTheMachineWakes) {
    m_tree.addFile("usr/bin/powerd_dbus_suspend", "");
    ScriptedCollector collector{"2f1c0e5a-5d2b-4a55-9a6e-000000000005", "MSR", c_refClock};
    CollectorManager manager;
    pwr::SystemMetadata system;
    manager.setCommandRunner(std::make_unique<RecordingRunner>(m_lines, 1));
    ASSERT_EQ(hxtest::configureRun(manager, {&collector}, system), 1);
    std::vector<std::string> files;
    EXPECT_EQ(manager.runCollection(0, 0, 0, 100, files, {}, {}, true, false), 0);
    EXPECT_EQ(m_lines, std::vector<std::string>{m_tree.path("usr/bin/powerd_dbus_suspend") +
                                                " --delay=0 --wakeup_timeout=0"});
    EXPECT_NE(m_env.output.all().find("Note: Started data collection in connected standby mode for infinite "
                                      "seconds. User input is required to wakeup and stop collection.\n"),
              std::string::npos);
    EXPECT_EQ(collector.polls, 0);
    EXPECT_EQ(collector.stops, 1);
    unlink(files.at(0).c_str());
}

// A plain path passes unchanged, while a space or a quote puts the whole word in single quotes. A
// quote inside closes the quoted part, adds an escaped quote and opens it again, so the shell
// still reads one word.
TEST(StandbyCommand, PathsAreSingleShellWords) {
    EXPECT_EQ(shellWord("/sys/power/state"), "/sys/power/state");
    EXPECT_EQ(shellWord("/tmp/a b/it's"), "'/tmp/a b/it'\\''s'");
}

}  // namespace
