// The hosts' tell of a child held by the sanitizer runtime: whichever thread of
// the child waits in a futex wait made from this executable's own code (as the
// runtime's allocator locks do), the child is held, also while its main thread
// waits where it joins that thread, in the C library. A child whose threads wait
// in the C library alone is not.
#include "forked_child.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

#if defined(HXTEST_ADDRESS_SANITIZER)
constexpr bool c_sanitizerBuild = true;
#else
constexpr bool c_sanitizerBuild = false;
#endif

int g_never = 0;

// A futex wait that never ends, made with the system call instruction in this
// executable, as the sanitizer runtime makes its own.
[[noreturn]] void waitInOwnCode() {
    for (;;) {
#if defined(__x86_64__)
        long result = 0;
        register long timeout asm("r10") = 0;
        asm volatile("syscall"
                     : "=a"(result)
                     : "a"(static_cast<long>(SYS_futex)), "D"(&g_never), "S"(0L), "d"(0L), "r"(timeout)
                     : "rcx", "r11", "memory");
        (void)result;
#endif
    }
}

// A futex wait that never ends, in the C library.
[[noreturn]] void waitInTheCLibrary() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) never.wait(lock);
}

// Whether every thread of `child` waits in a futex, and it has `threads` of them.
bool allWaitInFutex(pid_t child, size_t threads) {
    DIR* tasks = opendir(("/proc/" + std::to_string(child) + "/task").c_str());
    if (tasks == nullptr) return false;
    size_t waiting = 0;
    size_t seen = 0;
    for (const dirent* entry = readdir(tasks); entry != nullptr; entry = readdir(tasks)) {
        const pid_t task = static_cast<pid_t>(std::atoi(entry->d_name));
        if (task <= 0) continue;
        ++seen;
        if (hxtest::heldAt(child, task).number == SYS_futex) ++waiting;
    }
    closedir(tasks);
    return seen == threads && waiting == threads;
}

struct Waiter {
    const char* name;
    void (*wait)();
    bool heldInSanitizerBuild;
};

void PrintTo(const Waiter& waiter, std::ostream* os) { *os << waiter.name; }

class HeldBySanitizerRuntime : public ::testing::TestWithParam<Waiter> {};

TEST_P(HeldBySanitizerRuntime, IsToldByAnyThreadOfTheChild) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the raw futex wait is written for x86-64";
#endif
    const Waiter waiter = GetParam();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread(waiter.wait).join();
        _exit(0);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!allWaitInFutex(child, 2) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool inPlace = allWaitInFutex(child, 2);
    const bool held = hxtest::heldBySanitizerRuntime(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(inPlace) << "the child's threads did not reach their waits";
    EXPECT_EQ(held, c_sanitizerBuild && waiter.heldInSanitizerBuild);
}

INSTANTIATE_TEST_SUITE_P(Waits, HeldBySanitizerRuntime,
                         ::testing::Values(Waiter{"InThisExecutable", &waitInOwnCode, true},
                                           Waiter{"InTheCLibrary", &waitInTheCLibrary, false}),
                         [](const ::testing::TestParamInfo<Waiter>& info) { return info.param.name; });

}  // namespace
