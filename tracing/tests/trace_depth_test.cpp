/*
 * Exercises the per-thread record stacks from outside, through push, pop, checkTop and the id
 * getters. Each test body runs on a newly started thread that is joined before the test ends, so
 * it begins with no stacks and no cached ids, whatever ran before it. Records are built from a tag
 * and compared over all their bytes, which shows which push a returned pointer refers to. The last
 * test also forks, to compare the parent's state with the child's.
 */
#include "qv/tracing/trace_depth.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "task_records.h"

namespace qv::tracing {
namespace {

using tracingtest::isZeroRecord;
using tracingtest::makeRecord;
using tracingtest::onFreshThread;
using tracingtest::sameRecord;

// The instance is shared by the process, but the stacks reached through it belong to the calling
// thread.
TraceDepth& stacks() { return TraceDepth::instance(); }

TEST(TraceDepthTest, ThreadThatNeverPushedSeesNoRecordsAndNoIds) {
    onFreshThread([] {
        EXPECT_TRUE(stacks().empty(7));
        EXPECT_EQ(stacks().depth(7), 0u);
        EXPECT_TRUE(isZeroRecord(stacks().pop(7)));
        EXPECT_TRUE(isZeroRecord(stacks().checkTop(7)));
        // Queries create nothing: the ids are cached only by a first push.
        EXPECT_EQ(stacks().getThreadId(), 0u);
        EXPECT_EQ(stacks().getProcessId(), 0u);
    });
}

TEST(TraceDepthTest, PopsInReverseOrderOfPushes) {
    onFreshThread([] {
        const auto a = makeRecord(1), b = makeRecord(2), c = makeRecord(3);
        stacks().push(5, a);
        stacks().push(5, b);
        stacks().push(5, c);
        EXPECT_EQ(stacks().depth(5), 3u);
        EXPECT_TRUE(sameRecord(stacks().checkTop(5), c));

        // pop copies the top into thread-local storage before removing it, so the result stays
        // readable until this thread's next successful pop.
        rec_task_trace_t* first = stacks().pop(5);
        EXPECT_TRUE(sameRecord(first, c));
        EXPECT_TRUE(sameRecord(stacks().checkTop(5), b));
        rec_task_trace_t* second = stacks().pop(5);
        EXPECT_TRUE(sameRecord(second, b));
        // One thread-local copy: the first pointer now shows the second pop.
        EXPECT_EQ(first, second);
        EXPECT_TRUE(sameRecord(first, b));
        EXPECT_TRUE(sameRecord(stacks().pop(5), a));

        EXPECT_TRUE(stacks().empty(5));
        EXPECT_EQ(stacks().depth(5), 0u);
        EXPECT_TRUE(isZeroRecord(stacks().pop(5)));
        EXPECT_TRUE(isZeroRecord(stacks().checkTop(5)));

        // An emptied stack takes new records as before.
        stacks().push(5, b);
        EXPECT_TRUE(sameRecord(stacks().pop(5), b));
    });
}

TEST(TraceDepthTest, KeysHaveIndependentStacks) {
    onFreshThread([] {
        // The keys include both ends of the range, and 1 << 32, which would collide with 0 if keys
        // were cut to 32 bits.
        const std::vector<std::uint64_t> keys = {0, 1, 2, 1ull << 32, std::numeric_limits<std::uint64_t>::max()};
        // Key i holds i + 1 records; pushes interleave across keys.
        for (std::size_t level = 0; level < keys.size(); ++level) {
            // Level 0 pushes to all five keys and level 4 only to the last, so i = 2 receives tags
            // 200, 201 and 202.
            for (std::size_t i = level; i < keys.size(); ++i) {
                stacks().push(keys[i], makeRecord(i * 100 + level));
            }
        }
        EXPECT_TRUE(stacks().empty(3));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(stacks().depth(keys[i]), i + 1) << "key " << keys[i];
        }
        // The index is unsigned, so it is tested before the decrement; a check for i >= 0 would
        // never end the loop.
        for (std::size_t i = keys.size(); i-- > 0;) {
            for (std::size_t level = i + 1; level-- > 0;) {
                EXPECT_TRUE(sameRecord(stacks().pop(keys[i]), makeRecord(i * 100 + level)))
                    << "key " << keys[i] << " level " << level;
            }
            EXPECT_TRUE(stacks().empty(keys[i]));
            for (std::size_t other = 0; other < i; ++other) {
                EXPECT_EQ(stacks().depth(keys[other]), other + 1);
            }
        }
    });
}

TEST(TraceDepthTest, CheckTopPointsAtTheRecordOnTheStack) {
    onFreshThread([] {
        stacks().push(9, makeRecord(1));
        stacks().push(9, makeRecord(2));
        // This points into the stack's own storage; a later push to key 9 may reallocate it and
        // leave the pointer dangling.
        rec_task_trace_t* top = stacks().checkTop(9);
        EXPECT_EQ(stacks().depth(9), 2u);
        *top = makeRecord(42);
        EXPECT_TRUE(sameRecord(stacks().pop(9), makeRecord(42)));
        EXPECT_TRUE(sameRecord(stacks().pop(9), makeRecord(1)));
    });
}

TEST(TraceDepthTest, WritingThroughTheNoRecordPointerChangesNoLaterAnswer) {
    onFreshThread([] {
        *stacks().pop(1) = makeRecord(1);
        *stacks().checkTop(2) = makeRecord(2);
        EXPECT_TRUE(isZeroRecord(stacks().pop(1)));
        EXPECT_TRUE(isZeroRecord(stacks().checkTop(1)));
        EXPECT_TRUE(stacks().empty(1));
        // The inner thread has its own "no record" object, untouched by the writes above.
        onFreshThread([] { EXPECT_TRUE(isZeroRecord(stacks().pop(1))); });
    });
}

TEST(TraceDepthTest, FirstPushCachesTheCallersIds) {
    onFreshThread([] {
        stacks().push(1, makeRecord(1));
        EXPECT_EQ(stacks().getThreadId(), static_cast<std::uint32_t>(::gettid()));
        EXPECT_EQ(stacks().getProcessId(), static_cast<std::uint32_t>(::getpid()));
        // Holds only off the main thread, where Linux gives both ids the same value.
        EXPECT_NE(stacks().getThreadId(), stacks().getProcessId());
    });
}

TEST(TraceDepthTest, ForkedChildReportsItsOwnIdsAndKeepsTheStacks) {
    onFreshThread([] {
        // The push must precede the fork: the fork handler refreshes ids only for a thread that
        // already has stacks.
        stacks().push(1, makeRecord(1));
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // The child reports through its exit code, because a failed expectation there would be
            // recorded only in its own copy of the test state.
            const bool idsOk = stacks().getProcessId() == static_cast<std::uint32_t>(::getpid()) &&
                               stacks().getThreadId() == static_cast<std::uint32_t>(::gettid());
            const bool stackOk = sameRecord(stacks().pop(1), makeRecord(1));
            ::_exit(idsOk && stackOk ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(stacks().getProcessId(), static_cast<std::uint32_t>(::getpid()));
        // The child popped from its copy of the memory, so the parent's record remains.
        EXPECT_EQ(stacks().depth(1), 1u);
    });
}

}  // namespace
}  // namespace qv::tracing
