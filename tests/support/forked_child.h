// A child that a test host forks to end on its own, and the parent's wait for
// it: the parent prints the child's end for the test that runs the host to
// read, and a child that does not end in time is killed, so a hang shows as a
// status instead of holding the test up. The test reads those lines, and the
// host's other "<key> <value>" lines, with toldValues.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace hxtest {

struct ForkedChild {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point forked;
};

// Waits for the child up to `patience`, killing it past that, and prints
// "child-status <wait status, -1 when it had to be killed>" and
// "child-ms <milliseconds from the fork to its end>".
inline void awaitForkedChild(const ForkedChild& child, std::chrono::seconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - child.forked).count();
    if (ended != child.pid) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        status = -1;
    }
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
