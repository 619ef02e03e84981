// The compact per-core events of the concurrency accumulator read back as they
// were written: time stamps that jump by any amount either way, numbers that
// straddle a byte of their encoding, events split between read pieces and
// between a store's window and its spill file, and a store cut inside an event.
#include "cpu_c_p_state/cpu_concurrency_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "buffer/backing_store.h"
#include "testing/replay_harness.h"

namespace {

using Events = std::vector<std::pair<int32_t, uint64_t>>;

void writeAll(pwr::HXExtensibleBackingStore& store, const Events& events) {
    uint64_t previous = 0;
    for (const auto& [type, tsc] : events) {
        uint8_t bytes[concurrency_events::c_maxEventBytes];
        const size_t n = concurrency_events::encode(type, tsc, previous, bytes);
        ASSERT_EQ(store.write(bytes, n), n);
        previous = tsc;
    }
}

Events readAll(pwr::HXExtensibleBackingStore& store) {
    store.resetForRead();
    concurrency_events::Reader reader(&store);
    Events events;
    int32_t type = 0;
    uint64_t tsc = 0;
    while (reader.next(type, tsc)) {
        events.emplace_back(type, tsc);
    }
    return events;
}

TEST(ConcurrencyEventCoding, EventsReadBackAsWritten) {
    hxtest::ReplayHarness harness;
    constexpr uint64_t c_max = std::numeric_limits<uint64_t>::max();
    Events events = {{0, 0},       {1, 1},          {2, 64},    {0, 63},      {1, 191},     {0, 16575},
                     {1, 1u << 20}, {0, c_max},      {1, 0},     {2, c_max},   {0, c_max - 1}, {1, 1ull << 63},
                     {0, 5},       {3, 7},
                     // Back by 1000, 17 and 2048 ticks: negative changes of two bytes.
                     {2, 3000},    {1, 2000},       {0, 1983},  {2, 4031},    {1, 1983}};
    // Enough more events to cross the reader's pieces several times.
    for (uint64_t i = 0; i < 5000; ++i) {
        events.emplace_back(static_cast<int32_t>(i % 3), 1000 + i * 300);
    }
    // A small window: most events are read back from the spill file, some split across its edge.
    pwr::HXExtensibleBackingStore store(64);
    writeAll(store, events);
    EXPECT_TRUE(store.hasSpillFile());
    EXPECT_EQ(readAll(store), events);
}

TEST(ConcurrencyEventCoding, AStoreCutInsideAnEventEndsBeforeIt) {
    hxtest::ReplayHarness harness;
    const std::vector<std::vector<uint8_t>> cuts = {
        // The first byte of a number that says more follow.
        {0x80},
        // The long form's mark alone, and with its type byte and a number cut short.
        {3},
        {3, 0, 0x80},
    };
    for (const auto& cut : cuts) {
        pwr::HXExtensibleBackingStore store(1024);
        writeAll(store, {{1, 300}});
        ASSERT_EQ(store.write(cut.data(), cut.size()), cut.size());
        EXPECT_EQ(readAll(store), (Events{{1, 300}})) << cut.size() << " bytes";
    }
}

}  // namespace
