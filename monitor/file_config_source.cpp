#include "file_config_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "config_builder.h"
#include "utils/input_file.h"

namespace qvmon {

namespace {

// The telemetry library refuses larger configuration documents.
constexpr std::size_t kMaxConfigBytes = 1048576;

// The document at `path`, or no value after an "Error: ..." line. The open never
// waits on a file qvmon finds by itself, which must be a regular file; one the user
// names may also be a pipe or FIFO, whose open waits for a writer as a command-line
// tool's does. At most kMaxConfigBytes are read.
std::optional<std::string> ReadConfigFile(const std::string& path, bool named) {
    std::string why;
    const int fd = named ? pwr::openNamedInputFile(path, &why) : pwr::openInputFile(path, &why);
    if (fd < 0) {
        const int error = errno;
        std::cerr << "Error: Cannot open config: " << path << "\n";
        if (error != ENOENT) {
            std::cerr << "Error: " << why << "\n";
        }
        return std::nullopt;
    }
    std::string problem;
    std::string text;
    char piece[65536];
    while (problem.empty()) {
        const ssize_t n = read(fd, piece, sizeof(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::strerror(errno);
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
            problem = "is larger than the configuration limit of 1 MiB (" + std::to_string(kMaxConfigBytes) + " bytes)";
        } else {
            text.append(piece, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    if (!problem.empty()) {
        std::cerr << "Error: Cannot open config: " << path << "\n" << "Error: " << path << ": " << problem << "\n";
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> FileConfigSource::Load(const QvmonConfig& config, const std::string& executable_dir) {
    const std::string path = BuildConfigFilePath(executable_dir, config);
    std::optional<std::string> text = ReadConfigFile(path, !config.config_path.empty());
    if (!text.has_value()) {
        return std::nullopt;
    }
    return OverrideSamplingInterval(*text, config.sampling_interval_ms);
}

}  // namespace qvmon
