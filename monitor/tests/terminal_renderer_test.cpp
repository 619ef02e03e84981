/*
 * Compares the frames that TerminalRenderer draws with exact expected text, in top and log mode.
 * The fixture's Frame renders once into a recording output and returns the output calls as
 * strings, and the tests pick rows from that list by position. Further cases check row order,
 * escaping of control characters, missing values and long texts. The last two tests leave the
 * renderer out and check number formatting and the real terminal outputs directly.
 */
#include "terminal_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>

#include "fakes.h"
#include "metric_row_format.h"

namespace qvmon {
namespace {

using test::FakeClock;
using test::RecordingOutput;

// Process name, timestamp and duration keep their defaults, which a log row shows as "N/A", 0 and
// 0.
MetricSnapshot Row(std::string name, std::string entity, std::string descriptor, double value, std::string unit,
                   std::uint32_t pid) {
    MetricSnapshot s;
    s.name = std::move(name);
    s.entity = std::move(entity);
    s.descriptor = std::move(descriptor);
    s.value = value;
    s.unit = std::move(unit);
    s.pid = pid;
    return s;
}

class RendererTest : public testing::Test {
protected:
    // Each entry of the result is one call on the output. In top mode that is clear, heading, one
    // entry per row, flush, so the first row is at index 2. In log mode it is the time line, the
    // rows, an empty line, flush, so the first row is at index 1. A new renderer per call means
    // that no state passes from one frame to the next.
    std::vector<std::string> Frame(OutputMode mode, std::vector<MetricSnapshot> metrics, int elapsed = 1) {
        std::vector<std::string> calls;
        TerminalRenderer renderer(std::make_unique<RecordingOutput>(&calls), mode, &clock_);
        renderer.Render(std::move(metrics), elapsed);
        return calls;
    }
    // The renderer gets a plain pointer to it, so it belongs to the fixture and outlives each
    // renderer. The expected frames rely on its fixed time.
    FakeClock clock_;
};

// 86 is the sum of the column widths: 24 metric, 16 entity, 18 descriptor, 12 value, 8 unit and 8
// PID.
const std::string kRule(86, '-');
// Every column is padded to its width and the columns are joined with nothing
// between them: the right-aligned "Value" runs into "Unit", and the line ends in blanks.
const std::string kTitle = "Metric" + std::string(18, ' ') + "Entity" + std::string(10, ' ') + "Descriptor" +
                           std::string(8, ' ') + std::string(7, ' ') + "Value" + "Unit" + std::string(4, ' ') + "PID" +
                           std::string(5, ' ');

// The rows are passed in reverse order and come out sorted by name. Pid 0 is drawn as "-". The
// value 1234.57 has 7 characters, so 5 blanks fill its column of 12.
TEST_F(RendererTest, TopFrameGolden) {
    const auto calls = Frame(OutputMode::top,
                             {Row("pkg-power", "Package_0", "", 2400, "mW", 0),
                              Row("core-frequency-of-the-core", "cpu0", "avg", 1234.5678, "MHz", 42)},
                             3);
    const std::vector<std::string> expected = {
        "clear",
        "QVMON - Hardware Monitor  |  2025-03-02 09:05:03  |  Elapsed: 3s  |  Metrics: 2\n" + kRule + "\n" + kTitle +
            "\n" + kRule + "\n",
        // A name longer than its column is written whole and pushes the rest of its row right.
        "core-frequency-of-the-core" + std::string("cpu0") + std::string(12, ' ') + "avg" + std::string(15, ' ') +
            std::string(5, ' ') + "1234.57" + "MHz" + std::string(5, ' ') + "42" + std::string(6, ' ') + "\n",
        "pkg-power" + std::string(15, ' ') + "Package_0" + std::string(7, ' ') + std::string(18, ' ') +
            std::string(5, ' ') + "2400.00" + "mW" + std::string(6, ' ') + "-" + std::string(7, ' ') + "\n",
        "flush",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(kTitle.size(), 86u);
    // Ties the literal widths in this test to the renderer's own: a changed column width needs
    // kRule, kTitle and the expected rows changed with it.
    EXPECT_EQ(RuleWidth(), 86);
}

// A row whose cells fill their columns exactly is as wide as the rule and the
// title line, and lines up under the titles.
TEST_F(RendererTest, ARowThatFillsEveryColumnIsAsWideAsTheRule) {
    // 123456789 is printed with two decimals as "123456789.00", exactly the 12 characters of the
    // value column, and the pid has exactly 8 digits.
    const auto calls = Frame(OutputMode::top, {Row(std::string(24, 'm'), std::string(16, 'e'), std::string(18, 'd'),
                                                   123456789, std::string(8, 'u'), 12345678)});
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], std::string(24, 'm') + std::string(16, 'e') + std::string(18, 'd') + "123456789.00" +
                            std::string(8, 'u') + "12345678\n");
    // The one extra character is the line end.
    EXPECT_EQ(calls[2].size(), kRule.size() + 1);
}

// No text is cut, whatever its length: a long unit or descriptor is written
// whole and pushes what follows it to the right.
TEST_F(RendererTest, TopModeNeverCutsAText) {
    const auto calls = Frame(OutputMode::top, {Row("package-energy-consumption-per-second", "Package_0",
                                                   "a-descriptor-of-many-words", 12.5, "microjoules-per-second", 4242)});
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], "package-energy-consumption-per-second" + std::string("Package_0") + std::string(7, ' ') +
                            "a-descriptor-of-many-words" + std::string(7, ' ') + "12.50" + "microjoules-per-second" +
                            "4242" + std::string(4, ' ') + "\n");
}

// A frame without metrics is still a whole frame: top mode clears the screen and prints its
// heading, log mode prints the time line and the closing empty line.
TEST_F(RendererTest, EmptyFramesInBothModes) {
    EXPECT_EQ(Frame(OutputMode::top, {}),
              (std::vector<std::string>{"clear",
                                        "QVMON - Hardware Monitor  |  2025-03-02 09:05:03  |  Elapsed: 1s  |  "
                                        "Metrics: 0\n" +
                                            kRule + "\n" + kTitle + "\n" + kRule + "\n",
                                        "flush"}));
    EXPECT_EQ(Frame(OutputMode::log, {}),
              (std::vector<std::string>{"--- 2025-03-02 09:05:03 ---\n", "\n", "flush"}));
}

// Log rows are sorted by name too, so the second metric comes first. An empty unit still leaves
// its separating blank, hence the two blanks after "0.00".
TEST_F(RendererTest, LogFrameGolden) {
    MetricSnapshot full = Row("temp", "cpu0", "max", 2400, "C", 1234);
    full.process_name = "daemon";
    full.timestamp_ns = 1700000000123456789ULL;
    full.duration_ns = 1000000000ULL;
    const auto calls = Frame(OutputMode::log, {full, Row("a-very-long-metric-name-here", "", "", 0.0, "", 0)});
    const std::vector<std::string> expected = {
        "--- 2025-03-02 09:05:03 ---\n",
        "Metric: a-very-long-metric-name-here | PID:        - | Process: N/A                  | Entity:  | "
        "Descriptor:  | Value: 0.00  | Timestamp: 0 | Duration: 0\n",
        "Metric:                    temp | PID:     1234 | Process: daemon               | Entity: cpu0 | "
        "Descriptor: max | Value: 2400.00 C | Timestamp: 1700000000123456789 | Duration: 1000000000\n",
        "\n",
        "flush",
    };
    EXPECT_EQ(calls, expected);
}

// Equal names are ordered by entity, and rows equal in both by pid. Pids compare as numbers: 2
// comes before 10, although as text "10" would come first.
TEST_F(RendererTest, SameSetInAnyOrderGivesTheSameFrame) {
    std::vector<MetricSnapshot> set = {Row("b", "x", "", 1, "", 2), Row("a", "y", "", 2, "", 0),
                                       Row("b", "x", "", 3, "", 10), Row("a", "", "d", 4, "", 0)};
    const auto first = Frame(OutputMode::top, set);
    std::reverse(set.begin(), set.end());
    EXPECT_EQ(Frame(OutputMode::top, set), first);
    EXPECT_EQ(first[2].substr(0, 1), "a");
    // The last 9 characters are the pid column of 8 and the line end, so this row is the one with
    // pid 2.
    EXPECT_EQ(first[4].substr(first[4].size() - 9), "2       \n") << first[4];
}

// Control bytes in any text field become a visible backslash, "x" and two upper-case hex digits:
// the byte 0x1B turns into the four characters \x1B. Without that, a metric's text could clear the
// screen or break a row in two.
TEST_F(RendererTest, CollectorTextCannotDriveTheTerminal) {
    MetricSnapshot evil = Row("x\x1b[2Jy", "dev\r", "d\x07", 1, "u\x9b", 5);
    evil.process_name = "p\nq";
    const std::string top = Frame(OutputMode::top, {evil})[2];
    EXPECT_EQ(top.find('\x1b'), std::string::npos);
    EXPECT_NE(top.find("x\\x1B[2Jy"), std::string::npos);
    EXPECT_NE(top.find("dev\\x0D"), std::string::npos);
    // 0x9B lies above ASCII but is a control code as well in 8-bit terminal character sets, so a
    // check for bytes below 0x20 would not be enough.
    EXPECT_NE(top.find("u\\x9B"), std::string::npos);
    const std::string log = Frame(OutputMode::log, {evil})[1];
    EXPECT_NE(log.find("Process: p\\x0Aq"), std::string::npos);
    EXPECT_NE(log.find("Descriptor: d\\x07 |"), std::string::npos);
    // The first line end found is the last character, so the one inside the process name did not
    // split the row.
    EXPECT_EQ(log.find('\n'), log.size() - 1);
}

TEST_F(RendererTest, MissingValuesShowAsSuch) {
    // The all-ones pid is the collectors' "no process" marker.
    const auto top = Frame(OutputMode::top, {Row("m", "", "", std::nan(""), "", 0xFFFFFFFFu)});
    // "nan" is right-aligned like a number, with 9 blanks before it; then come 8 blanks for the
    // empty unit and the "-" for the pid.
    EXPECT_NE(top[2].find("         nan" + std::string(8, ' ') + "-" + std::string(7, ' ') + "\n"), std::string::npos)
        << top[2];
    const auto log = Frame(OutputMode::log, {Row("m", "", "", -std::numeric_limits<double>::infinity(), "W",
                                                 0xFFFFFFFFu)});
    EXPECT_NE(log[1].find("PID:        - |"), std::string::npos) << log[1];
    EXPECT_NE(log[1].find("Value: -inf W"), std::string::npos) << log[1];
}

TEST(FormatValue, FixedTwoDecimals) {
    // The edge cases are a small negative that rounds to zero but keeps its sign, a large value
    // written out without an exponent, and infinity, which gets no decimals.
    const std::vector<std::pair<double, std::string>> table = {
        {0.0, "0.00"}, {1234.5678, "1234.57"}, {-0.004, "-0.00"}, {1e20, "100000000000000000000.00"},
        {2400, "2400.00"}, {std::numeric_limits<double>::infinity(), "inf"}};
    for (const auto& [value, text] : table) {
        EXPECT_EQ(FormatValue(value), text);
    }
}

// The expected bytes are two ANSI sequences: ESC [ 2 J erases the screen and ESC [ H moves the
// cursor to the top left. The log output's Clear adds nothing, so "b" follows "a" directly and
// earlier log lines stay on the screen.
TEST(TerminalOutputs, AnsiClearsWithTheSevenBytesAndLogNever) {
    test::CaptureStream captured(std::cout);
    AnsiTerminalOutput ansi;
    ansi.Clear();
    ansi.Print("a");
    LogTerminalOutput log;
    log.Clear();
    log.Print("b");
    log.Flush();
    EXPECT_EQ(captured.Text(), std::string("\x1b\x5b\x32\x4a\x1b\x5b\x48") + "ab");
}

}  // namespace
}  // namespace qvmon
