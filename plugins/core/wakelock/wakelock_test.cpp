// Wakelock plug-in: each input record format fed through the engine's order
// (metadata, reports, records, end of data), and the wakelock state machine.
#include "wakelock/wakelock.h"


#include <gtest/gtest.h>

#include "data/process.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"
#include "wakelock/wakelock_test_support.h"

namespace {

using hxtest::ReplayHarness;

std::vector<std::string> points(const hxtest::TableDumpWriter& writer) {
    std::vector<std::string> out;
    for (const std::string& line : writer.lines) {
        if (line.compare(0, 6, "point ") == 0) out.push_back(line);
    }
    return out;
}

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string aplogLine(const std::string& fields) {
    std::string prefix = "01-02 03:04:05.500   500   500 I PowerManager: ";
    prefix.resize(51, ' ');
    return prefix + fields;
}

class WakelockTest : public ::testing::Test {
protected:
    WakelockTest() {
        harness.system().clockFreqMHz = 2.0f;
        harness.system().startTsc = 1000;
        harness.system().stopTsc = 9000;
    }
    void announce(int msgId, const std::string& name, const char* type, const char* operationName) {
        harness.addMessage(0, msgId, name, {"BEGIN"}, {})
            .addOperation(std::make_unique<pwr::OperationMetadata>(operationName, type, 0));
    }
    std::string log() { return harness.takeLog(); }

    ReplayHarness harness;
    Wakelock plugin;
};

// Android log lines: time = start + clock MHz x (ns since the log's origin) / 1000.
TEST_F(WakelockTest, UserWakelocksFromTheAndroidLog) {
    announce(1, "APLOG-MSG", "APLOG", "WAKELOCK");
    harness.addMetricRecord(0, {{"APLOG_INITIAL_TIME", "1000000"}});
    harness.addRecord(10, 0, 0, 1,
                      text(aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=3000000, TAG=AudioMix, FLAG=PARTIAL_WAKE_LOCK, "
                                     "COUNT=1, PID=4100, UID=1013")));
    harness.addRecord(20, 0, 0, 1,
                      text(aplogLine("WAKELOCK_RELEASE TIMESTAMP=4000000, TAG=AudioMix, FLAG=PARTIAL_WAKE_LOCK, "
                                     "COUNT=1, PID=4100, UID=1013")));
    harness.addRecord(30, 0, 0, 1, text(aplogLine("WAKELOCK_ACQUIRE cut short")));
    harness.addRecord(40, 0, 0, 1, text(aplogLine("WAKELOCK_ACQUIRE also short")));
    harness.addRecord(50, 0, 0, 1, text("01-02 03:04:05.500 an unrelated line"));
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer()),
              (std::vector<std::string>{"point User Wakelock Trace Table @5000: AudioMix=Released(4000)",
                                        "point User Wakelock Trace Table @7000: AudioMix=Acquired(2000)",
                                        "point User Wakelock Trace Table @9000: AudioMix=Released(2000)"}))
        << harness.writer().dump();
    const std::string warnings = log();
    EXPECT_NE(warnings.find("Aplog wakelock lines that do not have the expected fields"), std::string::npos);
    EXPECT_EQ(warnings.find("Aplog wakelock lines"), warnings.rfind("Aplog wakelock lines"));
}

// The log's time origin is decimal whatever it opens with: "02000000" is 2 ms, not
// an octal 524288 ns, so a line at 3 ms lies 1000 us past it.
TEST_F(WakelockTest, TheAndroidLogOriginIsDecimal) {
    announce(1, "APLOG-MSG", "APLOG", "WAKELOCK");
    harness.addMetricRecord(0, {{"APLOG_INITIAL_TIME", "02000000"}});
    harness.addRecord(10, 0, 0, 1,
                      text(aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=3000000, TAG=AudioMix, FLAG=PARTIAL_WAKE_LOCK, "
                                     "COUNT=1, PID=4100, UID=1013")));
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer()),
              (std::vector<std::string>{"point User Wakelock Trace Table @3000: AudioMix=Released(2000)",
                                        "point User Wakelock Trace Table @9000: AudioMix=Acquired(6000)"}))
        << harness.writer().dump();
}

// A wakelock line shorter than its fixed prefix and fields (61 characters) is
// named with its size; one too short to hold the prefix is not decoded.
TEST_F(WakelockTest, ShortAndroidLogLinesAreNamedWithTheirSize) {
    announce(1, "APLOG-MSG", "APLOG", "WAKELOCK");
    const std::string atTheLimit = aplogLine("WAKELOCK_ACQUIRE, a");  // 70 characters: no size warning
    const std::string belowTheLimit = "WAKELOCK_ACQUIRE TIMESTAMP=5, TAG=x, FLAG=y, COUNT=1";
    harness.addRecord(10, 0, 0, 1, text(atTheLimit));
    harness.addRecord(20, 0, 0, 1, text(belowTheLimit));
    harness.runDirect(plugin);
    const std::string warnings = log();
    EXPECT_NE(warnings.find("WARNING: Warning: Aplog string = " + belowTheLimit + ", size = 52, MIN REQUIRED SIZE = "
                            "61!\n"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(warnings.find("Aplog string = " + atTheLimit + ", size ="), std::string::npos) << warnings;
    EXPECT_TRUE(points(harness.writer()).empty()) << harness.writer().dump();
}

// A wakelock line's time (and the TSC it gives) is checked before its size, and
// its size before its fields: the warnings come in that order.
TEST_F(WakelockTest, AndroidLogLinesAreCheckedForTheirTimeBeforeTheirSize) {
    announce(1, "APLOG-MSG", "APLOG", "WAKELOCK");
    harness.addMetricRecord(0, {{"APLOG_INITIAL_TIME", "1000000"}});
    const std::string early = "WAKELOCK_ACQUIRE TIMESTAMP=5, TAG=x, FLAG=y, COUNT=1";
    const std::string untimed = "WAKELOCK_RELEASE TAG=x, FLAG=y, COUNT=1, PID=1, UID=2";
    harness.addRecord(10, 0, 0, 1, text(early));
    harness.addRecord(20, 0, 0, 1, text(untimed));
    harness.runDirect(plugin);
    const std::string sizeOf = ", MIN REQUIRED SIZE = 61!\n";
    const std::string warnings = log();
    EXPECT_NE(warnings.find("WARNING: The aplog time stamp does not satisfy the condition\n"
                     "WARNING: Warning: Aplog string = " + early + ", size = 52" + sizeOf +
                     "WARNING: skipping Aplog wakelock lines that do not have the expected fields (further ones "
                     "are skipped silently): " + early + "\n"
                     "WARNING: Aplog string = " + untimed + ",does not contain Timestamp string"
                     "WARNING: The aplog time stamp does not satisfy the condition\n"
                     "WARNING: Warning: Aplog string = " + untimed + ", size = 53" + sizeOf),
              std::string::npos)
        << warnings;
}

size_t occurrences(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

// Each of COUNT=, PID= and UID= that does not match is warned of, without a line end.
TEST_F(WakelockTest, EveryAndroidLogNumberThatDoesNotMatchIsWarnedOf) {
    announce(1, "APLOG-MSG", "APLOG", "WAKELOCK");
    harness.addRecord(10, 0, 0, 1,
                      text(aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=3000000, TAG=AudioMix, FLAG=PARTIAL_WAKE_LOCK, "
                                     "COUNT=x, PID=y, UID=1013")));
    harness.runDirect(plugin);
    const std::string warning = "WARNING: Unable to retrieve the formatted string";
    const std::string warnings = log();
    EXPECT_EQ(occurrences(warnings, warning), 2u) << warnings;
    EXPECT_NE(warnings.find(warning + warning), std::string::npos) << warnings;
}

// A time whose ticks pass the counter's range is placed at its last tick.
TEST_F(WakelockTest, AnAndroidLogTimeBeyondTheCounterIsItsLastTick) {
    harness.system().clockFreqMHz = 2000.0f;
    announce(1, "APLOG-MSG", "APLOG", "WAKELOCK");
    harness.addRecord(10, 0, 0, 1,
                      text(aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=18446744073709551615, TAG=AudioMix, "
                                     "FLAG=PARTIAL_WAKE_LOCK, COUNT=1, PID=4100, UID=1013")));
    harness.runDirect(plugin);
    ASSERT_EQ(plugin.wakelocks().size(), 1u);
    EXPECT_EQ(plugin.wakelocks().front().acquireTime, UINT64_MAX);
}

TEST_F(WakelockTest, KernelWakelocksFromTracepointRecords) {
    announce(3, "WAKELOCK-TP", "TRACEPOINT", "WAKELOCK");
    harness.addRecord(2000, 0, 0, 3, hxtest::kernelWakelockEvent("wlan", 0, 4200));
    harness.addRecord(3000, 0, 0, 3, hxtest::kernelWakelockEvent("wlan", 1, 4200));
    harness.addRecord(3500, 0, 0, 3, hxtest::kernelWakelockEvent("timed", 0, 4201, 2));
    harness.addRecord(4000, 0, 0, 3, hxtest::kernelWakelockEvent("held", 0, 4202));
    harness.addRecord(4500, 0, 0, 3, std::vector<uint8_t>(100, 1));
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer()),
              (std::vector<std::string>{"point Kernel Wakelock Trace Table @2000: wlan=Released(1000)",
                                        "point Kernel Wakelock Trace Table @3000: wlan=Acquired(1000)",
                                        "point Kernel Wakelock Trace Table @3500: timed=Acquired(2500)",
                                        "point Kernel Wakelock Trace Table @4000: held=Released(3000)",
                                        "point Kernel Wakelock Trace Table @9000: held=Acquired(5000)",
                                        "point Kernel Wakelock Trace Table @9000: wlan=Released(6000)",
                                        "point Kernel Wakelock Trace Table @9000: timed=Released(5500)"}))
        << harness.writer().dump();
    // The timed wakelock counts as held for its timeout: 2 ms at 2 MHz.
    const auto& all = plugin.wakelocks();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(std::next(all.begin())->residency, 4000u);
    EXPECT_EQ(all.front().residency, 1000u);
    EXPECT_NE(log().find("kernel wakelock records shorter than 136 bytes"), std::string::npos);
    EXPECT_EQ(pwr::Process::get(4200)->getPath(), "kworker");
}

// Dumpsys output waits for the UID list and the process names; each held
// record is decoded once.
TEST_F(WakelockTest, DumpsysWaitsForUidsAndProcessNames) {
    announce(2, "DUMPSYS-MSG", "DUMPSYS", "power");
    announce(4, "UIDPKGMAP-MSG", "FILE", "uids");
    announce(5, "PROC-NAMES-MSG", "FILE", "names");
    const std::string power =
        "Wake Locks: size=1\n  PARTIAL_WAKE_LOCK 'AudioMix' ACQ=-1s (uid=1013, pid=4300, ws=null)\n";
    harness.addRecord(1100, 0, 0, 2, text(power));
    harness.addRecord(1200, 0, 0, 2, text(power));
    harness.addRecord(1300, 0, 0, 4, ReplayHarness::keyValues({{"/data/system/packages.list", "com.audio 1013 0\n"}}));
    harness.addRecord(1400, 0, 0, 5,
                      ReplayHarness::keyValues({{"/proc/4300/task/4300/comm", "audioserver\n"},
                                                {"/proc/4300/task/4301/comm", "audio-worker\n"},
                                                {"/proc/self/status", "ignored"}}));
    harness.runDirect(plugin);
    // Only the earliest snapshot gives the wakelocks held at the start; a later one would repeat them.
    ASSERT_EQ(plugin.wakelocks().size(), 1u);
    EXPECT_EQ(plugin.uidMap().at(1013), (std::vector<std::string>{"com.audio"}));
    EXPECT_EQ(pwr::Process::get(4300)->getPath(), "audioserver");
    EXPECT_EQ(pwr::Thread::get(4301)->getPid(), 4300);
    EXPECT_EQ(points(harness.writer()),
              (std::vector<std::string>{"point User Wakelock Trace Table @1000: AudioMix=Released(0)",
                                        "point User Wakelock Trace Table @9000: AudioMix=Acquired(8000)"}))
        << harness.writer().dump();
}

TEST_F(WakelockTest, WakeupSourcesAreHeldFromTheStart) {
    announce(6, "Wakelock-SysRead-MSG", "FILE", "sources");
    harness.addMetricRecord(0, {{"SYS_READ_COLUMN_INDEX", "4"}, {"UIDPKGMAP-ENTRY-1013_0", "com.audio"}});
    harness.addRecord(1500, 0, 0, 6,
                      ReplayHarness::keyValues({{"/sys/kernel/debug/wakeup_sources",
                                                 "name\ta\tb\tc\tactive_since\n\"wlan_rx\"\t1\t1\t1\t120\n"
                                                 "\"idle\"\t1\t1\t1\t0\n"}}));
    harness.addRecord(1600, 0, 0, 6, {0, 0});
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer()),
              (std::vector<std::string>{"point Kernel Wakelock Trace Table @1000: wlan_rx=Released(0)",
                                        "point Kernel Wakelock Trace Table @9000: wlan_rx=Acquired(8000)"}))
        << harness.writer().dump();
    EXPECT_EQ(plugin.wakelocks().front().mask, 3u);
    EXPECT_EQ(plugin.uidMap().at(1013), (std::vector<std::string>{"com.audio"}));
}

// The UID of an entry key is read as strtoul reads it with base 0.
TEST_F(WakelockTest, UidEntryKeysReadTheirUidAsANumber) {
    harness.addMetricRecord(0, {{"UIDPKGMAP-ENTRY-abc_0", "com.text"},
                                {"UIDPKGMAP-ENTRY-0x10_1", "com.hex"},
                                {"UIDPKGMAP-ENTRY-12ab_2", "com.mixed"}});
    harness.runDirect(plugin);
    EXPECT_EQ(plugin.uidMap(), (std::map<uint32_t, std::vector<std::string>>{
                                   {0, {"com.text"}}, {12, {"com.mixed"}}, {16, {"com.hex"}}}));
    EXPECT_EQ(log().find("skipping"), std::string::npos);
}

// A fork record describes its process; an exit record that comes before
// anybody asked for the process drops that description, so the process reads
// as unknown afterwards.
TEST_F(WakelockTest, ForkAndExitRecordsDescribeAndDropProcesses) {
    announce(7, "FORK", "TRACEPOINT", "PROCESS_FORK");
    announce(8, "EXIT", "TRACEPOINT", "PROCESS_EXIT");
    const uint8_t ended[] = {0x54, 0x11, 0, 0, 0x55, 0x11, 0, 0, 's', 'h', 0};   // pid 4436, tid 4437
    const uint8_t living[] = {0x56, 0x11, 0, 0, 0x57, 0x11, 0, 0, 's', 'h', 0};  // pid 4438, tid 4439
    harness.addRecord(2000, 0, 0, 7, std::vector<uint8_t>(ended, ended + sizeof(ended)));
    harness.addRecord(2500, 0, 0, 7, std::vector<uint8_t>(living, living + sizeof(living)));
    harness.addRecord(3000, 0, 0, 8, std::vector<uint8_t>(ended, ended + 8));
    harness.addRecord(3100, 0, 0, 8, {1, 2, 3});
    harness.runDirect(plugin);
    const pwr::Process* process = pwr::Process::get(4438);
    EXPECT_EQ(process->getPath(), "sh");
    EXPECT_EQ(process->getStartTime(), 2500u);
    EXPECT_EQ(process->getEndTime(), 0u);
    const pwr::Process* gone = pwr::Process::get(4436);
    EXPECT_EQ(gone->getPath(), "unknown");
    EXPECT_EQ(gone->getStartTime(), 0u);
    EXPECT_NE(log().find("process exit records shorter than 8 bytes"), std::string::npos);
}

// Exit records are ignored only when the collection's options name "cpu-cstate"
// and the flag stored with them (maximum detail) is set.
struct ExitSwitchCase {
    const char* name;
    std::vector<std::string> commandLine;
    uint8_t maxDetail;
    bool ended;
    uint8_t pid;  // low byte of the process's pid: one process per case, since the process table outlives a test
};

class WakelockExitSwitch : public WakelockTest, public testing::WithParamInterface<ExitSwitchCase> {};

TEST_P(WakelockExitSwitch, ExitsAreIgnoredWithTheCStateFeatureAtMaximumDetail) {
    const ExitSwitchCase& c = GetParam();
    harness.system().commandLine = c.commandLine;
    harness.system().maxDetail = c.maxDetail;
    announce(7, "FORK", "TRACEPOINT", "PROCESS_FORK");
    announce(8, "EXIT", "TRACEPOINT", "PROCESS_EXIT");
    const uint8_t fork[] = {c.pid, 0x11, 0, 0, c.pid, 0x11, 0, 0, 's', 'h', 0};  // pid and tid 0x11xx
    harness.addRecord(2000, 0, 0, 7, std::vector<uint8_t>(fork, fork + sizeof(fork)));
    harness.addRecord(3000, 0, 0, 8, std::vector<uint8_t>(fork, fork + 8));
    harness.runDirect(plugin);
    // An exit taken drops the description that nobody asked for yet; an ignored one keeps it.
    EXPECT_EQ(pwr::Process::get(0x1100 + c.pid)->getPath(), c.ended ? "unknown" : "sh");
}

INSTANTIATE_TEST_SUITE_P(
    Options, WakelockExitSwitch,
    testing::Values(ExitSwitchCase{"CStateAtMaximumDetail", {"-f", "cpu-cstate"}, 1, false, 0x64},
                    ExitSwitchCase{"CStateAlone", {"-f", "cpu-cstate"}, 0, true, 0x65},
                    ExitSwitchCase{"MaximumDetailAlone", {"-f", "cpu-pstate"}, 1, true, 0x66},
                    ExitSwitchCase{"CStateWithinAnotherOption", {"-f", "cpu-cstate-dbg"}, 1, true, 0x67}),
    [](const testing::TestParamInfo<ExitSwitchCase>& info) { return std::string(info.param.name); });

// Records of a message no metadata announced are not decoded, message id 0 included.
TEST_F(WakelockTest, RecordsOfUnannouncedMessagesAreNotDecoded) {
    harness.addRecord(2000, 0, 0, 0, text("Wake Locks: size=1\n  PARTIAL_WAKE_LOCK 'x' (uid=1, pid=1, )\n"));
    harness.runDirect(plugin);
    EXPECT_TRUE(plugin.wakelocks().empty());
    EXPECT_NE(log().find("WARNING: Unknown message received for wakelock metric processing."), std::string::npos);
}

// The state machine, fed with Android log lines (log origin 0: tsc = 1000 + 2 x ns / 1000).
class WakelockStates : public WakelockTest {
protected:
    WakelockStates() {
        announce(1, "APLOG-MSG", "APLOG", "WAKELOCK");
        harness.addMetricRecord(0, {{"APLOG_INITIAL_TIME", "0"}});
    }
    void line(uint64_t tsc, const char* state, const char* level) {
        const std::string ns = std::to_string((tsc - 1000) / 2 * 1000);
        harness.addRecord(tsc, 0, 0, 1,
                          text(aplogLine(std::string(state) + " TIMESTAMP=" + ns + ", TAG=a, FLAG=" + level +
                                         ", COUNT=1, PID=4500, UID=1")));
    }
};

TEST_F(WakelockStates, ReleaseAtTheAcquireTickForgetsTheWakelock) {
    line(2000, "WAKELOCK_ACQUIRE", "PARTIAL_WAKE_LOCK");
    line(2000, "WAKELOCK_RELEASE", "PARTIAL_WAKE_LOCK");
    harness.runDirect(plugin);
    EXPECT_TRUE(plugin.wakelocks().empty());
    EXPECT_TRUE(plugin.acquired().empty());
    EXPECT_TRUE(plugin.released().empty());
    EXPECT_EQ(points(harness.writer()),
              (std::vector<std::string>{"point User Wakelock Trace Table @2000: a=Released(1000)"}));
}

TEST_F(WakelockStates, ReleaseOfAnotherLevelOrASecondAcquireMakesANewWakelock) {
    line(2000, "WAKELOCK_ACQUIRE", "PARTIAL_WAKE_LOCK");
    line(3000, "WAKELOCK_RELEASE", "FULL_WAKE_LOCK");    // another level: a new held wakelock
    line(4000, "WAKELOCK_ACQUIRE", "PARTIAL_WAKE_LOCK");  // held already: a second entry
    line(5000, "WAKELOCK_RELEASE", "PARTIAL_WAKE_LOCK");  // releases the first one
    line(6000, "WAKELOCK_ACQUIRE", "PARTIAL_WAKE_LOCK");  // takes the first one again
    harness.runDirect(plugin);
    ASSERT_EQ(plugin.wakelocks().size(), 3u);
    EXPECT_EQ(plugin.acquired().size(), 3u);
    EXPECT_TRUE(plugin.released().empty());
    const Wakelock::Elem& first = plugin.wakelocks().front();
    EXPECT_EQ(first.count, 2u);
    EXPECT_EQ(first.acquireTime, 6000u);
    EXPECT_EQ(first.residency, 3000u);
    EXPECT_EQ(std::next(plugin.wakelocks().begin())->flag, 1u);
}

}  // namespace
