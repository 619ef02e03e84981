/*
 * Runs a command line through the shell and gathers what it prints, and builds the word that
 * starts an Android tool.
 */
#include "dumpsys/command_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "managers/connected_standby.h"

namespace pwr {

int PopenCommandRunner::run(const std::string& command, std::string& output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 1;
    char line[512];
    // fgets returns at most 511 characters at a time, so a longer line arrives in pieces that
    // append joins again.
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        output.append(line, std::strlen(line));
    }
    pclose(pipe);
    return 0;
}

std::string androidToolPath(const std::string& name) {
    const char* tools = std::getenv("HX_ANDROID_TOOLS");
    if (tools == nullptr || *tools == '\0') return name;
    std::string path = tools;
    if (path.back() != '/') path += '/';
    return shellWord(path + name);
}

}  // namespace pwr
