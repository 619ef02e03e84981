// A child that a test host forks to end on its own, and the parent's wait for
// it: the parent prints the child's end for the test that runs the host to
// read, and a child that does not end in time is killed, so a hang shows as a
// status instead of holding the test up. The test reads those lines, and the
// host's other "<key> <value>" lines, with toldValues.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HXTEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HXTEST_ADDRESS_SANITIZER 1
#endif

namespace hxtest {

struct ForkedChild {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point forked;
};

// Where a thread of a child that does not end waits: its system call as /proc
// tells it (number, arguments, stack and program counter; empty while it runs)
// and the file mapped at that program counter ("anonymous" for none, "?" when
// unknown).
struct HeldAt {
    std::string syscall;
    long number = -1;
    std::string module = "?";

    std::string describe() const { return "syscall " + (syscall.empty() ? "?" : syscall) + " in " + module; }
};

// Where thread `task` of process `child` waits; its main thread when `task` is the child itself.
inline HeldAt heldAt(pid_t child, pid_t task) {
    const std::string proc = "/proc/" + std::to_string(child);
    HeldAt held;
    std::ifstream syscall(proc + "/task/" + std::to_string(task) + "/syscall");
    std::getline(syscall, held.syscall);
    std::istringstream words(held.syscall);
    words >> held.number;
    std::string pc;
    for (std::string word; words >> word;) pc = word;
    const unsigned long long at = std::strtoull(pc.c_str(), nullptr, 16);
    std::ifstream maps(proc + "/maps");
    for (std::string region; at != 0 && std::getline(maps, region);) {
        unsigned long long from = 0;
        unsigned long long to = 0;
        if (std::sscanf(region.c_str(), "%llx-%llx", &from, &to) != 2 || at < from || at >= to) continue;
        const size_t path = region.find('/');
        held.module = path == std::string::npos ? "anonymous" : region.substr(path);
        break;
    }
    return held;
}

inline HeldAt heldAt(pid_t child) { return heldAt(child, child); }

// The threads of process `child`, by id; none once it is gone.
inline std::vector<pid_t> threadsOf(pid_t child) {
    std::vector<pid_t> threads;
    DIR* tasks = opendir(("/proc/" + std::to_string(child) + "/task").c_str());
    if (tasks == nullptr) return threads;
    for (const dirent* entry = readdir(tasks); entry != nullptr; entry = readdir(tasks)) {
        const pid_t task = static_cast<pid_t>(std::atoi(entry->d_name));
        if (task > 0) threads.push_back(task);
    }
    closedir(tasks);
    return threads;
}

// Whether a thread runs, as /proc tells it: its state letter ('S' asleep, '?'
// unknown) and how many times it was switched out, willingly or not (-1 unknown).
// A thread that sleeps in one wait all along keeps both; one that ran meanwhile
// was switched out again, or is running.
struct ThreadRun {
    char state = '?';
    long switches = -1;

    bool asleep() const { return state == 'S' && switches >= 0; }
    bool sameSleep(const ThreadRun& before) const { return asleep() && before.asleep() && switches == before.switches; }
};

// How thread `task` of process `child` runs now.
inline ThreadRun threadRun(pid_t child, pid_t task) {
    std::ifstream status("/proc/" + std::to_string(child) + "/task/" + std::to_string(task) + "/status");
    ThreadRun run;
    long switches = 0;
    int counts = 0;
    for (std::string line; std::getline(status, line);) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        long count = 0;
        if (key == "State:") {
            words >> run.state;
        } else if ((key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") && words >> count) {
            switches += count;
            ++counts;
        }
    }
    if (counts == 2) run.switches = switches;
    return run;
}

// Whether a thread of the child waits in the sanitizer runtime linked into this
// program. The test build's address sanitizer does not hold its allocator's locks
// across fork(): a child forked while another thread of its parent held one waits
// for ever on any thread that allocates or frees, in a futex wait the runtime
// makes with a raw system call from this executable's own code, as nothing else
// of a host does. The thread held may be one the child started itself (a
// collection thread of its own collection): its main thread then waits where it
// joins that thread, in the C library.
// Threads that allocate beside each other pass through that wait too, and on a
// busy machine one can be left asleep there for over a second while the others
// keep taking the lock. So the child is watched: it is held once one and the same
// thread has slept in that wait, never woken, for a second while no thread of the
// child ran, or for five seconds while others did; a child hung elsewhere while its
// other threads allocate is not. Always false in a build without the sanitizer.
inline bool heldBySanitizerRuntime(pid_t child) {
#if defined(HXTEST_ADDRESS_SANITIZER)
    using Clock = std::chrono::steady_clock;
    using Sample = std::map<pid_t, ThreadRun>;
    constexpr long c_futex = 202;
    constexpr auto c_stillFor = std::chrono::seconds(1);
    constexpr auto c_steadyFor = std::chrono::seconds(5);
    constexpr auto c_sampleEvery = std::chrono::milliseconds(10);
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return false;
    const std::string executable(self, static_cast<size_t>(length));
    const auto waitsInExecutable = [&](pid_t task) {
        const HeldAt at = heldAt(child, task);
        return at.number == c_futex && at.module == executable;
    };
    const auto sample = [&] {
        Sample threads;
        for (const pid_t task : threadsOf(child)) threads[task] = threadRun(child, task);
        return threads;
    };
    Sample last = sample();
    std::set<pid_t> waiting;
    for (const auto& [task, run] : last) {
        if (run.asleep() && waitsInExecutable(task)) waiting.insert(task);
    }
    const Clock::time_point from = Clock::now();
    Clock::time_point stillFrom = from;
    while (!waiting.empty()) {
        if (Clock::now() >= stillFrom + c_stillFor || Clock::now() >= from + c_steadyFor) return true;
        std::this_thread::sleep_for(c_sampleEvery);
        Sample next = sample();
        bool still = next.size() == last.size();
        for (const auto& [task, run] : next) {
            const auto before = last.find(task);
            still = still && before != last.end() && run.sameSleep(before->second);
        }
        for (auto task = waiting.begin(); task != waiting.end();) {
            const auto now = next.find(*task);
            const bool steady =
                now != next.end() && now->second.sameSleep(last.at(*task)) && waitsInExecutable(*task);
            task = steady ? std::next(task) : waiting.erase(task);
        }
        if (!still) stillFrom = Clock::now();
        last = std::move(next);
    }
    return false;
#else
    (void)child;
    return false;
#endif
}

// How a forked child ended: its wait status, or none when it was killed (then whether
// the sanitizer runtime held it).
struct ChildEnd {
    bool exited = false;
    int status = 0;
    bool heldBySanitizer = false;
};

// Waits for a forked child, from `released` on, up to `patience`; a child
// the sanitizer runtime holds (heldBySanitizerRuntime, which watches it for a second
// or more) is given up on after `heldAfter`.
// A child that did not end is killed, and one held elsewhere is told as
// "child-held: <where it waited (HeldAt)>".
inline ChildEnd awaitChild(pid_t child, std::chrono::steady_clock::time_point released,
                                 std::chrono::seconds patience, std::chrono::seconds heldAfter) {
    using Clock = std::chrono::steady_clock;
    ChildEnd end;
    pid_t done = 0;
    while ((done = waitpid(child, &end.status, WNOHANG)) == 0 && Clock::now() < released + patience) {
        if (Clock::now() >= released + heldAfter && (end.heldBySanitizer = heldBySanitizerRuntime(child))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == child) {
        end.exited = true;
        return end;
    }
    if (!end.heldBySanitizer) end.heldBySanitizer = heldBySanitizerRuntime(child);
    if (!end.heldBySanitizer) std::printf("child-held: %s\n", heldAt(child).describe().c_str());
    kill(child, SIGKILL);
    waitpid(child, &end.status, 0);
    return end;
}

// Waits for the child up to `patience`, killing it past that, and prints
// "child-status <wait status; -1 when it had to be killed; -3 when it was killed
// held by the sanitizer runtime (heldBySanitizerRuntime)>" and
// "child-ms <milliseconds from the fork to its end>"; for a child killed held
// elsewhere, first "child-held: <where it waited (HeldAt)>".
inline void awaitForkedChild(const ForkedChild& child, std::chrono::seconds patience) {
    const ChildEnd end = awaitChild(child.pid, std::chrono::steady_clock::now(), patience, patience);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - child.forked).count();
    const int status = end.exited ? end.status : end.heldBySanitizer ? -3 : -1;
    std::printf("child-status %d\nchild-ms %lld\n", status, static_cast<long long>(ms));
}

// The "<key> <value>" lines of a host's output, by key (the last one of a key counts).
inline std::map<std::string, long long> toldValues(const std::string& output) {
    std::map<std::string, long long> told;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        long long value = 0;
        if (words >> key >> value && words.eof()) told[key] = value;
    }
    return told;
}

// The value a host told for `key`; -2 when it told none.
inline long long toldValue(const std::string& output, const std::string& key) {
    const std::map<std::string, long long> told = toldValues(output);
    const auto found = told.find(key);
    return found == told.end() ? -2 : found->second;
}

}  // namespace hxtest
