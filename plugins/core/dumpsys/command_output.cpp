#include "dumpsys/command_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace pwr {

namespace {

void closeBoth(int pipeEnds[2]) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

}  // namespace

int SpawnCommandRunner::run(const std::vector<std::string>& argv, std::string& output) {
    if (argv.empty()) return 1;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        closeBoth(pipeEnds);
        return 1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        errno = spawned;
        return 1;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(pipeEnds[0], buffer, sizeof(buffer));
        if (count > 0) {
            output.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

std::string androidToolPath(const std::string& name) {
    const char* tools = std::getenv("HX_ANDROID_TOOLS");
    if (tools == nullptr || *tools == '\0') return name;
    std::string path = tools;
    if (path.back() != '/') path += '/';
    return path + name;
}

}  // namespace pwr
