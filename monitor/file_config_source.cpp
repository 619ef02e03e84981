#include "file_config_source.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "config_builder.h"

namespace qvmon {

std::optional<std::string> FileConfigSource::Load(const QvmonConfig& config, const std::string& executable_dir) {
    const std::string path = BuildConfigFilePath(executable_dir, config);
    std::error_code ignored;
    std::ifstream file;
    if (!std::filesystem::is_directory(path, ignored)) {
        file.open(path, std::ios::binary);
    }
    if (!file.is_open()) {
        std::cerr << "Error: Cannot open config: " << path << "\n";
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return OverrideSamplingInterval(text, config.sampling_interval_ms);
}

}  // namespace qvmon
