// Counts the live allocations of the whole process through a replaced
// operator new, to see that a thread's stacks are freed when it exits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

#include "qv/tracing/trace_depth.h"
#include "task_records.h"

namespace {

std::atomic<long> g_liveAllocations{0};

void* countedAlloc(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    g_liveAllocations.fetch_add(1);
    return block;
}

void countedFree(void* block) noexcept {
    if (block != nullptr) {
        g_liveAllocations.fetch_sub(1);
        std::free(block);
    }
}

}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* block) noexcept { countedFree(block); }
void operator delete[](void* block) noexcept { countedFree(block); }
void operator delete(void* block, std::size_t) noexcept { countedFree(block); }
void operator delete[](void* block, std::size_t) noexcept { countedFree(block); }

namespace qv::tracing {
namespace {

TEST(ThreadExitTest, StacksOfAnExitedThreadAreFreed) {
    tracingtest::onFreshThread([] {});
    const long before = g_liveAllocations.load();
    long whileRunning = 0;
    tracingtest::onFreshThread([&] {
        for (std::uint64_t key = 1; key <= 3; ++key) {
            for (std::uint64_t i = 0; i < 10000; ++i) {
                TraceDepth::instance().push(key, tracingtest::makeRecord(i));
            }
        }
        TraceDepth::instance().pop(2);
        whileRunning = g_liveAllocations.load();
    });
    // The map, its buckets, three nodes and three stacks were alive.
    EXPECT_GE(whileRunning - before, 7);
    EXPECT_EQ(g_liveAllocations.load(), before);
}

}  // namespace
}  // namespace qv::tracing
