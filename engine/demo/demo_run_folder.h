// The folder one run of the demonstration test gets below the test's limit
// folder, made afresh so nothing of an earlier run is left in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace hx_test {

// The demonstration runs in "<dir>/cwd" with "<dir>/tmp" as its temporary folder,
// beside a regular file "<dir>/cwd/file"; <dir> is "<limit folder>/<group>-<name>".
inline std::filesystem::path freshDemoFolder(const std::string& group, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(HX_DEMO_LIMIT_DIR) / (group + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "cwd");
    std::filesystem::create_directories(dir / "tmp");
    std::ofstream(dir / "cwd" / "file") << "a regular file\n";
    return dir;
}

}  // namespace hx_test
