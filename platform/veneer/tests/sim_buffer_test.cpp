// A CPU's sample buffer over running spans: the exact number of samples kept
// and dropped, worked out by hand, with the buffer filling inside a span, at
// a span's end and across pauses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim_buffer.h"

namespace {

constexpr uint64_t c_ms = 1000000;  // ns

struct BufferCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    size_t capacity;
    uint64_t kept;
    uint64_t dropped;
    uint64_t lastKept;  // time of the last sample kept
};

class SimBufferTest : public testing::TestWithParam<BufferCase> {};

TEST_P(SimBufferTest, KeepsWhatFitsAndCountsTheRest) {
    const BufferCase& c = GetParam();
    const kapsim::BufferFill fill = kapsim::fillBuffer(c.spans, c_ms, c.capacity);
    EXPECT_EQ(fill.kept.size(), c.kept);
    EXPECT_EQ(fill.dropped, c.dropped);
    ASSERT_FALSE(fill.kept.empty());
    EXPECT_EQ(fill.kept.back(), c.lastKept);
    for (size_t i = 1; i < fill.kept.size(); ++i) ASSERT_LT(fill.kept[i - 1], fill.kept[i]);
}

// One sample per millisecond from each span's start while before its end:
// a span of 1,000 ms has samples at 0 .. 999 ms (1,000), one a nanosecond
// longer also the one at 1,000 ms (1,001).
INSTANTIATE_TEST_SUITE_P(
    Spans, SimBufferTest,
    testing::Values(
        BufferCase{"RoomForAll", {{0, 10 * c_ms}}, 200000, 10, 0, 9 * c_ms},
        BufferCase{"OneSecondIntoFiveHundred", {{0, 1000 * c_ms}}, 500, 500, 500, 499 * c_ms},
        BufferCase{"ANanosecondMoreIsOneSampleMore", {{0, 1000 * c_ms + 1}}, 500, 500, 501, 499 * c_ms},
        BufferCase{"StartedLater", {{7 * c_ms + 3, 1007 * c_ms + 3}}, 500, 500, 500, 506 * c_ms + 3},
        // 301 + 200 + 201 samples: the first span's 301 and 199 of the
        // second fill the buffer at 998 ms.
        BufferCase{"PausedTwice",
                   {{0, 300 * c_ms + c_ms / 2}, {800 * c_ms, 1000 * c_ms}, {1500 * c_ms, 1700 * c_ms + 1}},
                   500,
                   500,
                   1 + 201,
                   998 * c_ms},
        // 250 + 250 fill it exactly at the second span's end; the third
        // span's one sample is dropped.
        BufferCase{"FullAtASpansEnd",
                   {{0, 250 * c_ms}, {400 * c_ms, 650 * c_ms}, {700 * c_ms, 701 * c_ms}},
                   500,
                   500,
                   1,
                   649 * c_ms},
        BufferCase{"EmptySpansTakeNothing",
                   {{5 * c_ms, 5 * c_ms}, {10 * c_ms, 13 * c_ms}, {20 * c_ms, 20 * c_ms}},
                   2,
                   2,
                   1,
                   11 * c_ms},
        BufferCase{"BufferOfOne", {{0, 3 * c_ms}, {10 * c_ms, 12 * c_ms}}, 1, 1, 2 + 2, 0}),
    [](const testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

}  // namespace
