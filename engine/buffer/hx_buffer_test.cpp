#include "buffer/hx_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "buffer/backing_store.h"
#include "driver/byte_order.h"

namespace {

// An in-memory record: header with the payload directly behind it.
std::vector<uint8_t> record(uint64_t tsc, uint16_t cpu, uint8_t tag, uint16_t payloadLength = 2) {
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + payloadLength, tag);
    hx_driver_msg header{};
    header.tsc = tsc;
    header.cpuidx = cpu;
    header.pluginId = 7;
    header.metricId = 8;
    header.msgId = tag;
    header.payloadLength = payloadLength;
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

const hx_driver_msg* msg(const std::vector<uint8_t>& bytes) { return reinterpret_cast<const hx_driver_msg*>(bytes.data()); }

pwr::HXBuffer makeBuffer(unsigned long lanes, unsigned long window = 1 << 20) {
    return pwr::HXBuffer(std::make_unique<pwr::HXExtensibleBackingStore>(window), lanes, 0);
}

// Every record as (tsc, tag, cpu), checking each payload is its tag repeated.
std::vector<std::tuple<uint64_t, uint8_t, uint16_t>> drain(pwr::HXBuffer& buffer) {
    std::vector<std::tuple<uint64_t, uint8_t, uint16_t>> out;
    while (const hx_driver_msg* m = buffer.get_msg()) {
        for (uint16_t i = 0; i < m->payloadLength; ++i) EXPECT_EQ(m->payload()[i], m->msgId);
        // Copies: the fields of a packed record may lie at any address.
        const uint64_t tsc = m->tsc;
        const uint16_t cpu = m->cpuidx;
        out.emplace_back(tsc, m->msgId, cpu);
    }
    return out;
}

// The same as drain, taking the records `max` at a most per call.
std::vector<std::tuple<uint64_t, uint8_t, uint16_t>> drainRuns(pwr::HXBuffer& buffer, size_t max) {
    std::vector<std::tuple<uint64_t, uint8_t, uint16_t>> out;
    std::vector<const hx_driver_msg*> run(max);
    for (size_t n; (n = buffer.get_msgs(run.data(), max)) > 0;) {
        EXPECT_LE(n, max);
        for (size_t i = 0; i < n; ++i) {
            const hx_driver_msg* m = run[i];
            for (uint16_t b = 0; b < m->payloadLength; ++b) EXPECT_EQ(m->payload()[b], m->msgId);
            const uint64_t tsc = m->tsc;
            const uint16_t cpu = m->cpuidx;
            out.emplace_back(tsc, m->msgId, cpu);
        }
    }
    return out;
}

std::vector<uint64_t> indexEntries(pwr::HXBuffer& buffer, size_t lane) {
    pwr::HXBufferProvider& index = *buffer.indexStore(lane);
    index.resetForRead();
    std::vector<uint64_t> values;
    uint8_t entry[16];
    while (index.read(entry, 16) == 16) {
        values.push_back(pwr::le::getU64(entry));
        values.push_back(pwr::le::getU64(entry + 8));
    }
    return values;
}

TEST(HXBuffer, OutOfOrderRecordsComeOutSortedWithAMatchingIndex) {
    pwr::HXBuffer buffer = makeBuffer(1);
    const auto r30 = record(30, 0, 3, 4), r10 = record(10, 0, 1, 6), r20 = record(20, 0, 2, 0);
    for (const auto* r : {&r30, &r10, &r20}) ASSERT_EQ(buffer.put_msg(msg(*r), 0), 0);
    EXPECT_EQ(indexEntries(buffer, 0), (std::vector<uint64_t>{10, 0, 20, 21, 30, 36}));
    using R = std::tuple<uint64_t, uint8_t, uint16_t>;
    EXPECT_EQ(drain(buffer), (std::vector<R>{R{10, 1, 0}, R{20, 2, 0}, R{30, 3, 0}}));
}

TEST(HXBuffer, EqualTimeStampsKeepTheirDocumentedOrder) {
    pwr::HXBuffer buffer = makeBuffer(1);
    // Older than the newest (50) but equal to 20: goes in front of the 20s already there.
    // Equal to the newest: appended behind it.
    for (auto r : {record(20, 0, 1), record(20, 0, 2), record(50, 0, 3), record(20, 0, 4), record(50, 0, 5)}) {
        ASSERT_EQ(buffer.put_msg(msg(r), 0), 0);
    }
    std::vector<uint8_t> tags;
    for (const auto& r : drain(buffer)) tags.push_back(std::get<1>(r));
    EXPECT_EQ(tags, (std::vector<uint8_t>{4, 1, 2, 3, 5}));
}

TEST(HXBuffer, MergesLanesLowerLaneFirstOnTiesAndSkipsAllOnes) {
    pwr::HXBuffer buffer = makeBuffer(2);
    ASSERT_EQ(buffer.put_msg(msg(record(5, 1, 1)), 1), 0);
    ASSERT_EQ(buffer.put_msg(msg(record(5, 0, 2)), 0), 0);
    ASSERT_EQ(buffer.put_msg(msg(record(~0ull, 0, 3)), 0), 0);
    ASSERT_EQ(buffer.put_msg(msg(record(7, 1, 4)), 1), 0);
    using R = std::tuple<uint64_t, uint8_t, uint16_t>;
    EXPECT_EQ(drain(buffer), (std::vector<R>{R{5, 2, 0}, R{5, 1, 1}, R{7, 4, 1}}));
    EXPECT_EQ(buffer.get_msg(), nullptr);
}

TEST(HXBuffer, LaneChoiceAndGrowth) {
    pwr::HXBuffer one = makeBuffer(1);
    ASSERT_EQ(one.put_msg(msg(record(1, 9, 1)), 9), 0);
    EXPECT_EQ(one.storeCount(), 1u);

    pwr::HXBuffer four = makeBuffer(4);
    ASSERT_EQ(four.put_msg(msg(record(1, 6, 1)), 6), 0);
    EXPECT_EQ(four.storeCount(), 7u);
    // A CPU number far beyond any machine is refused instead of opening thousands of files.
    EXPECT_EQ(four.put_msg(msg(record(1, 60000, 1)), 60000), -1);
    EXPECT_EQ(four.storeCount(), 7u);
}

TEST(HXBuffer, EmptyAndLanelessBuffers) {
    pwr::HXBuffer empty = makeBuffer(3);
    EXPECT_EQ(empty.get_msg(), nullptr);
    pwr::HXBuffer laneless(nullptr, 3, 0);
    EXPECT_EQ(laneless.get_msg(), nullptr);
    EXPECT_EQ(laneless.put_msg(msg(record(1, 0, 1)), 0), -1);
    EXPECT_EQ(empty.put_msg(nullptr, 0), -1);
}

TEST(HXBuffer, LinkedProvidersAreReadFromTheStartAndOutliveTheirSource) {
    pwr::HXBuffer target = makeBuffer(2);
    ASSERT_EQ(target.put_msg(msg(record(4, 1, 4)), 1), 0);
    {
        pwr::HXBuffer source = makeBuffer(3);
        ASSERT_EQ(source.put_msg(msg(record(3, 2, 3)), 2), 0);
        ASSERT_EQ(source.put_msg(msg(record(1, 0, 1)), 0), 0);
        target.linkProviders(source);
    }
    EXPECT_EQ(target.storeCount(), 5u);
    std::vector<uint64_t> times;
    for (const auto& r : drain(target)) times.push_back(std::get<0>(r));
    EXPECT_EQ(times, (std::vector<uint64_t>{1, 3, 4}));

    target.clearProviders();
    EXPECT_EQ(target.storeCount(), 2u);
    ASSERT_EQ(target.put_msg(msg(record(9, 0, 9)), 0), 0);
    pwr::HXBuffer reader = makeBuffer(1);
    reader.linkProviders(target);
    EXPECT_EQ(drain(reader).size(), 1u);
}

TEST(HXBuffer, SpilledLaneWithScatteredLateRecordsReadsBackSorted) {
    pwr::HXBuffer buffer = makeBuffer(1);
    std::vector<std::pair<uint64_t, uint8_t>> expected;
    // About 1.3 MiB of records, every 500th arriving late.
    for (uint64_t i = 1; i <= 20000; ++i) {
        const uint64_t tsc = i % 500 == 0 ? i * 10 - 4995 : i * 10;
        const auto tag = static_cast<uint8_t>(i % 251);
        ASSERT_EQ(buffer.put_msg(msg(record(tsc, 0, tag, 50)), 0), 0);
        expected.emplace_back(tsc, tag);
    }
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::pair<uint64_t, uint8_t>> got;
    for (const auto& r : drain(buffer)) got.emplace_back(std::get<0>(r), std::get<1>(r));
    EXPECT_EQ(got, expected);
    EXPECT_GT(buffer.store(0)->size(), 1u << 20);
}

// Five lanes (not a power of two) with time stamps shared between lanes: time
// first, then the lower lane, then the order within a lane.
TEST(HXBuffer, ManyLanesMergeByTimeThenLane) {
    pwr::HXBuffer buffer = makeBuffer(5);
    std::vector<std::tuple<uint64_t, uint16_t, uint8_t>> expected;
    uint8_t tag = 0;
    for (uint64_t step = 1; step <= 40; ++step) {
        for (uint16_t lane = 0; lane < 5; ++lane) {
            if ((step + lane) % 3 == 0) continue;
            const uint64_t tsc = (step / 2) * 10;  // two steps share each time stamp
            ASSERT_EQ(buffer.put_msg(msg(record(tsc, lane, ++tag, lane)), lane), 0);
            expected.emplace_back(tsc, lane, tag);
        }
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
    });
    std::vector<std::tuple<uint64_t, uint16_t, uint8_t>> got;
    for (const auto& r : drain(buffer)) got.emplace_back(std::get<0>(r), std::get<2>(r), std::get<1>(r));
    EXPECT_EQ(got, expected);
    got.clear();
    pwr::HXBuffer again(nullptr, 0, 0);
    again.linkProviders(buffer);
    for (const auto& r : drainRuns(again, 4)) got.emplace_back(std::get<0>(r), std::get<2>(r), std::get<1>(r));
    EXPECT_EQ(got, expected) << "taken in runs";
}

// Runs of one lane's records end at the other lanes' heads and where a record
// lies split between two windows of a spilled lane; the order stays get_msg's.
TEST(HXBuffer, RunsOfSpilledLanesComeInTheOrderOfSingleRecords) {
    pwr::HXBuffer buffer = makeBuffer(3, 4096);
    uint8_t tag = 0;
    for (uint64_t i = 0; i < 3000; ++i) {
        const auto lane = static_cast<uint16_t>(i % 7 < 4 ? 0 : i % 7 < 6 ? 1 : 2);
        ASSERT_EQ(buffer.put_msg(msg(record(100 + i / 3, lane, ++tag, static_cast<uint16_t>(i % 37))), lane), 0);
    }
    const auto single = drain(buffer);
    ASSERT_EQ(single.size(), 3000u);
    pwr::HXBuffer again(nullptr, 0, 0);
    again.linkProviders(buffer);
    EXPECT_EQ(drainRuns(again, 256), single);
}

// Time stamps that lie far apart, up to the top of their range, keep the order
// (time, then lane) wherever they are in the merge: from its start, after a jump
// the merge goes on with, and at the largest distance from the lowest head that
// the shorter keys hold and one beyond it. Records are (lane, time stamp) in the
// order written; the expected order lists their written positions.
struct FarApartCase {
    const char* name;
    std::vector<std::pair<uint16_t, uint64_t>> records;
    std::vector<size_t> expected;
};

class HXBufferFarApart : public testing::TestWithParam<FarApartCase> {};

TEST_P(HXBufferFarApart, MergeByTimeThenLane) {
    const FarApartCase& c = GetParam();
    pwr::HXBuffer buffer = makeBuffer(2);
    for (size_t i = 0; i < c.records.size(); ++i) {
        const auto [lane, tsc] = c.records[i];
        ASSERT_EQ(buffer.put_msg(msg(record(tsc, lane, static_cast<uint8_t>(i))), lane), 0);
    }
    std::vector<size_t> order;
    for (const auto& r : drain(buffer)) order.push_back(std::get<1>(r));
    EXPECT_EQ(order, c.expected);
    for (size_t max : {1, 2, 3, 64}) {
        pwr::HXBuffer again(nullptr, 0, 0);
        again.linkProviders(buffer);
        order.clear();
        for (const auto& r : drainRuns(again, max)) order.push_back(std::get<1>(r));
        EXPECT_EQ(order, c.expected) << "runs of at most " << max;
        buffer.linkProviders(again);
    }
}

constexpr uint64_t c_top = ~0ull - 1;
constexpr uint64_t c_half = 1ull << 63;

INSTANTIATE_TEST_SUITE_P(
    Cases, HXBufferFarApart,
    testing::Values(
        FarApartCase{"from_the_start", {{0, 1}, {0, 10}, {0, c_top}, {1, c_half + 4}, {1, c_top}}, {0, 1, 3, 2, 4}},
        FarApartCase{"after_a_jump",
                     {{0, 10}, {0, 20}, {0, c_half + 10}, {1, 15}, {1, c_half + 10}, {1, c_half + 11}},
                     {0, 3, 1, 2, 4, 5}},
        FarApartCase{"at_the_edge_of_the_short_keys", {{0, 0}, {0, c_half - 2}, {1, 0}, {1, c_half - 1}}, {0, 2, 1, 3}}),
    [](const testing::TestParamInfo<FarApartCase>& info) { return std::string(info.param.name); });

// The index is made at the first late record from the records stored before it:
// here over a spilled store of more than a megabyte of records of varied sizes,
// while the lane is being read.
TEST(HXBuffer, FirstLateRecordIndexesASpilledLaneWhileItIsRead) {
    pwr::HXBuffer buffer = makeBuffer(1, 1 << 16);
    std::vector<std::pair<uint64_t, uint8_t>> expected;
    std::vector<uint64_t> sizes;
    for (uint64_t i = 1; i <= 40000; ++i) {
        const auto tag = static_cast<uint8_t>(i % 251);
        const auto length = static_cast<uint16_t>(i % 41);
        ASSERT_EQ(buffer.put_msg(msg(record(i * 10, 0, tag, length)), 0), 0);
        expected.emplace_back(i * 10, tag);
        sizes.push_back(sizeof(hx_driver_msg) + length);
    }
    const hx_driver_msg* first = buffer.get_msg();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->msgId, 1);
    expected.erase(expected.begin());
    for (const uint64_t late : {399995u, 399985u, 399975u}) {
        ASSERT_EQ(buffer.put_msg(msg(record(late, 0, 252, 3)), 0), 0);
        expected.emplace_back(late, 252);
    }
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::pair<uint64_t, uint8_t>> got;
    for (const auto& r : drain(buffer)) got.emplace_back(std::get<0>(r), std::get<1>(r));
    EXPECT_EQ(got, expected);

    // One entry per record, in time order, each offset behind the previous record.
    const std::vector<uint64_t> index = indexEntries(buffer, 0);
    ASSERT_EQ(index.size(), 2 * 40003u);
    EXPECT_EQ(index[0], 10u);
    EXPECT_EQ(index[1], 0u);
    EXPECT_EQ(index[2], 20u);
    EXPECT_EQ(index[3], sizes[0]);
    for (size_t e = 2; e < index.size(); e += 2) ASSERT_LE(index[e - 2], index[e]) << e;
    EXPECT_GT(buffer.store(0)->size(), 1u << 20);
}

// A record written to a lane while it is being read joins the records not read yet,
// also when the lane's store spills and records straddle its window.
TEST(HXBuffer, WritingWhileReadingKeepsTheUnreadRecords) {
    pwr::HXBuffer buffer = makeBuffer(1, 64);
    for (uint64_t tsc = 1; tsc <= 6; ++tsc) ASSERT_EQ(buffer.put_msg(msg(record(tsc, 0, static_cast<uint8_t>(tsc), 9)), 0), 0);
    const hx_driver_msg* first = buffer.get_msg();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->msgId, 1);
    ASSERT_EQ(buffer.put_msg(msg(record(7, 0, 7, 9)), 0), 0);
    std::vector<uint8_t> tags;
    for (const auto& r : drain(buffer)) tags.push_back(std::get<1>(r));
    EXPECT_EQ(tags, (std::vector<uint8_t>{2, 3, 4, 5, 6, 7}));
}

// Records are handed out where they lie in their store's memory: a write to a lane
// whose next record still lies there (the window moves under it) keeps that record.
TEST(HXBuffer, WritingToALaneWhoseNextRecordLiesInItsWindowKeepsThatRecord) {
    pwr::HXBuffer buffer = makeBuffer(2, 64);
    for (uint8_t tsc = 1; tsc <= 8; ++tsc) {
        const uint16_t lane = tsc % 2 == 0 ? 1 : 0;
        ASSERT_EQ(buffer.put_msg(msg(record(tsc, lane, tsc, 9)), lane), 0);
    }
    const hx_driver_msg* first = buffer.get_msg();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->msgId, 1);
    ASSERT_EQ(buffer.put_msg(msg(record(9, 1, 9, 9)), 1), 0);
    using R = std::tuple<uint64_t, uint8_t, uint16_t>;
    EXPECT_EQ(drain(buffer), (std::vector<R>{R{2, 2, 1}, R{3, 3, 0}, R{4, 4, 1}, R{5, 5, 0}, R{6, 6, 1}, R{7, 7, 0},
                                             R{8, 8, 1}, R{9, 9, 1}}));
}

}  // namespace

namespace {

// Late records at any distance behind a lane's end: among the index entries
// kept in memory, at their edge, and further back in the index store, up to
// before every record; in a lane that fits its window and in a spilled one. The
// records come out in time order and the index holds one entry per record, in
// time order, each at its record's offset.
struct DistanceCase {
    unsigned long window;
    std::vector<size_t> behind;  // records already in the lane behind each late one
};

void PrintTo(const DistanceCase& c, std::ostream* os) {
    *os << "window " << c.window << ", behind";
    for (const size_t b : c.behind) *os << ' ' << b;
}

class HXBufferLateDistance : public testing::TestWithParam<DistanceCase> {};

TEST_P(HXBufferLateDistance, RecordsComeOutInOrderWithAMatchingIndex) {
    const DistanceCase& c = GetParam();
    pwr::HXBuffer buffer = makeBuffer(1, c.window);
    std::vector<std::pair<uint64_t, uint16_t>> written;  // time stamp, payload length
    uint64_t next = 10;
    auto put = [&](uint64_t tsc, uint16_t length) {
        ASSERT_EQ(buffer.put_msg(msg(record(tsc, 0, static_cast<uint8_t>(tsc % 251), length)), 0), 0);
        written.emplace_back(tsc, length);
    };
    for (int i = 0; i < 5000; ++i, next += 10) put(next, static_cast<uint16_t>(i % 23));
    for (const size_t behind : c.behind) {
        // The time stamps written so far are distinct: the late one goes just in
        // front of the `behind`-th newest.
        std::vector<uint64_t> times;
        for (const auto& w : written) times.push_back(w.first);
        std::sort(times.begin(), times.end());
        const uint64_t late = behind >= times.size() ? 1 : times[times.size() - behind] - 1;
        put(late, 7);
        put(next, 3);
        next += 10;
    }
    std::vector<std::pair<uint64_t, uint16_t>> expected = written;
    std::sort(expected.begin(), expected.end());
    std::vector<uint64_t> got;
    for (const auto& r : drain(buffer)) got.push_back(std::get<0>(r));
    std::vector<uint64_t> times;
    for (const auto& e : expected) times.push_back(e.first);
    EXPECT_EQ(got, times);

    const std::vector<uint64_t> index = indexEntries(buffer, 0);
    ASSERT_EQ(index.size(), 2 * expected.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(index[2 * i], expected[i].first) << i;
        ASSERT_EQ(index[2 * i + 1], offset) << i;
        offset += sizeof(hx_driver_msg) + expected[i].second;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HXBufferLateDistance,
                         testing::Values(DistanceCase{1 << 20, {1, 1023, 1024, 1025, 2047, 2048, 2049}},
                                         DistanceCase{1 << 20, {3000, 1, 4999, 2}},
                                         DistanceCase{1 << 20, {6000, 5000, 100}},
                                         DistanceCase{4096, {1, 1500, 3000, 1, 6000, 7}},
                                         DistanceCase{4096, {2100, 2100, 2100, 9000}}));

}  // namespace
