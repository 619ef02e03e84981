#include "terminal_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>

#include "fakes.h"
#include "metric_row_format.h"

namespace qvmon {
namespace {

using test::FakeClock;
using test::RecordingOutput;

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
    std::vector<std::string> Frame(OutputMode mode, std::vector<MetricSnapshot> metrics, int elapsed = 1) {
        std::vector<std::string> calls;
        TerminalRenderer renderer(std::make_unique<RecordingOutput>(&calls), mode, &clock_);
        renderer.Render(std::move(metrics), elapsed);
        return calls;
    }
    FakeClock clock_;
};

const std::string kRule(91, '-');
// Every column but the last is padded to its width and followed by one space.
const std::string kTitle = "Metric" + std::string(18, ' ') + " Entity" + std::string(10, ' ') + " Descriptor" +
                           std::string(8, ' ') + " " + std::string(7, ' ') + "Value Unit     PID";

TEST_F(RendererTest, TopFrameGolden) {
    const auto calls = Frame(OutputMode::top,
                             {Row("pkg-power", "Package_0", "", 2400, "mW", 0),
                              Row("core-frequency-of-the-core", "cpu0", "avg", 1234.5678, "MHz", 42)},
                             3);
    const std::vector<std::string> expected = {
        "clear",
        "QVMON - Hardware Monitor  |  2025-03-02 09:05:03  |  Elapsed: 3s  |  Metrics: 2\n" + kRule + "\n" + kTitle +
            "\n" + kRule + "\n",
        "core-frequency-of-the-c\xE2\x80\xA6 cpu0" + std::string(13, ' ') + "avg" + std::string(16, ' ') +
            "     1234.57 MHz      42\n",
        "pkg-power" + std::string(16, ' ') + "Package_0" + std::string(8, ' ') + std::string(19, ' ') +
            "     2400.00 mW       -\n",
        "flush",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(kTitle.size(), 86u) << "the last column is not padded";
    EXPECT_EQ(RuleWidth(), 91);
}

// Terminal columns of a line as shown (one per code point, the line break not counted).
std::size_t Columns(const std::string& line) {
    std::size_t n = 0;
    for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '\n';
    return n;
}

// Every line of a frame, split at the line breaks of the printed texts.
std::vector<std::string> Lines(const std::vector<std::string>& calls) {
    std::vector<std::string> lines;
    for (const std::string& call : calls) {
        if (call == "clear" || call == "flush") continue;
        std::istringstream in(call);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

// The rule spans the table at its natural widths: as wide as a row that fills every column.
TEST_F(RendererTest, TheRuleIsAsWideAsARowThatFillsEveryColumn) {
    const std::vector<std::string> lines =
        Lines(Frame(OutputMode::top, {Row(std::string(24, 'm'), std::string(16, 'e'), std::string(18, 'd'), 123456789,
                                          std::string(8, 'u'), 12345678)}));
    ASSERT_EQ(lines.size(), 5u);  // status, rule, titles, rule, the row
    EXPECT_EQ(lines[1], std::string(RuleWidth(), '-'));
    EXPECT_EQ(lines[4], std::string(24, 'm') + ' ' + std::string(16, 'e') + ' ' + std::string(18, 'd') +
                            " 123456789.00 " + std::string(8, 'u') + " 12345678");
    EXPECT_EQ(Columns(lines[4]), Columns(lines[1]));
}

struct SizeCase {
    TerminalSize size;
    std::size_t rows_shown;           // table rows, the "more" line included
    std::vector<std::string> starts;  // how the first table rows begin
    std::string title;                // the column titles line
};

class TopFrameSize : public RendererTest, public testing::WithParamInterface<SizeCase> {};

// Nothing wraps and the header stays on screen, whatever the terminal's size.
TEST_P(TopFrameSize, FitsTheTerminal) {
    const SizeCase& c = GetParam();
    std::vector<MetricSnapshot> metrics = {
        Row("package-energy-consumption-per-second", "Package_0", "total", 12.5, "microjoules-per-second", 0),
        Row("cpu-frequency", "cpu0", "avg", 2400, "MHz", 4242)};
    for (int i = 0; i < 10; ++i) metrics.push_back(Row("zz-metric-" + std::to_string(i), "", "", i, "W", 0));
    std::vector<std::string> calls;
    TerminalRenderer renderer(std::make_unique<RecordingOutput>(&calls, &c.size), OutputMode::top, &clock_);
    renderer.Render(metrics, 7);
    const std::vector<std::string> lines = Lines(calls);
    ASSERT_LT(lines.size(), static_cast<std::size_t>(c.size.rows)) << "the last screen line stays free";
    for (const std::string& line : lines) {
        EXPECT_LE(Columns(line), static_cast<std::size_t>(c.size.columns)) << line;
    }
    const std::size_t header = lines.size() - c.rows_shown;
    EXPECT_EQ(lines[header - 1 - (header == 4 ? 1 : 0)], c.title);
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
        EXPECT_EQ(lines[header + i].substr(0, c.starts[i].size()), c.starts[i]) << lines[header + i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TopFrameSize,
    testing::Values(
        // Wide: the metric column grows to show the long name whole; the long unit is cut
        // before the PID column.
        SizeCase{{120, 40}, 12,
                 {"cpu-frequency" + std::string(25, ' ') + "cpu0" + std::string(13, ' ') + "avg" +
                      std::string(16, ' ') + "     2400.00 MHz      4242",
                  "package-energy-consumption-per-second Package_0" + std::string(8, ' ') + "total" +
                      std::string(21, ' ') + "12.50 microjo\xE2\x80\xA6 -"},
                 "Metric" + std::string(31, ' ') + " Entity" + std::string(10, ' ') + " Descriptor" +
                     std::string(8, ' ') + " " + std::string(7, ' ') + "Value Unit     PID"},
        // Narrow: the PID column is left out and the others shrink; 20 rows hold all 12.
        SizeCase{{60, 20}, 12,
                 {"cpu-frequency" + std::string(13, ' ') + "cpu0" + std::string(5, ' ') + "avg" + std::string(9, ' ') +
                      "2400.00 MHz",
                  "package-energy-consumpti\xE2\x80\xA6 Package\xE2\x80\xA6 total" + std::string(9, ' ') +
                      "12.50 micr\xE2\x80\xA6"},
                 "Metric" + std::string(20, ' ') + "Entity" + std::string(3, ' ') + "Descrip\xE2\x80\xA6" +
                     std::string(6, ' ') + "Value Unit"},
        // Tiny: metric names and values only, a header without rules, two rows of which one says how many more.
        SizeCase{{20, 5}, 2, {"cpu-freq\xE2\x80\xA6" + std::string(4, ' ') + "2400.00", "\xE2\x80\xA6 11 more"},
                 "Metric" + std::string(9, ' ') + "Value"}));

class NarrowTop : public RendererTest, public testing::WithParamInterface<int> {};

// Rows of one metric told apart by entity and descriptor alone: on a narrow
// terminal the metric name is cut while both identifying columns stay whole.
TEST_P(NarrowTop, KeepsEntityAndDescriptorAndCutsTheMetricName) {
    const TerminalSize size{GetParam(), 24};
    std::vector<MetricSnapshot> metrics;
    for (const char* entity : {"Core_0", "Core_1"}) {
        for (const char* descriptor : {"CC0", "CC6"}) {
            metrics.push_back(Row("core c-state residency", entity, descriptor, 300000, "us", 0));
        }
    }
    std::vector<std::string> calls;
    TerminalRenderer renderer(std::make_unique<RecordingOutput>(&calls, &size), OutputMode::top, &clock_);
    renderer.Render(metrics, 1);
    const std::vector<std::string> lines = Lines(calls);
    ASSERT_GE(lines.size(), 4u);
    const std::vector<std::string> rows(lines.end() - 4, lines.end());
    const std::vector<std::pair<std::string, std::string>> identities = {
        {"Core_0", "CC0"}, {"Core_0", "CC6"}, {"Core_1", "CC0"}, {"Core_1", "CC6"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_LE(Columns(rows[i]), static_cast<std::size_t>(size.columns)) << rows[i];
        EXPECT_NE(rows[i].find(" " + identities[i].first + " "), std::string::npos) << rows[i];
        EXPECT_NE(rows[i].find(" " + identities[i].second + " "), std::string::npos) << rows[i];
        EXPECT_NE(rows[i].find("300000.00"), std::string::npos) << rows[i];
        EXPECT_EQ(rows[i].rfind("core c", 0), 0u) << rows[i];
    }
}

// From the width where the other columns are at their narrowest up to where
// the metric name is no longer cut.
INSTANTIATE_TEST_SUITE_P(Widths, NarrowTop, testing::Values(44, 48, 52, 56, 60));

TEST_F(RendererTest, AResizeIsFollowedAtTheNextFrame) {
    TerminalSize size{120, 40};
    std::vector<std::string> calls;
    TerminalRenderer renderer(std::make_unique<RecordingOutput>(&calls, &size), OutputMode::top, &clock_);
    const std::vector<MetricSnapshot> metrics = {Row("a-rather-long-metric-name", "Package_0", "d", 1, "W", 7)};
    renderer.Render(metrics, 1);
    const std::size_t firstFrame = calls.size();
    EXPECT_EQ(Lines(calls).back(), "a-rather-long-metric-name Package_0" + std::string(8, ' ') + "d" +
                                       std::string(18, ' ') + "        1.00 W        7");
    size = {30, 40};
    renderer.Render(metrics, 2);
    const std::vector<std::string> second = Lines({calls.begin() + static_cast<long>(firstFrame), calls.end()});
    for (const std::string& line : second) EXPECT_LE(Columns(line), 30u) << line;
    // The entity stays at its narrowest (8) beside the value's (10); the name takes the 10 left.
    EXPECT_EQ(second.back(), "a-rather-\xE2\x80\xA6 Package\xE2\x80\xA6" + std::string(7, ' ') + "1.00");
}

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

TEST_F(RendererTest, SameSetInAnyOrderGivesTheSameFrame) {
    std::vector<MetricSnapshot> set = {Row("b", "x", "", 1, "", 2), Row("a", "y", "", 2, "", 0),
                                       Row("b", "x", "", 3, "", 10), Row("a", "", "d", 4, "", 0)};
    const auto first = Frame(OutputMode::top, set);
    std::reverse(set.begin(), set.end());
    EXPECT_EQ(Frame(OutputMode::top, set), first);
    EXPECT_EQ(first[2].substr(0, 1), "a");
    EXPECT_EQ(first[4].substr(first[4].size() - 3), " 2\n") << first[4];
}

TEST_F(RendererTest, CollectorTextCannotDriveTheTerminal) {
    MetricSnapshot evil = Row("x\x1b[2Jy", "dev\r", "d\x07", 1, "u\x9b", 5);
    evil.process_name = "p\nq";
    const std::string top = Frame(OutputMode::top, {evil})[2];
    EXPECT_EQ(top.find('\x1b'), std::string::npos);
    EXPECT_NE(top.find("x\\x1B[2Jy"), std::string::npos);
    EXPECT_NE(top.find("dev\\x0D"), std::string::npos);
    EXPECT_NE(top.find("u\\x9B"), std::string::npos);
    const std::string log = Frame(OutputMode::log, {evil})[1];
    EXPECT_NE(log.find("Process: p\\x0Aq"), std::string::npos);
    EXPECT_NE(log.find("Descriptor: d\\x07 |"), std::string::npos);
    EXPECT_EQ(log.find('\n'), log.size() - 1);
}

TEST_F(RendererTest, MissingValuesShowAsSuch) {
    // The all-ones pid is the collectors' "no process" marker.
    const auto top = Frame(OutputMode::top, {Row("m", "", "", std::nan(""), "", 0xFFFFFFFFu)});
    EXPECT_NE(top[2].find("         nan" + std::string(10, ' ') + "-\n"), std::string::npos) << top[2];
    const auto log = Frame(OutputMode::log, {Row("m", "", "", -std::numeric_limits<double>::infinity(), "W",
                                                 0xFFFFFFFFu)});
    EXPECT_NE(log[1].find("PID:        - |"), std::string::npos) << log[1];
    EXPECT_NE(log[1].find("Value: -inf W"), std::string::npos) << log[1];
}

TEST(FormatValue, FixedTwoDecimals) {
    const std::vector<std::pair<double, std::string>> table = {
        {0.0, "0.00"}, {1234.5678, "1234.57"}, {-0.004, "-0.00"}, {1e20, "100000000000000000000.00"},
        {2400, "2400.00"}, {std::numeric_limits<double>::infinity(), "inf"}};
    for (const auto& [value, text] : table) {
        EXPECT_EQ(FormatValue(value), text);
    }
}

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
