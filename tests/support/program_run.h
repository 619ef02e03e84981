// Runs a program as a user does from a shell, in a folder of the test's choosing, and
// keeps what it prints on each stream apart: the tests of a command line judge where
// the usage goes as well as the status.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hxtest {

struct ProgramRun {
    int status = -1;  // the exit status, or 128 + the signal that ended the program
    int signal = 0;   // the signal that ended the program; 0 when it exited
    std::string out;
    std::string err;
};

inline std::string readAll(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, got);
    return text;
}

// Runs `program` with `args` in `folder`, standard input from /dev/null, the variables of
// `environment` set over the test's own. With `output` standard output goes to that file
// (a full device, say) and `out` stays empty; `prepare`, when given, runs in the child just
// before the program starts (to change its mounts, say) and ends the child with status 126
// when it answers false.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& folder,
                             const std::vector<std::pair<std::string, std::string>>& environment = {},
                             const std::string& output = {}, const std::function<bool()>& prepare = {}) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ProgramRun run;
    if (out == nullptr || err == nullptr) return run;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int input = open("/dev/null", O_RDONLY);
        const int outputFd = output.empty() ? fileno(out) : open(output.c_str(), O_WRONLY);
        if (input < 0 || outputFd < 0 || dup2(input, 0) < 0 || dup2(outputFd, 1) < 0 || dup2(fileno(err), 2) < 0 ||
            chdir(folder.c_str()) != 0) {
            _exit(127);
        }
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        if (prepare && !prepare()) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    run.out = readAll(out);
    run.err = readAll(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

}  // namespace hxtest
