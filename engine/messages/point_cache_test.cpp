#include "messages/point_cache.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pwr {
namespace {

// Stand-ins for entity and descriptor addresses; the cache only compares them.
const void* address(std::uintptr_t n) { return reinterpret_cast<const void*>(n * 64); }

// With two slots the cache is a single set of two ways, so every combination
// competes for the same room.
TEST(PointCache, ASetKeepsItsTwoNewestCombinations) {
    PointCache<int, 2> cache;
    EXPECT_EQ(cache.find(address(1), nullptr, 0), nullptr);

    cache.store(address(1), nullptr, 0, 10);
    cache.store(address(2), nullptr, 0, 20);
    ASSERT_NE(cache.find(address(1), nullptr, 0), nullptr);
    ASSERT_NE(cache.find(address(2), nullptr, 0), nullptr);
    EXPECT_EQ(*cache.find(address(1), nullptr, 0), 10);
    EXPECT_EQ(*cache.find(address(2), nullptr, 0), 20);

    // A third pushes out the older of the two.
    cache.store(address(1), address(3), 0, 13);
    EXPECT_EQ(cache.find(address(1), nullptr, 0), nullptr);
    ASSERT_NE(cache.find(address(2), nullptr, 0), nullptr);
    EXPECT_EQ(*cache.find(address(2), nullptr, 0), 20);
    ASSERT_NE(cache.find(address(1), address(3), 0), nullptr);
    EXPECT_EQ(*cache.find(address(1), address(3), 0), 13);

    // The id is part of the combination.
    EXPECT_EQ(cache.find(address(1), address(3), 7), nullptr);
    cache.store(address(1), address(3), 7, 137);
    EXPECT_EQ(*cache.find(address(1), address(3), 7), 137);
    EXPECT_EQ(*cache.find(address(1), address(3), 0), 13);
    EXPECT_EQ(cache.find(address(2), nullptr, 0), nullptr);
}

}  // namespace
}  // namespace pwr
