#include "buffer/store_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using pwr::StoreWindow;

TEST(StoreWindow, GrowingKeepsTheBytesHeld) {
    StoreWindow window;
    window.resize(3, 3);
    std::iota(window.data(), window.data() + 3, 'a');
    window.resize(200 << 10, 256 << 10);
    EXPECT_EQ(window.capacity(), size_t{256} << 10);
    EXPECT_EQ(std::string(window.data(), 3), "abc");
    window.data()[(200 << 10) - 1] = 'z';
    window.resize(256 << 10, 256 << 10);
    EXPECT_EQ(window.size(), size_t{256} << 10);
    EXPECT_EQ(std::string(window.data(), 3), "abc");
    EXPECT_EQ(window.data()[(200 << 10) - 1], 'z') << "growth within the memory held moves nothing";
}

// A window in huge pages starts at one and takes whole ones, keeping its bytes as it grows.
TEST(StoreWindow, AHugePagedWindowTakesWholeAlignedHugePages) {
    StoreWindow window(StoreWindow::Pages::Huge);
    window.resize(10, 10);
    std::iota(window.data(), window.data() + 10, '0');
    EXPECT_EQ(window.capacity(), StoreWindow::c_hugePage);
    window.resize(StoreWindow::c_hugePage + 1, StoreWindow::c_hugePage + 1);
    EXPECT_EQ(window.capacity(), 2 * StoreWindow::c_hugePage);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(window.data()) % StoreWindow::c_hugePage, 0u);
    EXPECT_EQ(std::string(window.data(), 10), "0123456789");
}

// A released large window serves the next one of its size; the pool never holds more than its bound.
TEST(StoreWindow, ReleasedWindowsAreReusedWithinABound) {
    constexpr size_t c_capacity = (1 << 20) + 4096;  // a size no other test uses
    // Windows of this size an earlier run left in the pool are held until the
    // end, so the pool starts without them.
    std::vector<std::unique_ptr<StoreWindow>> held;
    for (size_t i = 0; i <= StoreWindow::c_pooledBytes / c_capacity; ++i) {
        held.push_back(std::make_unique<StoreWindow>());
        held.back()->resize(c_capacity, c_capacity);
    }
    const char* released = nullptr;
    {
        StoreWindow window;
        window.resize(c_capacity, c_capacity);
        released = window.data();
    }
    StoreWindow other;
    other.resize(c_capacity / 2, c_capacity / 2);
    EXPECT_NE(other.data(), released) << "a window of another size is not served from the pool";
    StoreWindow again;
    again.resize(c_capacity, c_capacity);
    EXPECT_EQ(again.data(), released);

    const size_t before = StoreWindow::pooledBytes();
    {
        std::vector<std::unique_ptr<StoreWindow>> many;
        for (size_t i = 0; i < StoreWindow::c_pooledBytes / c_capacity + 8; ++i) {
            many.push_back(std::make_unique<StoreWindow>());
            many.back()->resize(c_capacity, c_capacity);
        }
    }
    EXPECT_LE(StoreWindow::pooledBytes(), StoreWindow::c_pooledBytes);
    EXPECT_GT(StoreWindow::pooledBytes(), before);
    const size_t full = StoreWindow::pooledBytes();
    ASSERT_LE(full + StoreWindow::c_pooledFrom, StoreWindow::c_pooledBytes) << "room left for a small window";
    {
        StoreWindow small;
        small.resize(StoreWindow::c_pooledFrom - 1, StoreWindow::c_pooledFrom - 1);
    }
    EXPECT_EQ(StoreWindow::pooledBytes(), full) << "small windows are not pooled";
}

}  // namespace
