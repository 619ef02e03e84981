// Tests that a process ended by a signal, or one that meets a file-size limit, leaves
// no file behind have to run the code in a forked child. These helpers keep the fork,
// the hand-over to the parent and the check of how the child ended in one place.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hxtest {

// The signals that end a process at their default action without a fault in it: every
// one of them must leave no file behind.
inline constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGXCPU, SIGPIPE};

// Hands the parent a text and waits, without returning, for the signal that ends the child.
using TellAndWait = std::function<void(const std::string&)>;

// Forks a child that, with the default action for the ending signals and no core file,
// runs `body`; what `body` made stays while it calls its TellAndWait. `child` gets the
// child's id and `told` the text.
inline void forkChildAwaitingSignal(const std::function<void(const TellAndWait&)>& body, pid_t* child,
                                    std::string* told) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    *child = fork();
    ASSERT_GE(*child, 0);
    if (*child == 0) {
        close(ready[0]);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        for (const int s : kEndingSignals) {
            signal(s, SIG_DFL);
        }
        body([&](const std::string& text) {
            if (write(ready[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                _exit(3);
            }
            close(ready[1]);
            for (;;) {
                pause();
            }
        });
        _exit(4);
    }
    close(ready[1]);
    told->clear();
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(ready[0], buffer, sizeof(buffer))) > 0) {
        told->append(buffer, static_cast<size_t>(got));
    }
    close(ready[0]);
}

// Sends `signalNumber` to `child` and checks that the signal ended it.
inline void endChildWithSignal(pid_t child, int signalNumber) {
    ASSERT_EQ(kill(child, signalNumber), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signalNumber);
}

// The names of the files in `directory` that start with `prefix`.
inline std::vector<std::string> filesStartingWith(const std::string& directory, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// Every file below `directory` (recursively), as paths relative to it: what a child left.
inline std::vector<std::string> filesBelow(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_directory()) names.push_back(std::filesystem::relative(it->path(), directory).string());
    }
    return names;
}

// Runs `makeFile` in a child that then waits, ends the child with `signalNumber` and checks
// that the file `makeFile` left in `directory` (its name starting with `prefix`) went with it.
inline void expectSignalRemovesFile(const std::string& directory, const std::string& prefix, int signalNumber,
                                    const std::function<bool()>& makeFile) {
    pid_t child = 0;
    std::string told;
    ASSERT_NO_FATAL_FAILURE(forkChildAwaitingSignal(
        [&](const TellAndWait& tellAndWait) {
            const bool made = makeFile() && !filesStartingWith(directory, prefix).empty();
            tellAndWait(made ? "made" : "none");
        },
        &child, &told));
    ASSERT_EQ(told, "made");
    ASSERT_NO_FATAL_FAILURE(endChildWithSignal(child, signalNumber));
    EXPECT_EQ(filesStartingWith(directory, prefix), std::vector<std::string>{});
}

// Names the test instances of a table of ending signals.
inline std::string signalName(const testing::TestParamInfo<int>& info) {
    return info.param == SIGINT    ? "SIGINT"
           : info.param == SIGTERM ? "SIGTERM"
           : info.param == SIGHUP  ? "SIGHUP"
           : info.param == SIGQUIT ? "SIGQUIT"
           : info.param == SIGXFSZ ? "SIGXFSZ"
           : info.param == SIGXCPU ? "SIGXCPU"
           : info.param == SIGPIPE ? "SIGPIPE"
                                   : "signal" + std::to_string(info.param);
}

// Runs `body` in a forked child under a file-size limit of `bytes` (SIGXFSZ ignored, so
// a write past it fails with "File too large") and checks that the child exits with 0,
// which `body` returns when it saw what it expected. `child` gets the child's id.
inline void runUnderFileSizeLimit(rlim_t bytes, const std::function<int()>& body, pid_t* child,
                                  const std::string& what = "") {
    *child = fork();
    ASSERT_GE(*child, 0);
    if (*child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(*child, &status, 0), *child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << what;
}

}  // namespace hxtest
