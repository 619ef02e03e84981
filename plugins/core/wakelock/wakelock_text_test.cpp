/*
 * Checks the decoders against hand-written log lines, command output, tables, paths and byte
 * payloads. Log lines and task paths run as parameterized tests, where one body compares each row
 * of a table with the decoder's result; the other decoders have a test each that mixes accepted
 * and refused input in one text or buffer. The rows and texts sit on the edges of the format, such
 * as missing commas, odd number prefixes and payloads one byte short, so they also serve as
 * examples of what is accepted.
 */
#include "wakelock/wakelock_text.h"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// An Android log wakelock line: 51 characters of log prefix, then the fields.
std::string aplogLine(const std::string& fields) {
    // The literal is 47 characters long, so resize adds four blanks to reach the 51 that the
    // decoder skips. Without this padding each field would be cut at the wrong place.
    std::string prefix = "01-02 03:04:05.500   500   500 I PowerManager: ";
    prefix.resize(51, ' ');
    return prefix + fields;
}

// Rows fill these members by position, so a new member or a changed order affects every row. Those
// after result are compared just for Ok rows; in the others they are placeholders.
struct AplogCase {
    // Becomes the last part of the test's name, so it has to be unique within the table and made
    // of letters, digits or underscores.
    const char* name;
    std::string line;
    pwr::AplogDecode result;
    uint32_t operation;
    bool hasTime;
    uint64_t time;
    const char* lockName;
    const char* level;
    int32_t count, pid, uid;
    unsigned unmatchedNumbers;
};

class AplogWakelockLines : public ::testing::TestWithParam<AplogCase> {};

TEST_P(AplogWakelockLines, AreCutOnlyWhereTheyFit) {
    const AplogCase c = GetParam();
    pwr::AplogWakelock out;
    // An ASSERT, because the comparisons below mean nothing once the result differs.
    ASSERT_EQ(pwr::decodeAplogWakelock(c.line, out), c.result) << c.line;
    // A refused line may be partly decoded: the MissingSeparators row lists hasTime as false,
    // though the decoder has already read TIMESTAMP=9 when it finds a comma missing.
    if (c.result != pwr::AplogDecode::Ok) return;
    EXPECT_EQ(out.operation, c.operation);
    EXPECT_EQ(out.hasTime, c.hasTime);
    EXPECT_EQ(out.timeNs, c.time);
    EXPECT_EQ(out.name, c.lockName);
    EXPECT_EQ(out.levelText, c.level);
    EXPECT_EQ(out.count, c.count);
    EXPECT_EQ(out.pid, c.pid);
    EXPECT_EQ(out.uid, c.uid);
    EXPECT_EQ(out.unmatchedNumbers, c.unmatchedNumbers);
}

using D = pwr::AplogDecode;
// A few rows need tracing. "-5" is negated modulo 2^64 by strtoull, giving UINT64_MAX - 4, and a
// value too large for 64 bits is clamped to UINT64_MAX. In TimestampWithoutAComma the last field
// is "UID=2 TIMESTAMP=77", and reading the UID stops at the blank, so it is still 2.
// ShorterThanThePrefix has 41 characters, fewer than the 51 to skip. CommaAtTheEnd does have the
// five commas, but the last is the line's final character, so no blank follows it.
INSTANTIATE_TEST_SUITE_P(
    Lines, AplogWakelockLines,
    ::testing::Values(
        AplogCase{"Acquire",
                  aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=5000000, TAG=AudioMix, FLAG=PARTIAL_WAKE_LOCK, COUNT=2, "
                            "PID=500, UID=1013"),
                  D::Ok, 0, true, 5000000, "AudioMix", "PARTIAL_WAKE_LOCK", 2, 500, 1013, 0},
        AplogCase{"Release",
                  aplogLine("WAKELOCK_RELEASE TIMESTAMP=7, TAG=a, FLAG=FULL_WAKE_LOCK, COUNT=1, PID=1, UID=2"), D::Ok,
                  1, true, 7, "a", "FULL_WAKE_LOCK", 1, 1, 2, 0},
        AplogCase{"NoTimestamp", aplogLine("WAKELOCK_ACQUIRE x, TAG=a, FLAG=b, COUNT=1, PID=1, UID=2"), D::Ok, 0, false,
                  0, "a", "b", 1, 1, 2, 0},
        // The time is the decimal number strtoull reads up to the next ','.
        AplogCase{"TimestampFollowedByLetters",
                  aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=12ab, TAG=a, FLAG=b, COUNT=1, PID=1, UID=2"), D::Ok, 0, true,
                  12, "a", "b", 1, 1, 2, 0},
        // Decimal whatever it opens with: a leading 0 is no octal mark, and "0x" is a 0
        // followed by a letter.
        AplogCase{"TimestampWithALeadingZero",
                  aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=010, TAG=a, FLAG=b, COUNT=1, PID=1, UID=2"), D::Ok, 0, true,
                  10, "a", "b", 1, 1, 2, 0},
        AplogCase{"TimestampWithAHexadecimalPrefix",
                  aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=0x10, TAG=a, FLAG=b, COUNT=1, PID=1, UID=2"), D::Ok, 0, true,
                  0, "a", "b", 1, 1, 2, 0},
        AplogCase{"TimestampWithoutDigits",
                  aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=ab, TAG=a, FLAG=b, COUNT=1, PID=1, UID=2"), D::Ok, 0, true, 0,
                  "a", "b", 1, 1, 2, 0},
        AplogCase{"TimestampWithoutAComma",
                  aplogLine("WAKELOCK_ACQUIRE x, TAG=a, FLAG=b, COUNT=1, PID=1, UID=2 TIMESTAMP=77"), D::Ok, 0, true,
                  77, "a", "b", 1, 1, 2, 0},
        AplogCase{"TimestampBeyond64Bits",
                  aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=99999999999999999999, TAG=a, FLAG=b, COUNT=1, PID=1, UID=2"),
                  D::Ok, 0, true, UINT64_MAX, "a", "b", 1, 1, 2, 0},
        AplogCase{"NegativeTimestamp",
                  aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=-5, TAG=a, FLAG=b, COUNT=1, PID=1, UID=2"), D::Ok, 0, true,
                  UINT64_MAX - 4, "a", "b", 1, 1, 2, 0},
        AplogCase{"NonNumericPid", aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=9, TAG=a, FLAG=b, COUNT=1, PID=x, UID=2"),
                  D::Ok, 0, true, 9, "a", "b", 1, 0, 2, 1},
        AplogCase{"NoNumbers", aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=9, TAG=a, FLAG=b, COUNT=, PID=x, UID=y"), D::Ok, 0,
                  true, 9, "a", "b", 0, 0, 0, 3},
        AplogCase{"NoState", aplogLine("WAKELOCK_PAUSE TIMESTAMP=9, TAG=a, FLAG=b, COUNT=1, PID=1, UID=2"), D::NoState,
                  0, false, 0, "", "", 0, 0, 0, 0},
        AplogCase{"NotAWakelock", aplogLine("something else"), D::NotWakelock, 0, false, 0, "", "", 0, 0, 0, 0},
        AplogCase{"ShorterThanThePrefix", "01-02 WAKELOCK_ACQUIRE TIMESTAMP=9, TAG=a", D::Malformed, 0, false, 0, "",
                  "", 0, 0, 0, 0},
        AplogCase{"MissingSeparators", aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=9, TAG=a, FLAG=b"), D::Malformed, 0,
                  false, 0, "", "", 0, 0, 0, 0},
        AplogCase{"ShortNameField", aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=9, TA, FLAG=b, COUNT=1, PID=1, UID=2"),
                  D::Malformed, 0, false, 0, "", "", 0, 0, 0, 0},
        AplogCase{"ShortLevelField", aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=9, TAG=a, FLA, COUNT=1, PID=1, UID=2"),
                  D::Malformed, 0, false, 0, "", "", 0, 0, 0, 0},
        AplogCase{"CommaAtTheEnd", aplogLine("WAKELOCK_ACQUIRE TIMESTAMP=9, TAG=a, FLAG=b, COUNT=1, PID=1,"),
                  D::Malformed, 0, false, 0, "", "", 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<AplogCase>& info) { return std::string(info.param.name); });

TEST(WakelockLevels, MatchByPrefix) {
    // 99 is no valid level, so the 3 expected below can come from nothing but the call.
    uint32_t level = 99;
    // The flag after '|' shows that text behind a level name does not prevent the match.
    EXPECT_TRUE(pwr::wakelockLevel("SCREEN_BRIGHT_WAKE_LOCK|ACQUIRE_CAUSES_WAKEUP", level));
    EXPECT_EQ(level, 3u);
    EXPECT_TRUE(pwr::wakelockLevel("PROXIMITY_SCREEN_OFF_WAKE_LOCK", level));
    EXPECT_EQ(level, 4u);
    // A lock kind absent from the name table is refused instead of being mapped to "Unknown".
    EXPECT_FALSE(pwr::wakelockLevel("DOZE_WAKE_LOCK", level));
    EXPECT_FALSE(pwr::wakelockLevel("", level));
}

// The name lies between the first and the last "'" (empty with one); uid= and pid=
// are read up to the next ',' as strtoul reads them with base 0.
TEST(DumpsysWakelocks, AreTheLinesOfTheListWithALevelAndBothNumbers) {
    // Nine lines follow the header and five are kept. 'doze' has no known level, the next one
    // dropped has no quote, 'nopid' lacks "pid=", and 'lastpid' ends its number with ')' where a
    // comma is required. 'before' would decode but stands ahead of the header. The size in the
    // header is not read, so it need not agree with the number of lines.
    const std::string text =
        "  PARTIAL_WAKE_LOCK 'before' ACQ=-1s (uid=1, pid=1, ws=null)\n"
        "Wake Locks: size=8\n"
        "  PARTIAL_WAKE_LOCK              'AudioMix' ACQ=-1s (uid=1013, pid=500, ws=null)\n"
        "  DOZE_WAKE_LOCK                 'doze' ACQ=-1s (uid=1000, pid=2, ws=null)\n"
        "  SCREEN_DIM_WAKE_LOCK 'it's' ACQ=0 (uid=0x10, pid=3, ws=null)\n"
        "  FULL_WAKE_LOCK 'one quote ACQ=0 (uid=1, pid=4, ws=null)\n"
        "  FULL_WAKE_LOCK no quote ACQ=0 (uid=1, pid=4, ws=null)\n"
        "  FULL_WAKE_LOCK 'nopid' ACQ=0 (uid=1, ws=null)\n"
        "  FULL_WAKE_LOCK 'badpid' ACQ=0 (uid=1, pid=4x, ws=null)\n"
        "  FULL_WAKE_LOCK 'textuid' ACQ=0 (uid=abc, pid=010, ws=null)\n"
        "  FULL_WAKE_LOCK 'lastpid' ACQ=0 (uid=1, pid=4)\n";
    const auto locks = pwr::decodeDumpsysWakelocks(text);
    ASSERT_EQ(locks.size(), 5u);
    EXPECT_EQ(locks[0].name, "AudioMix");
    EXPECT_EQ(locks[0].level, 0u);
    EXPECT_EQ(locks[0].uid, 1013u);
    EXPECT_EQ(locks[0].pid, 500u);
    // The apostrophe inside the name survives because the cut runs to the last quote of the line.
    EXPECT_EQ(locks[1].name, "it's");
    EXPECT_EQ(locks[1].level, 2u);
    // 0x10 is read as hexadecimal, giving 16.
    EXPECT_EQ(locks[1].uid, 16u);
    // This is the line with one quote: first and last quote coincide, so the name stays empty
    // while level and numbers are still read.
    EXPECT_EQ(locks[2].name, "");
    EXPECT_EQ(locks[2].level, 1u);
    EXPECT_EQ(locks[2].uid, 1u);
    EXPECT_EQ(locks[2].pid, 4u);
    EXPECT_EQ(locks[3].name, "badpid");
    // "4x" gives 4, since reading stops at the first character that is no digit.
    EXPECT_EQ(locks[3].pid, 4u);
    EXPECT_EQ(locks[4].name, "textuid");
    // "abc" holds no number and gives 0, which does not drop the line; "010" opens with a 0, so it
    // is octal and gives 8.
    EXPECT_EQ(locks[4].uid, 0u);
    EXPECT_EQ(locks[4].pid, 8u);
    // The lock line itself would be accepted, with a known level and a comma after both numbers;
    // the missing header alone makes the result empty.
    EXPECT_TRUE(pwr::decodeDumpsysWakelocks("no list here\n  PARTIAL_WAKE_LOCK 'x' (uid=1, pid=1, )\n").empty());
}

TEST(WakeupSources, AreTheActiveOnes) {
    // The header is dropped for its "active_since" cell and "idle" for its 0. abc is active but
    // shorter than four characters. The line "short" has two cells where five are needed, which
    // ends the table, so "after" is not reached although it is active.
    const std::string table =
        "name\tactive_count\tevent_count\twakeup_count\tactive_since\n"
        "\"wlan_rx\"\t3\t3\t0\t120\n"
        "\"idle\"\t3\t3\t0\t0\n"
        "abc\t1\t1\t1\t5\n"
        "\"alarm\"\t1\t1\t1\t7\n"
        "short\t1\n"
        "\"after\"\t1\t1\t1\t9\n";
    EXPECT_EQ(pwr::decodeWakeupSources(table, 4), (std::vector<std::string>{"wlan_rx", "alarm"}));
    // With a column other than 4 the name is not unquoted but cut at its first blank, turning
    // "event1 x" into "event1".
    EXPECT_EQ(pwr::decodeWakeupSources("event1 x\t7\nevent2\t0\n", 1), (std::vector<std::string>{"event1"}));
    // Column 9 does not exist in a line of two cells, so reading ends at the first line.
    EXPECT_TRUE(pwr::decodeWakeupSources("a\tb\n", 9).empty());
}

// The UID is the second word as strtoul reads it with base 0.
TEST(UidPackages, ReadTheSecondWordAsANumber) {
    // "lonely" has no second word and is the one line dropped. The words after 1001 are ignored,
    // and "12ab" gives 12 just as "notnum" gives 0.
    const auto entries =
        pwr::decodeUidPackages("com.android.phone 1001 0 /data\nlonely\ncom.x notnum\ncom.y 0x10\ncom.z 12ab\n");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (std::pair<uint32_t, std::string>{1001, "com.android.phone"}));
    EXPECT_EQ(entries[1], (std::pair<uint32_t, std::string>{0, "com.x"}));
    EXPECT_EQ(entries[2], (std::pair<uint32_t, std::string>{16, "com.y"}));
    EXPECT_EQ(entries[3], (std::pair<uint32_t, std::string>{12, "com.z"}));
}

// pid and tid count just when decoded is true; the refused rows carry zeros as placeholders.
struct TaskPathCase {
    const char* path;
    bool decoded;
    uint32_t pid;
    uint32_t tid;
};

class TaskPaths : public ::testing::TestWithParam<TaskPathCase> {};

// pid and tid are the second and fourth parts of the path, as strtoul reads them with base 0.
TEST_P(TaskPaths, NameProcessAndThread) {
    const TaskPathCase c = GetParam();
    // Starting at 99 makes the row that expects pid 0 meaningful: the zero has to be written by
    // the decoder.
    uint32_t pid = 99;
    uint32_t tid = 99;
    EXPECT_EQ(pwr::decodeTaskPath(c.path, pid, tid), c.decoded) << c.path;
    if (c.decoded) {
        EXPECT_EQ(pid, c.pid) << c.path;
        EXPECT_EQ(tid, c.tid) << c.path;
    }
}

// The doubled slash in the third row adds no part, so 12 stays the second one, and 0x1f is 31. The
// "/sys" row passes because the first word is not compared, and "x" gives pid 0 without a refusal.
// "/proc/12/comm" has three parts, one too few.
INSTANTIATE_TEST_SUITE_P(Paths, TaskPaths,
                         ::testing::Values(TaskPathCase{"/proc/12/task/13/comm", true, 12, 13},
                                           TaskPathCase{"/proc/12/task/13", true, 12, 13},
                                           TaskPathCase{"proc//12/task/0x1f/comm", true, 12, 31},
                                           TaskPathCase{"/proc/x/task/13/comm", true, 0, 13},
                                           TaskPathCase{"/sys/12/task/13/comm", true, 12, 13},
                                           TaskPathCase{"/proc/12/comm", false, 0, 0},
                                           TaskPathCase{"", false, 0, 0}));

TEST(TracepointPayloads, AreCheckedAgainstTheirLength) {
    // Each field gets a different value, so an offset mixed up in the decoder shows as a wrong
    // number. The bytes left at zero end the process name after "proc".
    std::vector<uint8_t> event(136, 0);
    const uint64_t timeout = 7;
    const uint32_t operation = 1;
    const uint32_t pid = 42;
    const uint32_t spare = 9;
    std::memcpy(event.data(), &timeout, 8);
    std::memcpy(event.data() + 8, &operation, 4);
    std::memset(event.data() + 12, 'n', 100);  // a name that fills its field without a NUL
    std::memcpy(event.data() + 112, &pid, 4);
    std::memcpy(event.data() + 116, &spare, 4);
    std::memcpy(event.data() + 120, "proc", 4);
    pwr::KernelWakelockEvent decoded;
    ASSERT_TRUE(pwr::decodeKernelWakelockEvent(event.data(), event.size(), decoded));
    EXPECT_EQ(decoded.timeoutMs, 7u);
    EXPECT_EQ(decoded.operation, 1u);
    // The byte right after the name field is the pid's, and on a little-endian host it is 42, not
    // NUL, so a read beyond the 100 bytes would lengthen this string.
    EXPECT_EQ(decoded.name, std::string(100, 'n'));
    EXPECT_EQ(decoded.pid, 42u);
    EXPECT_EQ(decoded.spare, 9u);
    EXPECT_EQ(decoded.processName, "proc");
    // One byte short of the full size is enough for a refusal.
    EXPECT_FALSE(pwr::decodeKernelWakelockEvent(event.data(), 135, decoded));

    uint32_t p = 0;
    uint32_t t = 0;
    std::string name;
    // These bytes are written out in little-endian order, so the expected 5 and 6 hold on a
    // little-endian host. The name has no NUL and is ended by the payload's length of 10.
    const uint8_t fork[] = {5, 0, 0, 0, 6, 0, 0, 0, 's', 'h'};
    ASSERT_TRUE(pwr::decodeProcessFork(fork, sizeof(fork), p, t, name));
    EXPECT_EQ(p, 5u);
    EXPECT_EQ(t, 6u);
    EXPECT_EQ(name, "sh");
    EXPECT_FALSE(pwr::decodeProcessFork(fork, 7, p, t, name));
    // The same buffer serves for the exit payload, cut to the 8 bytes that pid and tid need.
    EXPECT_TRUE(pwr::decodeProcessExit(fork, 8, p, t));
    EXPECT_FALSE(pwr::decodeProcessExit(fork, 7, p, t));
    // The first call stops at the NUL inside the five bytes, the second at the given length,
    // before any NUL.
    EXPECT_EQ(pwr::payloadText(reinterpret_cast<const uint8_t*>("ab\0cd"), 5), "ab");
    EXPECT_EQ(pwr::payloadText(reinterpret_cast<const uint8_t*>("abcd"), 2), "ab");
}

}  // namespace
