/*
 * Puts the root prefix from HX_SYSROOT in front of absolute paths and strips it again, reading the
 * variable afresh on every call.
 */
#include "utils/path_root.h"

#include <cstdlib>

namespace pwr {

std::string sysRoot() {
    const char* value = std::getenv("HX_SYSROOT");
    std::string root = value != nullptr ? value : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

std::string sysPath(const std::string& absolutePath) {
    if (absolutePath.empty() || absolutePath.front() != '/') {
        return absolutePath;
    }
    return sysRoot() + absolutePath;
}

std::string unrootedPath(const std::string& path) {
    const std::string root = sysRoot();
    if (root.empty() || path.compare(0, root.size(), root) != 0) {
        return path;
    }
    if (path.size() == root.size()) {
        return "/";
    }
    // The match must end at a slash: with root /r, /r/dev gives /dev but /rx stays whole.
    return path[root.size()] == '/' ? path.substr(root.size()) : path;
}

}  // namespace pwr
