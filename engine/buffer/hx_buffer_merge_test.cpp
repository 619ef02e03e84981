// The merge's order where it goes in batches: lanes whose records tie across a
// batch's bound, lanes that run dry within one, one lane and many, time stamps
// far apart and crowded together, records split between a spilled lane's views.
// The expected order is a stable sort of the written records by (time, lane).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "driver/byte_order.h"

namespace {

struct Written {
    uint16_t lane;
    uint64_t time;
    uint16_t payload;  // at least 4: the record's number comes first
};

// A record carrying its number in its payload, the rest of the payload its low byte.
std::vector<uint8_t> numbered(const Written& w, uint32_t number) {
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + w.payload, static_cast<uint8_t>(number));
    hx_driver_msg header{};
    header.tsc = w.time;
    header.cpuidx = w.lane;
    header.payloadLength = w.payload;
    std::memcpy(bytes.data(), &header, sizeof(header));
    pwr::le::putU32(bytes.data() + sizeof(header), number);
    return bytes;
}

// The record's number, checking the rest of its payload.
uint32_t numberOf(const hx_driver_msg* m) {
    const uint32_t number = pwr::le::getU32(m->payload());
    for (uint16_t i = 4; i < m->payloadLength; ++i) EXPECT_EQ(m->payload()[i], static_cast<uint8_t>(number));
    return number;
}

std::vector<uint32_t> expectedOrder(const std::vector<Written>& records) {
    std::vector<uint32_t> order(records.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (records[a].time != records[b].time) return records[a].time < records[b].time;
        return records[a].lane < records[b].lane;
    });
    return order;
}

std::vector<uint32_t> drainOneByOne(pwr::HXBuffer& buffer) {
    std::vector<uint32_t> out;
    while (const hx_driver_msg* m = buffer.get_msg()) out.push_back(numberOf(m));
    return out;
}

// All records of a call are read only after the call: they must stay valid together.
std::vector<uint32_t> drainInRuns(pwr::HXBuffer& buffer, size_t max) {
    std::vector<uint32_t> out;
    std::vector<const hx_driver_msg*> run(max);
    for (size_t n; (n = buffer.get_msgs(run.data(), max)) > 0;) {
        EXPECT_LE(n, max);
        for (size_t i = 0; i < n; ++i) out.push_back(numberOf(run[i]));
    }
    return out;
}

struct MergeCase {
    const char* name;
    unsigned long lanes;
    unsigned long window;
    std::vector<Written> (*records)();
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class HXBufferMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(HXBufferMerge, HandsOutTheRecordsByTimeThenLaneThenPlace) {
    const MergeCase& c = GetParam();
    const std::vector<Written> records = c.records();
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(c.window), c.lanes, 0);
    for (uint32_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(numbered(records[i], i).data()), records[i].lane), 0);
    }
    const std::vector<uint32_t> expected = expectedOrder(records);
    EXPECT_EQ(drainOneByOne(buffer), expected);
    for (const size_t max : {1, 7, 256}) {
        pwr::HXBuffer again(nullptr, 0, 0);
        again.linkProviders(buffer);
        EXPECT_EQ(drainInRuns(again, max), expected) << "runs of at most " << max;
        buffer.linkProviders(again);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HXBufferMerge,
    testing::Values(
        // Several batches of one lane, records split between the views of its spill store.
        MergeCase{"one_lane", 1, 4096,
                  [] {
                      std::vector<Written> r;
                      for (uint64_t i = 0; i < 5000; ++i) r.push_back({0, i / 3, static_cast<uint16_t>(4 + i % 37)});
                      return r;
                  }},
        // Thousands of records at one time stamp in every lane: every bound falls inside a tie.
        MergeCase{"one_time_stamp_in_every_lane", 3, 1 << 20,
                  [] {
                      std::vector<Written> r;
                      for (uint64_t i = 0; i < 9000; ++i) r.push_back({static_cast<uint16_t>(i % 3), 7, 4});
                      for (uint64_t i = 0; i < 300; ++i) r.push_back({static_cast<uint16_t>(i % 3), 8, 4});
                      return r;
                  }},
        // Lane 2 holds a few records among the others' many, lane 3 only a late one.
        MergeCase{"lanes_that_run_dry", 4, 1 << 20,
                  [] {
                      std::vector<Written> r;
                      for (uint64_t i = 0; i < 6000; ++i) {
                          r.push_back({static_cast<uint16_t>(i % 2), i, 4});
                          if (i >= 500 && i < 510) r.push_back({2, i, 4});
                      }
                      r.push_back({3, 6000, 4});
                      return r;
                  }},
        // More lanes than a batch holds records of each, in a scattered order of lanes,
        // with ties across lanes and spilled lanes whose records straddle views.
        MergeCase{"many_lanes", 70, 1024,
                  [] {
                      std::vector<Written> r;
                      for (uint64_t i = 0; i < 20000; ++i) {
                          r.push_back({static_cast<uint16_t>(i * 7 % 70), i / 5, static_cast<uint16_t>(4 + i % 13)});
                      }
                      return r;
                  }},
        // One far record stretches the batch's range: the rest, ties among them, crowd into one bucket.
        MergeCase{"crowded_time_stamps", 2, 1 << 20,
                  [] {
                      std::vector<Written> r;
                      for (uint64_t i = 0; i < 400; ++i) r.push_back({static_cast<uint16_t>(i % 2), i / 4, 4});
                      r.push_back({0, uint64_t{1} << 40, 4});
                      r.push_back({1, uint64_t{1} << 40, 4});
                      return r;
                  }},
        // One lane far ahead of the other, then both near the top of the range.
        MergeCase{"far_apart_lanes", 2, 1 << 20,
                  [] {
                      std::vector<Written> r;
                      for (uint64_t i = 0; i < 3000; ++i) r.push_back({0, i, 4});
                      for (uint64_t i = 0; i < 3000; ++i) r.push_back({1, (uint64_t{1} << 62) + i, 4});
                      r.push_back({0, ~uint64_t{0} - 1, 4});
                      r.push_back({1, ~uint64_t{0} - 1, 4});
                      return r;
                  }},
        // A tie between the lanes' first records in a batch that also holds disorder
        // (lane 0's later 6 is bucketed ahead of lane 1's 5), in a bucket that is not crowded.
        MergeCase{"tie_behind_disorder", 2, 1 << 20,
                  [] { return std::vector<Written>{{0, 5, 4}, {0, 6, 4}, {0, 1000, 4}, {1, 5, 4}, {1, 2000, 4}}; }},
        // A dense lane and a sparse one whose records each fall between many of the dense one's.
        MergeCase{"dense_and_sparse", 2, 1 << 20,
                  [] {
                      std::vector<Written> r;
                      for (uint64_t i = 0; i < 8000; ++i) {
                          r.push_back({0, i, 4});
                          if (i % 997 == 0) r.push_back({1, i, 4});
                      }
                      return r;
                  }}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// Lanes read in place are not checked for order: a lane's record earlier than
// the one before it comes right after that one, as soon as it is the lowest head.
TEST(HXBufferMerge, ALaneOutOfOrderIsMergedByItsHeads) {
    const std::vector<std::vector<uint64_t>> lanes = {{5, 9, 3, 4, 20}, {1, 6, 8, 10}};
    std::vector<std::unique_ptr<pwr::HXBufferProvider>> stores;
    uint32_t number = 0;
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
        auto store = std::make_unique<pwr::HXExtensibleBackingStore>(1 << 20);
        for (const uint64_t time : lanes[lane]) {
            const auto bytes = numbered({static_cast<uint16_t>(lane), time, 4}, static_cast<uint32_t>(time));
            ASSERT_EQ(store->write(bytes.data(), bytes.size()), bytes.size());
            ++number;
        }
        store->resetForRead();
        stores.push_back(std::move(store));
    }
    pwr::HXBuffer buffer(std::move(stores));
    EXPECT_EQ(drainOneByOne(buffer), (std::vector<uint32_t>{1, 5, 6, 8, 9, 3, 4, 10, 20}));
}

// Records written while a batch is half handed out join the records not read yet,
// in the lane of the record handed out last and in another one.
TEST(HXBufferMerge, WritingInTheMiddleOfABatchKeepsTheOrder) {
    std::vector<Written> records;
    for (uint64_t i = 0; i < 3000; ++i) records.push_back({static_cast<uint16_t>(i % 3), i, 4});
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(512), 3, 0);
    for (uint32_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(numbered(records[i], i).data()), records[i].lane), 0);
    }
    std::vector<uint32_t> got;
    for (int i = 0; i < 101; ++i) got.push_back(numberOf(buffer.get_msg()));
    // Record 100 (lane 1) was handed out last.
    for (const Written& late : {Written{1, 5000, 4}, Written{0, 5001, 4}}) {
        const auto number = static_cast<uint32_t>(records.size());
        records.push_back(late);
        ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(numbered(late, number).data()), late.lane), 0);
    }
    for (const uint32_t n : drainOneByOne(buffer)) got.push_back(n);
    EXPECT_EQ(got, expectedOrder(records));
}

// Two writes, one record apart, after every count of records handed out, into
// the two lanes after the one read next (every time stamp is in every lane). The
// first sends its lane back to its first record not handed out; the second finds
// the records of the batch back in their lanes, where they must keep their lane
// for the ties. Every lane still holds records to read when it is written to.
TEST(HXBufferMerge, TwoWritesAfterAnyRecordKeepTheOrder) {
    std::vector<Written> written;
    for (uint64_t i = 0; i < 120; ++i) written.push_back({static_cast<uint16_t>(i % 3), i / 3, 4});
    for (uint32_t handedOut = 0; handedOut + 2 < written.size(); ++handedOut) {
        std::vector<Written> records = written;
        pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(256), 3, 0);
        for (uint32_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(numbered(records[i], i).data()), records[i].lane), 0);
        }
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < handedOut; ++i) got.push_back(numberOf(buffer.get_msg()));
        for (const uint16_t shift : {0, 1}) {
            const Written late{static_cast<uint16_t>((handedOut + 1 + shift) % 3), 1000u + shift, 4};
            const auto number = static_cast<uint32_t>(records.size());
            records.push_back(late);
            ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(numbered(late, number).data()), late.lane), 0);
            got.push_back(numberOf(buffer.get_msg()));
        }
        for (const uint32_t n : drainOneByOne(buffer)) got.push_back(n);
        ASSERT_EQ(got, expectedOrder(records)) << "after " << handedOut << " records";
    }
}

// A late record whose place is the next one to read in the lane of the record
// handed out last is read next.
TEST(HXBufferMerge, ALateRecordAtTheReadPlaceOfTheLastLaneIsReadNext) {
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(1 << 20), 1, 0);
    for (uint32_t i = 1; i <= 10; ++i) {
        ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(numbered({0, i * 10, 4}, i * 10).data()), 0), 0);
    }
    std::vector<uint32_t> got;
    for (int i = 0; i < 5; ++i) got.push_back(numberOf(buffer.get_msg()));
    ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(numbered({0, 55, 4}, 55).data()), 0), 0);
    for (const uint32_t n : drainOneByOne(buffer)) got.push_back(n);
    EXPECT_EQ(got, (std::vector<uint32_t>{10, 20, 30, 40, 50, 55, 60, 70, 80, 90, 100}));
}

}  // namespace

namespace {

// A lane whose records were all handed out takes a new one: the record is
// handed out in its place, also once the whole buffer was read to its end.
struct ReadOutCase {
    uint32_t handedOut;
    bool drainedFirst;
    uint64_t lateTime;
};

void PrintTo(const ReadOutCase& c, std::ostream* os) {
    *os << c.handedOut << " handed out" << (c.drainedFirst ? ", drained" : "") << ", late at " << c.lateTime;
}

class HXBufferReadOutLane : public testing::TestWithParam<ReadOutCase> {};

TEST_P(HXBufferReadOutLane, TakesAWriteAndHandsItOut) {
    const ReadOutCase c = GetParam();
    std::vector<Written> records{{0, 1, 4}, {0, 2, 4}, {1, 3, 4}, {1, 4, 4}, {1, 5, 4}, {1, 6, 4}};
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(1 << 20), 2, 0);
    for (uint32_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(numbered(records[i], i).data()), records[i].lane), 0);
    }
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < c.handedOut; ++i) got.push_back(numberOf(buffer.get_msg()));
    if (c.drainedFirst) {
        for (const uint32_t n : drainOneByOne(buffer)) got.push_back(n);
    }
    const Written late{0, c.lateTime, 4};
    records.push_back(late);
    ASSERT_EQ(buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(numbered(late, 6).data()), 0), 0);
    for (const uint32_t n : drainOneByOne(buffer)) got.push_back(n);
    EXPECT_EQ(got, expectedOrder(records));
}

INSTANTIATE_TEST_SUITE_P(Cases, HXBufferReadOutLane,
                         testing::Values(ReadOutCase{3, false, 10}, ReadOutCase{3, false, 4}, ReadOutCase{4, false, 10},
                                         ReadOutCase{5, false, 6}, ReadOutCase{6, true, 10}));

}  // namespace
