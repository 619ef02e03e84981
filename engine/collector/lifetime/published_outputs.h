// What a forking host of the telemetry library published in its output folder,
// read whole, and the differences between two readings, told as the host's
// "<key> <count>" line and one "<line> <name>" per file: a child's end must
// change no byte of it, and a second aggregation of the same collection must
// write the same bytes, but in the files that hold the engine's ids of the
// objects each read of the result makes anew (".pwr", ".hxbin").
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace hx_test {

using PublishedOutputs = std::map<std::string, std::string>;

// Every regular file of `folder` by name, but the host's own output ("output.txt").
inline PublishedOutputs readOutputs(const std::filesystem::path& folder) {
    PublishedOutputs files;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == "output.txt") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in),
                                                       std::istreambuf_iterator<char>());
    }
    return files;
}

// The outputs whose bytes a second aggregation of the same collection writes again.
inline PublishedOutputs repeatableOutputs(PublishedOutputs files) {
    for (auto at = files.begin(); at != files.end();) {
        const std::string extension = std::filesystem::path(at->first).extension().string();
        at = extension == ".pwr" || extension == ".hxbin" ? files.erase(at) : std::next(at);
    }
    return files;
}

// Prints "<key> <count>" and a line "<line> <name>" for each file that is not in
// both readings with the same bytes.
inline void tellDifferences(const PublishedOutputs& before, const PublishedOutputs& after, const char* key,
                            const char* line) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : before) {
        const auto found = after.find(name);
        if (found == after.end() || found->second != bytes) names.push_back(name);
    }
    for (const auto& [name, bytes] : after) {
        if (before.count(name) == 0) names.push_back(name);
    }
    std::printf("%s %zu\n", key, names.size());
    for (const std::string& name : names) std::printf("%s %s\n", line, name.c_str());
}

}  // namespace hx_test
