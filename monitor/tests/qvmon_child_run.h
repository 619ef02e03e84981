// Child-process runs of the qvmon end-to-end tests: the argument and
// environment vectors, built before fork so the child only execs (it must
// never return into the test runner), and a run on a pseudo-terminal whose
// output the test can watch and answer with keystrokes.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvmon_test {

using Env = std::map<std::string, std::string>;

inline int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// The test runner's environment with `env` laid over it; inherited names
// starting with `drop_prefix` (when not empty) are left out.
struct Launch {
    Launch(std::vector<std::string> command_line, const Env& env, const std::string& drop_prefix = "")
        : command(std::move(command_line)) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            const bool dropped = !drop_prefix.empty() && name.rfind(drop_prefix, 0) == 0;
            if (env.count(name) == 0 && !dropped) environment.push_back(entry);
        }
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
        for (std::string& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    [[noreturn]] void Exec() {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    std::vector<std::string> command;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

struct TerminalOutcome {
    int exit_code = -1;
    std::string out;
};

// Runs `launch` on a pseudo-terminal (standard output and error both reach
// it), of the given size when one is given; on_output sees all output so far
// and may write keystrokes to the terminal. Carriage returns are dropped; a
// child still running after `give_up_after` is killed.
inline TerminalOutcome RunOnTerminal(Launch& launch, std::chrono::seconds give_up_after,
                                     const std::function<void(const std::string&, int)>& on_output,
                                     const winsize* size = nullptr) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, size);
    if (pid == 0) launch.Exec();
    TerminalOutcome outcome;
    const auto give_up = std::chrono::steady_clock::now() + give_up_after;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 200) <= 0) continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\r') outcome.out += buffer[i];
        }
        if (on_output) on_output(outcome.out, master);
    }
    if (std::chrono::steady_clock::now() >= give_up) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    outcome.exit_code = ExitCodeOf(status);
    return outcome;
}

}  // namespace qvmon_test
