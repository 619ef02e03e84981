// The library's end of delivery at the process's exit waits for a delivery
// another thread has in the application's callback: once it returned, the
// application's later exit handlers may free what the callback uses. Its own
// process: the end of delivery is registered at the process's first start,
// which must be the child's, so that the child's handler runs after it. A process
// forked while another thread delivers has no such thread: its exit waits for none.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "forked_child.h"
#include "session_fixture.h"

namespace {

// The stages of a delivery held in the callback while another thread exits.
enum Stage { kIdle, kInCallback, kExitCalled, kReturned };
std::atomic<int> g_stage{kIdle};

void HoldUntilTheExit(_qvlDataBundle*, void*) {
    g_stage.store(kInCallback);
    while (g_stage.load() != kExitCalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Long enough for an end of delivery that does not wait to return, and the
    // handler after it to run, before this callback does.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_stage.store(kReturned);
}

// Registered before the process's first start, so it runs after the library's end of delivery.
void TellWhetherTheCallbackReturned() { std::_Exit(g_stage.load() == kReturned ? 0 : 1); }

// In a child: starts a session whose callback holds the delivery another thread
// makes, and returns once that delivery is in the callback. `beforeStart` runs
// before the process's first start. The child ends with 2 when the session did not start.
void HoldADeliveryInTheCallback(const qvtest::TestCollectorHandle& halvorix, void (*beforeStart)()) {
    qvlSession* session = nullptr;
    if (qvlInitialize(&session) != 0 || qvlConfigure(session, qvtest::Config({"cpu"}).c_str()) != 0 ||
        qvlSetDataCallback(session, &HoldUntilTheExit, nullptr) != 0) {
        std::_Exit(2);
    }
    beforeStart();
    if (qvlStart(session) != 0) std::_Exit(2);
    std::thread([&halvorix] { halvorix.Emit({1.0}, 1000); }).detach();
    while (g_stage.load() != kInCallback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Everything in a child: its exit ends delivery for good.
[[noreturn]] void ExitWhileAnotherThreadDelivers(const qvtest::TestCollectorHandle& halvorix) {
    HoldADeliveryInTheCallback(halvorix, [] { std::atexit(&TellWhetherTheCallbackReturned); });
    g_stage.store(kExitCalled);
    std::exit(0);
}

// In the forked process, memory that only the threads it has not reach reads as
// leaked: the leak check of a sanitizer build is for the others.
std::atomic<bool> g_forked{false};

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_forked.load() ? 1 : 0; }

namespace {

// Everything in a child, which forks while another thread is in the callback; the
// forked process exits at once. 0 when it ended with 0.
[[noreturn]] void ForkWhileAnotherThreadDelivers(const qvtest::TestCollectorHandle& halvorix) {
    HoldADeliveryInTheCallback(halvorix, [] {});
    const pid_t forked = fork();
    if (forked == 0) {
        g_forked.store(true);
        std::exit(0);
    }
    const hxtest::ChildEnd end =
        hxtest::awaitChild(forked, std::chrono::steady_clock::now(), std::chrono::seconds(60), std::chrono::seconds(60));
    g_stage.store(kExitCalled);
    const bool ended = end.heldBySanitizer || (end.exited && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    std::_Exit(ended ? 0 : 1);
}

using qvtest::SessionTest;
using Scenario = void (*)(const qvtest::TestCollectorHandle&);

// Runs `scenario` in a child, which ends with 0 when it went as it should, with 1 when
// it did not (`fault` tells how) and with 2 when its session did not start.
void ExpectInAChild(const qvtest::TestCollectorHandle& halvorix, Scenario scenario, const char* fault) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) scenario(halvorix);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? fault : "the session did not start");
}

TEST_F(SessionTest, TheEndOfDeliveryWaitsForACallbackInProgressOnAnotherThread) {
    halvorix().AddCapability("cpu");
    ExpectInAChild(halvorix(), &ExitWhileAnotherThreadDelivers, "the exit went on while the callback ran");
}

TEST_F(SessionTest, AProcessForkedWhileAnotherThreadDeliversEndsWithItsExit) {
    halvorix().AddCapability("cpu");
    ExpectInAChild(halvorix(), &ForkWhileAnotherThreadDelivers, "the forked process did not end with its exit");
}

}  // namespace
