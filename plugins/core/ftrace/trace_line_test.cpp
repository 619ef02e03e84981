/*
 * Checks the line parser against a table of accepted and refused lines, and the payload encoder
 * against exact bytes. Each table row becomes a test of its own, named by the row's first field.
 */
#include "ftrace/trace_line.h"

#include <gtest/gtest.h>

namespace {

// In rows with parsed false the fields after it are fillers that are not compared. The name must
// be unique and made of characters GoogleTest accepts in test names.
struct LineCase {
    const char* name;
    const char* line;
    bool parsed;
    uint16_t cpu;
    uint64_t timestamp;
    const char* event;
    const char* arguments;
};

class TraceLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(TraceLines, YieldCpuTimestampEventAndArguments) {
    const LineCase c = GetParam();
    pwr::TraceLine line;
    // ASSERT ends the test on a mismatch, so the fields of a line that was wrongly refused are not
    // compared.
    ASSERT_EQ(pwr::parseTraceLine(c.line, line), c.parsed) << c.line;
    if (!c.parsed) return;
    EXPECT_EQ(line.cpu, c.cpu);
    EXPECT_EQ(line.timestamp, c.timestamp);
    EXPECT_EQ(line.event, c.event);
    EXPECT_EQ(line.arguments, c.arguments);
}

// The refused rows each break one step. "[65536]" is one above the 16-bit CPU limit, and
// 18446744073709551616 is one above the 64-bit timestamp limit. "FourWords" ends right after the
// timestamp, leaving no event. In "TgidColumn" the blanks split the bracketed id into "(" and
// "1)", neither of which looks like a CPU word.
INSTANTIATE_TEST_SUITE_P(
    Kernel, TraceLines,
    ::testing::Values(
        LineCase{"Default", "<idle>-0 [002] d..2 123456789: sched_switch: prev_comm=a next_comm=b", true, 2, 123456789,
                 "sched_switch", "prev_comm=a next_comm=b"},
        LineCase{"RunsOfBlanks", "  kworker/0:1-42   [000]  ....   77:  sched_wakeup:   comm=x  pid=3 ", true, 0, 77,
                 "sched_wakeup", "comm=x pid=3"},
        LineCase{"TaskWithBlanks", "Binder thread #1-812 [003] .... 99: sched_switch: x=1", true, 3, 99, "sched_switch",
                 "x=1"},
        LineCase{"NoFlagsColumn", "bash-1 [001] 5: irq_handler_entry: irq=9", true, 1, 5, "irq_handler_entry",
                 "irq=9"},
        LineCase{"TgidColumn", "bash-1 (    1) [001] d.h1 6: irq_handler_exit: irq=9 ret=handled", true, 1, 6,
                 "irq_handler_exit", "irq=9 ret=handled"},
        LineCase{"NoArguments", "a-1 [000] .... 8: cpu_idle:", true, 0, 8, "cpu_idle", ""},
        LineCase{"LostEvents", "CPU:2 [LOST 3 EVENTS]", false, 0, 0, "", ""},
        LineCase{"FourWords", "<idle>-0 [002] d..2 123456789:", false, 0, 0, "", ""},
        LineCase{"NoCpu", "<idle>-0 d..2 123456789: sched_switch: a", false, 0, 0, "", ""},
        LineCase{"CpuTooLarge", "<idle>-0 [65536] d..2 1: sched_switch: a", false, 0, 0, "", ""},
        LineCase{"TimestampNotNumeric", "<idle>-0 [002] d..2 12x: sched_switch: a", false, 0, 0, "", ""},
        LineCase{"TimestampTooLarge", "<idle>-0 [002] d..2 18446744073709551616: sched_switch: a", false, 0, 0, "", ""},
        LineCase{"EventWithoutColon", "<idle>-0 [002] d..2 1: sched_switch a", false, 0, 0, "", ""},
        LineCase{"Empty", "", false, 0, 0, "", ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(TracePayload, HoldsOnePairWithTerminatingNuls) {
    pwr::TraceLine line;
    line.event = "ev";
    line.arguments = "";
    const std::string payload = pwr::encodeTracePayload(line);
    // The explicit length 10 keeps the embedded NULs, at the first of which a plain conversion
    // would stop. The literal is cut before "ev" because a hex escape would otherwise take the "e"
    // as another digit.
    EXPECT_EQ(payload, std::string("\x01\x00\x03\x00" "ev\x00" "\x01\x00\x00", 10));
}

}  // namespace
