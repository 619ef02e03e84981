#include "dumpsys/command_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "managers/connected_standby.h"

namespace pwr {

int PopenCommandRunner::run(const std::string& command, std::string& output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 1;
    char piece[512];
    while (std::fgets(piece, sizeof(piece), pipe) != nullptr) {
        output.append(piece, std::strlen(piece));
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
