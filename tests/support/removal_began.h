// A file that must not outlive the process is made only while no signal's removal
// of such files runs: once one began, a creation on another thread makes nothing.
// Every writer of such files is tested for that in a forked child where the
// removal began and the process goes on (a handler of another copy of the
// registry, which the registry calls after its removal, took SIGTERM), as the
// other threads of an ending process do while the signal is handled.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/temp_paths.h"
#include "child_process.h"

namespace hxtest {

// Runs `body` in a forked child after a signal's removal began there and checks that
// the child exits with 0, which `body` returns when it saw what it expected (a
// creation refused with its error told). `child` gets the child's id.
inline void runAfterRemovalBegan(const std::function<int()>& body, pid_t* child) {
    *child = fork();
    ASSERT_GE(*child, 0);
    if (*child == 0) {
        struct sigaction peer {};
        peer.sa_handler = [](int) {};
        sigemptyset(&peer.sa_mask);
        for (const int s : kEndingSignals) sigaddset(&peer.sa_mask, s);
        sigaddset(&peer.sa_mask, SIGURG);
        peer.sa_flags = SA_RESETHAND | SA_RESTART;
        sigaction(SIGTERM, &peer, nullptr);
        // Registering installs the registry's handler in front of the other copy's; the
        // path names no file.
        { const pwr::TempPath first("/nonexistent/removal-began-" + std::to_string(getpid())); }
        raise(SIGTERM);
        _exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(*child, &status, 0), *child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace hxtest
