/*
 * Drives real worker threads through the whole life of an HXThread and checks results, states and
 * logged warnings. Two small actors supply predictable answers: one computes a number from the
 * command and payload, the other refuses to initialize. Covered are normal requests, both ways of
 * ending the loop, time limits, failed starts, CPU pinning and several owners at once.
 */
#include "base/hx_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/test_loggers.h"

namespace {

// Answers command c with 2c; command 99 ends the loop; 100 reports the CPU it runs on.
class EchoActor : public pwr::HXThreadActor {
public:
    int action(int command, unsigned long size, const void* payload, int& result) override {
        if (command == 100) {
            result = sched_getcpu();
            return 0;
        }
        // The size and the first payload byte are added in so a test can tell that the payload
        // arrived: command 1 with the single byte 4 gives 2 + 1 + 4 = 7.
        result = command * 2 + static_cast<int>(size);
        if (payload != nullptr && size > 0) result += static_cast<const unsigned char*>(payload)[0];
        return command == 99 ? 1 : 0;
    }
    // A value that differs from the -1 of a failed kill or join, so the tests can tell them apart.
    int die() override { return 7; }
};

class FailingActor : public pwr::HXThreadActor {
public:
    int action(int, unsigned long, const void*, int&) override { return 0; }
    int initialize() override { return 3; }
};

class HXThreadTest : public testing::Test {
protected:
    // Enabling the tag lets the thread's warnings pass logEnabled even where the debug level alone
    // would not.
    HXThreadTest() : m_env(1) { m_env.env.enabledLogTags.insert("hxthread"); }
    std::string warnings() const { return m_env.output.all(); }

    hxtest::ScopedEnvironment m_env;
    EchoActor m_actor;
};

TEST_F(HXThreadTest, RequestsResponsesAndKill) {
    pwr::HXThread thread(&m_actor);
    // Starting before init is refused, and the message shows state 0, CONSTRUCTED.
    EXPECT_EQ(thread.start(), -1);
    EXPECT_EQ(warnings(), "WARNING: invalid thread state 0!\n");
    ASSERT_EQ(thread.init(), 0);
    ASSERT_EQ(thread.start(), 0);
    EXPECT_EQ(thread.start(), -1);

    EXPECT_EQ(thread.signal(5, true, true), 10);
    const unsigned char byte = 4;
    EXPECT_EQ(thread.signal(1, 1, &byte, true, true), 2 + 1 + 4);
    const int first = thread.signal(6, true, false);
    const int second = thread.signal(8, true, false);
    EXPECT_GE(first, 0);
    EXPECT_EQ(second, first + 1);
    // The answers are fetched in sending order, because readResponse drops those it passes on the
    // way to the requested id.
    EXPECT_EQ(thread.readResponse(first), 12);
    EXPECT_EQ(thread.readResponse(second), 16);
    EXPECT_EQ(thread.signal(3, false, false), 0);
    // Blocking without a response is contradictory, so block is dropped with a warning and the
    // call returns 0 at once.
    EXPECT_EQ(thread.signal(3, false, true), 0);

    EXPECT_EQ(thread.kill(), 7);
    // The first kill returned only after the state had become STOPPING, so this one is refused
    // without sending anything.
    EXPECT_EQ(thread.kill(), -1);
    EXPECT_EQ(thread.join(), 7);
    EXPECT_EQ(thread.join(), -1);
    const std::string w = warnings();
    EXPECT_NE(w.find("WARNING: invalid thread state 2!\n"), std::string::npos);
    EXPECT_NE(w.find("WARNING: cannot block if you don't require a response!\n"), std::string::npos);
    EXPECT_NE(w.find("WARNING: killing a thread that isn't running?!\n"), std::string::npos);
}

TEST_F(HXThreadTest, AnActionReturningOneEndsTheLoopAfterItsResponse) {
    pwr::HXThread thread(&m_actor);
    ASSERT_EQ(thread.init(), 0);
    ASSERT_EQ(thread.start(), 0);
    // The answer 99 * 2 = 198 still arrives, since run_i writes the response before it checks the
    // state again.
    EXPECT_EQ(thread.signal(99, true, true), 198);
    EXPECT_EQ(thread.join(), 198);
    EXPECT_EQ(thread.getState(), pwr::HXThread::STOPPING);
}

TEST_F(HXThreadTest, TimedJoinTellsATimeoutFromAResultOfZero) {
    pwr::HXThread thread(&m_actor);
    ASSERT_EQ(thread.init(), 0);
    ASSERT_EQ(thread.start(), 0);
    bool timedOut = false;
    // The worker is idle in its read, so the 20 ms run out. The thread stays joinable, as the
    // later timedJoin shows.
    EXPECT_EQ(thread.timedJoin(20, &timedOut), pwr::HXThread::c_timedJoinTimedOut);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(thread.signal(0, true, true), 0);
    EXPECT_EQ(thread.signal(99, false, false), 0);
    // The minute is only an upper limit; the wait ends as soon as the worker posts m_done.
    EXPECT_EQ(thread.timedJoin(60000, &timedOut), 198);
    EXPECT_FALSE(timedOut);
}

TEST_F(HXThreadTest, WorkerEndingOnItsOwnDoesNotHangTheOwner) {
    pwr::HXThread thread(&m_actor);
    ASSERT_EQ(thread.init(), 0);
    ASSERT_EQ(thread.start(), 0);
    // One byte over the limit. The worker rejects the header and shuts the channel down, so the
    // owner gets -1 from either the payload write or the response read instead of waiting.
    std::vector<unsigned char> oversized(pwr::HXThreadMessage::c_maxPayload + 1, 1);
    EXPECT_EQ(thread.signal(1, oversized.size(), oversized.data(), true, true), -1);
    EXPECT_EQ(thread.join(), -1);
    EXPECT_EQ(thread.kill(), -1);
    EXPECT_NE(warnings().find("WARNING: invalid payload size 1048577 received!\n"), std::string::npos);
}

TEST_F(HXThreadTest, FailedStartLeavesNoThreadToKillOrJoin) {
    // Processors are numbered from 0, so the online count itself is the first number start
    // refuses.
    pwr::HXThread thread(&m_actor, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    ASSERT_EQ(thread.init(), 0);
    EXPECT_EQ(thread.start(), -1);
    EXPECT_EQ(warnings(), "WARNING: Requested logical processor not present!\n");
    // startFailed_i has put the state back, which would allow another start.
    EXPECT_EQ(thread.getState(), pwr::HXThread::INITIALIZED);
    EXPECT_EQ(thread.kill(), -1);
    EXPECT_EQ(thread.join(), -1);
    EXPECT_EQ(thread.timedJoin(10), -1);
}

TEST_F(HXThreadTest, InitFailsWhenTheActorRefuses) {
    FailingActor actor;
    pwr::HXThread thread(&actor);
    EXPECT_EQ(thread.init(), -1);
    // The failed init left the state at CONSTRUCTED, so start refuses too.
    EXPECT_EQ(thread.start(), -1);
}

TEST_F(HXThreadTest, PinnedWorkerRunsOnItsCpu) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // Processor 0 may be outside the set this process is allowed to use, so the first allowed one
    // is looked up.
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    pwr::HXThread thread(&m_actor, cpu);
    ASSERT_EQ(thread.init(), 0);
    ASSERT_EQ(thread.start(), 0);
    EXPECT_EQ(thread.signal(100, true, true), cpu);
    EXPECT_EQ(thread.kill(), 7);
    EXPECT_EQ(thread.join(), 7);
}

// Several owners drive their own threads at once: every answer reaches its
// requester and the process-wide request ids never repeat.
TEST_F(HXThreadTest, ConcurrentOwnersGetTheirOwnAnswersAndDistinctIds) {
    constexpr int kOwners = 4;
    constexpr int kRequests = 150;
    std::mutex mutex;
    std::set<int> ids;
    int wrong = 0;
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; ++o) {
        owners.emplace_back([&, o] {
            EchoActor actor;
            pwr::HXThread thread(&actor);
            if (thread.init() != 0 || thread.start() != 0) {
                std::lock_guard<std::mutex> lock(mutex);
                ++wrong;
                return;
            }
            std::vector<int> mine;
            int bad = 0;
            for (int i = 0; i < kRequests; ++i) {
                // Owner 0 uses 200 to 349 and owner 3 uses 3200 to 3349, so 99 and 100 never
                // occur.
                const int command = 200 + o * 1000 + i;  // clear of the special commands
                if (i % 3 == 0) {
                    // The comparison is evaluated first, so each wrong answer adds 1 to bad.
                    bad += thread.signal(command, true, true) != command * 2;
                } else {
                    const int id = thread.signal(command, true, false);
                    mine.push_back(id);
                    bad += thread.readResponse(id) != command * 2;
                }
            }
            bad += thread.kill() != 7;
            bad += thread.join() != 7;
            // The shared totals are touched only here and on the early failure path, under the
            // lock, so the owners run their requests without holding each other up.
            std::lock_guard<std::mutex> lock(mutex);
            wrong += bad;
            ids.insert(mine.begin(), mine.end());
        });
    }
    for (auto& t : owners) t.join();
    EXPECT_EQ(wrong, 0);
    // Every third request blocks and returns no id, leaving 150 - 50 = 100 ids per owner and 400
    // in all. A repeated id would shrink the set.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kOwners * (kRequests - kRequests / 3)));
}

}  // namespace
