// Also built with ThreadSanitizer (tests/tsan).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "qv/tracing/task_id_generator.h"
#include "qv/tracing/trace_depth.h"
#include "task_records.h"

namespace qv::tracing {
namespace {

using tracingtest::makeRecord;
using tracingtest::sameRecord;

constexpr int c_threads = 8;

// Holds every thread until all have arrived, so their work overlaps.
class StartLine {
public:
    explicit StartLine(int count) : m_waiting(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The last arrival brings the count to zero and wakes the others; its own wait then
        // returns at once, as the condition already holds.
        if (--m_waiting == 0) {
            m_allThere.notify_all();
        }
        m_allThere.wait(lock, [this] { return m_waiting == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_allThere;
    int m_waiting;
};

template <typename Body>
void runThreads(Body body) {
    StartLine start(c_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < c_threads; ++t) {
        // `t` is copied because the loop goes on changing it; `start` and `body` are shared by
        // reference, which holds because the threads are joined before this function returns.
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            body(t);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(TracingConcurrencyTest, EachThreadSeesOnlyItsOwnStacks) {
    constexpr std::uint64_t c_keys[] = {1, 2};
    constexpr int c_perKey = 200;
    TraceDepth& stacks = TraceDepth::instance();
    // A record of the main thread under a key the workers use too: they must find their own stack
    // for it empty, and this one must be unchanged once they are joined.
    stacks.push(1, makeRecord(999999));

    std::mutex idsMutex;
    std::set<std::uint32_t> threadIds;
    runThreads([&](int t) {
        EXPECT_TRUE(stacks.empty(1));
        for (int i = 0; i < c_perKey; ++i) {
            for (std::uint64_t key : c_keys) {
                // Thread 3, key 2, index 7 gives 302007; with indexes below 200 no two pushes
                // share a value, and the largest, 702199, stays below the main thread's 999999.
                stacks.push(key, makeRecord(t * 100000 + key * 1000 + i));
            }
        }
        std::this_thread::yield();
        for (std::uint64_t key : c_keys) {
            EXPECT_EQ(stacks.depth(key), static_cast<std::uint64_t>(c_perKey));
            for (int i = c_perKey; i-- > 0;) {
                ASSERT_TRUE(sameRecord(stacks.pop(key), makeRecord(t * 100000 + key * 1000 + i)))
                    << "thread " << t << " key " << key << " index " << i;
            }
        }
        std::lock_guard<std::mutex> lock(idsMutex);
        threadIds.insert(stacks.getThreadId());
    });

    // No worker passes the start line until all exist, so no id can be one reused from a worker
    // that had ended.
    EXPECT_EQ(threadIds.size(), static_cast<std::size_t>(c_threads));
    EXPECT_EQ(threadIds.count(stacks.getThreadId()), 0u);
    EXPECT_EQ(stacks.depth(1), 1u);
    EXPECT_TRUE(sameRecord(stacks.pop(1), makeRecord(999999)));
}

TEST(TracingConcurrencyTest, TaskIdsFromConcurrentThreadsNeverRepeat) {
    constexpr int c_perThread = 2000;
    std::vector<std::vector<std::uint64_t>> ids(c_threads);
    runThreads([&](int t) {
        for (int i = 0; i < c_perThread; ++i) {
            ids[t].push_back(TaskIdGenerator::instance().getTaskId());
        }
    });

    std::set<std::uint64_t> all;
    for (const auto& mine : ids) {
        for (std::size_t i = 1; i < mine.size(); ++i) {
            EXPECT_LT(mine[i - 1], mine[i]);
        }
        all.insert(mine.begin(), mine.end());
    }
    // The set drops duplicates, so 8 * 2000 = 16000 entries remain only if no id repeats.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(c_threads * c_perThread));
    // No id is skipped either: the ids handed out form one unbroken run.
    EXPECT_EQ(*all.rbegin() - *all.begin() + 1, all.size());
    // At least 1 rather than exactly 1, since earlier calls in the process may have taken ids.
    EXPECT_GE(*all.begin(), 1u);
}

}  // namespace
}  // namespace qv::tracing
