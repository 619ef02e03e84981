#include "utils/file_utils.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace pwr {

bool check_env(const char* name) {
    if (name == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: NULL name passed to check_env!\n");
        return false;
    }
    const char* value = std::getenv(name);
    return value != nullptr && (std::strcmp(value, "Y") == 0 || std::strcmp(value, "y") == 0);
}

void getToolPath(std::string& path) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) {
        return;
    }
    const std::string exe(buffer, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    path = exe.substr(0, slash + 1);
}

}  // namespace pwr
