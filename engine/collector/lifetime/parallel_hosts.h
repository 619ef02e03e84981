// Runs host processes of a table in parallel batches: each in a folder of its
// own, with its standard output and error in "output.txt" there and its
// temporary folder "tmp" there; a host that outlives the hang bound is killed.
// A case takes seconds, mostly spent waiting, so the tables run them at once.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace hx_test {

struct HostCase {
    std::string name;
    std::filesystem::path directory;  // made anew for the host
    std::vector<std::string> command;
};

struct HostOutcome {
    int status = -1;  // the host's wait status
    pid_t pid = -1;   // the host's process id
    bool hung = false;
    std::string output;
    std::vector<std::string> left;  // files left in the temporary folder
};

namespace detail {

inline pid_t startHost(HostCase hostCase) {
    namespace fs = std::filesystem;
    fs::remove_all(hostCase.directory);
    fs::create_directories(hostCase.directory / "tmp");
    const pid_t child = fork();
    if (child != 0) return child;
    setenv("TMPDIR", (hostCase.directory / "tmp").c_str(), 1);
    // SIGQUIT, SIGXFSZ and SIGXCPU dump a core at their default: no table wants one.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const int output = open((hostCase.directory / "output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0 || dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0) _exit(126);
    std::vector<char*> argv;
    for (std::string& word : hostCase.command) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

inline HostOutcome finish(const HostCase& hostCase, pid_t pid, int status, bool hung) {
    HostOutcome outcome;
    outcome.status = status;
    outcome.pid = pid;
    outcome.hung = hung;
    std::ifstream in(hostCase.directory / "output.txt");
    outcome.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    outcome.left = hxtest::filesBelow(hostCase.directory / "tmp");
    return outcome;
}

}  // namespace detail

// The names of the running test suite's cases that the filter selects, without
// their instantiation's prefix ("Table/").
inline std::set<std::string> selectedCaseNames() {
    const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
    std::set<std::string> names;
    for (int i = 0; i < suite->total_test_count(); ++i) {
        const testing::TestInfo* info = suite->GetTestInfo(i);
        const std::string name = info->name();
        if (info->should_run()) names.insert(name.substr(name.find('/') + 1));
    }
    return names;
}

// The outcome of every case by its name, `parallel` hosts at a time.
inline std::map<std::string, HostOutcome> runHosts(const std::vector<HostCase>& cases, size_t parallel,
                                                   std::chrono::seconds hangAfter) {
    struct Running {
        const HostCase* hostCase;
        std::chrono::steady_clock::time_point deadline;
        bool killed;
    };
    std::map<std::string, HostOutcome> outcomes;
    std::map<pid_t, Running> running;
    size_t next = 0;
    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && running.size() < parallel) {
            const HostCase& hostCase = cases[next++];
            const pid_t child = detail::startHost(hostCase);
            if (child < 0) {
                outcomes[hostCase.name] = HostOutcome{};
                continue;
            }
            running[child] = Running{&hostCase, std::chrono::steady_clock::now() + hangAfter, false};
        }
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0) {
            const auto found = running.find(ended);
            if (found == running.end()) continue;
            outcomes[found->second.hostCase->name] =
                detail::finish(*found->second.hostCase, ended, status, found->second.killed);
            running.erase(found);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& [child, run] : running) {
            if (!run.killed && now > run.deadline) {
                kill(child, SIGKILL);
                run.killed = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return outcomes;
}

}  // namespace hx_test
