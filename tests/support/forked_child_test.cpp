// The hosts' tell of a child held by the sanitizer runtime: a thread of the
// child that sleeps, never woken, in a futex wait made from this executable's own
// code (as the runtime's allocator locks do) holds it, also while its main thread
// waits where it joins that thread, in the C library, and while other threads of
// it allocate. A child whose threads wait in the C library alone is not, nor is
// one hung on a lock of its own while other threads of it allocate: their passing
// waits on the allocator's locks, in this executable's code too, do not hold it.
// Neither does a thread woken now and then in that wait, nor one that sleeps
// there longer than a second while other threads of it run, and then wakes.
#include "forked_child.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(HXTEST_ADDRESS_SANITIZER)
constexpr bool c_sanitizerBuild = true;
#else
constexpr bool c_sanitizerBuild = false;
#endif

int g_never = 0;

// A futex wait on a word nobody wakes, made with the system call instruction in
// this executable, as the sanitizer runtime makes its own; it ends only when
// `timeout` (none: never) runs out.
void futexInOwnCode(const timespec* timeout) {
#if defined(__x86_64__)
    long result = 0;
    register const timespec* limit asm("r10") = timeout;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(static_cast<long>(SYS_futex)), "D"(&g_never), "S"(0L), "d"(0L), "r"(limit)
                 : "rcx", "r11", "memory");
    (void)result;
#else
    (void)timeout;
#endif
}

// A futex wait that never ends, in this executable.
[[noreturn]] void waitInOwnCode() {
    for (;;) futexInOwnCode(nullptr);
}

// Waits in this executable again and again, woken every 50 ms: the thread sleeps
// there nearly all the time, but not in one wait.
[[noreturn]] void wokenInOwnCode() {
    const timespec every{0, 50 * 1000 * 1000};
    for (;;) futexInOwnCode(&every);
}

// Parks in this executable for 2.5 s, then waits there for ever: a wait longer
// than a second, while other threads run, that ends.
[[noreturn]] void parkedInOwnCode() {
    const timespec parked{2, 500 * 1000 * 1000};
    futexInOwnCode(&parked);
    waitInOwnCode();
}

// A futex wait that never ends, in the C library.
[[noreturn]] void waitInTheCLibrary() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) never.wait(lock);
}

// A lock taken twice by the thread that holds it: it waits for itself for ever, in the C library.
[[noreturn]] void waitOnOwnLock() {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);
    for (;;) pthread_mutex_lock(&mutex);
}

// Allocates and frees blocks of many sizes for ever, meeting the allocator's locks.
[[noreturn]] void allocateForEver() {
    for (;;) {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (size_t size = 16; size < 64 * 1024; size = size * 3 / 2) {
            blocks.emplace_back(new char[size]);
            blocks.back()[size - 1] = 1;
        }
    }
}

struct Waiter {
    const char* name;
    void (*wait)();
    int allocators;
    int children;
    bool heldInSanitizerBuild;
};

void PrintTo(const Waiter& waiter, std::ostream* os) { *os << waiter.name; }

// A child whose main thread joins a thread that waits with `waiter.wait` beside
// `waiter.allocators` threads that allocate, and the waiting thread's id, told
// through a pipe before it waits.
struct WaitingChild {
    pid_t pid = -1;
    pid_t waiting = -1;
};

WaitingChild forkWaitingChild(const Waiter& waiter) {
    int told[2] = {-1, -1};
    if (pipe(told) != 0) return {};
    WaitingChild child;
    child.pid = fork();
    if (child.pid == 0) {
        close(told[0]);
        for (int i = 0; i < waiter.allocators; ++i) std::thread(allocateForEver).detach();
        std::thread([&] {
            const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
            if (write(told[1], &self, sizeof(self)) != sizeof(self)) _exit(3);
            waiter.wait();
        }).join();
        _exit(0);
    }
    close(told[1]);
    if (child.pid > 0 && read(told[0], &child.waiting, sizeof(child.waiting)) != sizeof(child.waiting)) {
        child.waiting = -1;
    }
    close(told[0]);
    return child;
}

// The children a row forks, killed and reaped when it ends (all killed first, so
// that they end side by side).
struct WaitingChildren {
    std::vector<WaitingChild> all;
    ~WaitingChildren() {
        for (const WaitingChild& child : all) kill(child.pid, SIGKILL);
        for (const WaitingChild& child : all) waitpid(child.pid, nullptr, 0);
    }
};

// Whether the child's main thread waits where it joins, and its waiting thread
// in its wait, with every thread it starts running.
bool inPlace(const WaitingChild& child, const Waiter& waiter) {
    return hxtest::threadsOf(child.pid).size() == static_cast<size_t>(2 + waiter.allocators) &&
           hxtest::heldAt(child.pid).number == SYS_futex &&
           hxtest::heldAt(child.pid, child.waiting).number == SYS_futex;
}

class HeldBySanitizerRuntime : public ::testing::TestWithParam<Waiter> {};

TEST_P(HeldBySanitizerRuntime, IsToldByAnyThreadOfTheChild) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the raw futex wait is written for x86-64";
#endif
    const Waiter waiter = GetParam();
    WaitingChildren children;
    for (int i = 0; i < waiter.children; ++i) {
        const WaitingChild child = forkWaitingChild(waiter);
        ASSERT_GT(child.pid, 0);
        children.all.push_back(child);
        ASSERT_GT(child.waiting, 0) << "child " << i << " did not tell its waiting thread";
    }
    int held = 0;
    for (const WaitingChild& child : children.all) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!inPlace(child, waiter) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(inPlace(child, waiter)) << "the child's threads did not reach their waits";
        if (hxtest::heldBySanitizerRuntime(child.pid)) ++held;
    }
    EXPECT_EQ(held, c_sanitizerBuild && waiter.heldInSanitizerBuild ? waiter.children : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HeldBySanitizerRuntime,
    ::testing::Values(Waiter{"InThisExecutable", &waitInOwnCode, 0, 1, true},
                      Waiter{"InThisExecutableWhileOthersAllocate", &waitInOwnCode, 2, 1, true},
                      Waiter{"WokenInThisExecutable", &wokenInOwnCode, 0, 1, false},
                      Waiter{"ParkedInThisExecutableWhileOthersAllocate", &parkedInOwnCode, 1, 1, false},
                      Waiter{"InTheCLibrary", &waitInTheCLibrary, 0, 1, false},
                      Waiter{"OnOwnLockWhileOthersAllocate", &waitOnOwnLock, 4, 10, false}),
    [](const ::testing::TestParamInfo<Waiter>& info) { return info.param.name; });

}  // namespace
