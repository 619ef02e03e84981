// Keeps the engine and its plug-in libraries loaded until the process ends,
// as the release build does (its unique symbols make every unload of them a
// no-op), so that a test sees what a later session there inherits from an
// earlier one. Call it while a session has them loaded.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hx_test {

// The engine libraries of this executable's collector tree that are now kept
// loaded; empty when none was loaded.
inline std::vector<std::string> keepEngineLoaded() {
    namespace fs = std::filesystem;
    const fs::path engine = fs::read_symlink("/proc/self/exe").parent_path() / "collectors" / "halvorix";
    std::vector<fs::path> libraries{engine / "libhalvorix.so"};
    for (const fs::directory_entry& entry : fs::directory_iterator(engine / "plugins")) {
        if (entry.path().extension() == ".so") libraries.push_back(entry.path());
    }
    std::vector<std::string> kept;
    for (const fs::path& library : libraries) {
        // NOLOAD finds the loaded library without loading anything; NODELETE outlives every dlclose.
        if (dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) {
            kept.push_back(library.filename().string());
        }
    }
    return kept;
}

}  // namespace hx_test
