// Records written while a pass is under way: each joins the records the pass
// has not handed out yet, at its place in its lane, and a record whose place
// lies among those already handed out is handed out next. Every record comes
// out once, with its own payload; a buffer that gave its lanes away hands out
// nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "driver/byte_order.h"

namespace {

constexpr uint64_t c_endMark = ~uint64_t{0};

struct Rec {
    uint16_t lane;
    uint64_t time;
    uint16_t payload = 4;  // at least 4: the time's low 32 bits come first, the rest is its low byte
};

std::vector<uint8_t> bytesOf(const Rec& r) {
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + r.payload, static_cast<uint8_t>(r.time));
    hx_driver_msg header{};
    header.tsc = r.time;
    header.cpuidx = r.lane;
    header.payloadLength = r.payload;
    std::memcpy(bytes.data(), &header, sizeof(header));
    pwr::le::putU32(bytes.data() + sizeof(header), static_cast<uint32_t>(r.time));
    return bytes;
}

// The record's time stamp, checking that its payload is the one written with it.
uint64_t timeOf(const hx_driver_msg* m) {
    // Copies: the fields of a packed record may lie at any address.
    const uint64_t time = m->tsc;
    const uint16_t length = m->payloadLength;
    EXPECT_GE(length, 4);
    EXPECT_EQ(pwr::le::getU32(m->payload()), static_cast<uint32_t>(time));
    for (uint16_t i = 4; i < length; ++i) EXPECT_EQ(m->payload()[i], static_cast<uint8_t>(time)) << time;
    return time;
}

void put(pwr::HXBuffer& buffer, const Rec& r) {
    ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(bytesOf(r).data()), r.lane), 0);
}

struct PassCase {
    const char* name;
    unsigned long lanes;
    unsigned long window;
    std::vector<Rec> before;
    size_t taken;
    std::vector<Rec> during;
    // Every record handed out in the pass, the taken ones included.
    std::vector<uint64_t> expected;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class HXBufferWriteDuringPass : public testing::TestWithParam<std::tuple<PassCase, bool>> {};

// The rest of the pass is read one record at a time, or in runs of up to three.
TEST_P(HXBufferWriteDuringPass, EveryRecordComesOutOnceInItsPlace) {
    const auto& [c, inRuns] = GetParam();
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(c.window), c.lanes, 0);
    for (const Rec& r : c.before) put(buffer, r);
    std::vector<uint64_t> got;
    for (size_t i = 0; i < c.taken; ++i) {
        const hx_driver_msg* m = buffer.get_msg();
        ASSERT_NE(m, nullptr);
        got.push_back(timeOf(m));
    }
    for (const Rec& r : c.during) put(buffer, r);
    if (inRuns) {
        const hx_driver_msg* run[3];
        for (size_t n; (n = buffer.get_msgs(run, 3)) > 0;) {
            for (size_t i = 0; i < n; ++i) got.push_back(timeOf(run[i]));
        }
    } else {
        while (const hx_driver_msg* m = buffer.get_msg()) got.push_back(timeOf(m));
    }
    EXPECT_EQ(got, c.expected);
}

std::vector<Rec> oneLane(std::initializer_list<uint64_t> times, uint16_t payload = 4) {
    std::vector<Rec> records;
    for (const uint64_t t : times) records.push_back({0, t, payload});
    return records;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HXBufferWriteDuringPass,
    testing::Combine(
        testing::Values(
            // In front of the next unread record of a lane other than the one read last.
            PassCase{"in_front_of_another_lanes_next", 2, 1 << 20, {{0, 10}, {0, 11}, {1, 20}}, 1, {{1, 15}},
                     {10, 11, 15, 20}},
            PassCase{"in_front_of_another_lanes_next_longer", 2, 1 << 20, {{0, 10}, {0, 11}, {1, 20}}, 1,
                     {{1, 15, 200}},
                     {10, 11, 15, 20}},
            PassCase{"in_front_of_another_lanes_next_spilled", 2, 64,
                     {{0, 10, 9}, {0, 11, 9}, {1, 20, 9}, {1, 21, 9}, {1, 22, 9}, {1, 23, 9}}, 1, {{1, 15, 40}},
                     {10, 11, 15, 20, 21, 22, 23}},
            // In front of the next unread record of the lane read last.
            PassCase{"in_front_of_the_same_lanes_next", 2, 1 << 20, {{0, 10}, {0, 30}, {1, 20}}, 1, {{0, 15, 100}},
                     {10, 15, 20, 30}},
            // Among records already handed out: handed out next, once.
            PassCase{"among_handed_out", 1, 1 << 20, oneLane({10, 20, 30, 40, 50, 60}), 5, {{0, 25}},
                     {10, 20, 30, 40, 50, 25, 60}},
            PassCase{"among_handed_out_longer", 1, 1 << 20, oneLane({10, 20, 30, 40, 50, 60}), 5, {{0, 25, 300}},
                     {10, 20, 30, 40, 50, 25, 60}},
            PassCase{"two_among_handed_out", 1, 1 << 20, oneLane({10, 20, 30, 40, 50, 60}), 5, {{0, 25}, {0, 15, 50}},
                     {10, 20, 30, 40, 50, 15, 25, 60}},
            PassCase{"among_handed_out_then_unread", 1, 1 << 20, oneLane({10, 20, 30, 40, 50, 60}), 3,
                     {{0, 25}, {0, 55, 30}, {0, 5}},
                     {10, 20, 30, 5, 25, 40, 50, 55, 60}},
            PassCase{"among_handed_out_of_another_lane", 2, 1 << 20,
                     {{0, 10}, {1, 11}, {0, 20}, {1, 21}, {0, 30}, {1, 31}}, 4, {{0, 12, 20}},
                     {10, 11, 20, 21, 12, 30, 31}},
            PassCase{"among_handed_out_spilled", 1, 64, oneLane({10, 20, 30, 40, 50, 60, 70, 80}, 9), 6,
                     {{0, 35, 40}, {0, 75, 9}},
                     {10, 20, 30, 40, 50, 60, 35, 70, 75, 80}},
            // In a lane that has no unread record left, before and after all its records.
            PassCase{"lane_read_out", 2, 1 << 20, {{0, 10}, {1, 20}, {1, 30}}, 2, {{0, 5}, {0, 25}},
                     {10, 20, 5, 25, 30}},
            // For a CPU without a lane: the buffer grows and the record comes out in this pass.
            PassCase{"new_lane", 2, 1 << 20, {{0, 10}, {0, 20}, {1, 12}}, 1, {{3, 15}}, {10, 12, 15, 20}},
            PassCase{"new_lane_spilled", 2, 64, {{0, 10, 9}, {0, 20, 9}, {0, 30, 9}, {1, 12, 9}, {1, 25, 9}}, 2,
                     {{5, 15, 30}, {4, 26}},
                     {10, 12, 15, 20, 25, 26, 30}},
            // Into a lane that ends with an end mark: in front of the mark.
            PassCase{"lane_with_end_mark", 1, 1 << 20, oneLane({10, 20, c_endMark}), 1, {{0, 30}}, {10, 20, 30}},
            PassCase{"lanes_with_end_mark", 2, 1 << 20, {{0, 10}, {0, 20}, {0, c_endMark}, {1, 15}}, 3, {{0, 30}},
                     {10, 15, 20, 30}}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<PassCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_runs" : "_single");
    });

// A buffer whose lanes another buffer took over, part way through its pass,
// hands out nothing more and takes no record; the other reads them all.
TEST(HXBufferLink, TheBufferThatGaveItsLanesAwayHandsOutNothing) {
    auto a = std::make_unique<pwr::HXBuffer>(std::make_unique<pwr::HXExtensibleBackingStore>(1 << 20), 1, 0);
    for (const uint64_t t : {1, 2, 3, 4, 5}) put(*a, {0, t});
    const hx_driver_msg* first = a->get_msg();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(timeOf(first), 1u);
    {
        pwr::HXBuffer b(std::make_unique<pwr::HXExtensibleBackingStore>(1 << 20), 1, 0);
        put(b, {0, 6});
        b.linkProviders(*a);
        EXPECT_EQ(a->storeCount(), 0u);
        EXPECT_EQ(a->get_msg(), nullptr);
        const hx_driver_msg* run[4];
        EXPECT_EQ(a->get_msgs(run, 4), 0u);
        std::vector<uint64_t> got;
        while (const hx_driver_msg* m = b.get_msg()) got.push_back(timeOf(m));
        EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    }
    EXPECT_EQ(a->get_msg(), nullptr);
    EXPECT_EQ(a->put_msg(reinterpret_cast<const hx_driver_msg*>(bytesOf({0, 7}).data()), 0), -1);
}

}  // namespace
