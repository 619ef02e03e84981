#include "file_config_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "config_builder.h"

namespace qvmon {

namespace {

// The telemetry library refuses larger configuration documents.
constexpr std::size_t kMaxConfigBytes = 1048576;

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a plain file";
}

// The document at `path`, or no value after an "Error: ..." line. Only a regular
// file of at most kMaxConfigBytes is read, and the open never waits (a FIFO
// without a writer would block it for ever).
std::optional<std::string> ReadConfigFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        std::cerr << "Error: Cannot open config: " << path << "\n";
        if (error != ENOENT) {
            std::cerr << "Error: " << path << ": " << std::strerror(error) << "\n";
        }
        return std::nullopt;
    }
    struct stat st {};
    std::string problem;
    if (fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = std::string("is ") + KindOf(st.st_mode) + ", not a regular file";
    }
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
    std::optional<std::string> text = ReadConfigFile(path);
    if (!text.has_value()) {
        return std::nullopt;
    }
    return OverrideSamplingInterval(*text, config.sampling_interval_ms);
}

}  // namespace qvmon
