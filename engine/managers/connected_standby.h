// Runs the fixed command lines that put the machine into connected standby.
// The default runner hands each line to /bin/sh through fork/exec; tests
// install a recording runner so that nothing is ever suspended.
#pragma once

#include <string>

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // The command's wait status as waitpid reports it (0 on success), or -1
    // when it could not be run. `command` is one of the engine's own lines.
    virtual int run(const std::string& command) = 0;
};

class ShellCommandRunner : public CommandRunner {
public:
    int run(const std::string& command) override;
};

// `path` as one shell word: unchanged when it holds only plain path
// characters, else single-quoted.
std::string shellWord(const std::string& path);
