#include "executable_path.h"

#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace qvmon {

namespace {

constexpr const char* kSelfExeLink = "/proc/self/exe";
constexpr std::size_t kInitialLinkBuffer = 1024;
constexpr std::size_t kMaxLinkBuffer = 1 << 16;

}  // namespace

std::string DirectoryOfPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string GetExecutablePath() {
    // readlink cuts a long target silently; a full buffer means "maybe cut", so
    // grow it rather than return the directory of a truncated path.
    for (std::size_t size = kInitialLinkBuffer; size <= kMaxLinkBuffer; size *= 2) {
        std::vector<char> buffer(size, '\0');
        const ssize_t length = readlink(kSelfExeLink, buffer.data(), buffer.size());
        if (length <= 0) {
            break;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return DirectoryOfPath(std::string(buffer.data(), static_cast<std::size_t>(length)));
        }
    }
    throw std::runtime_error("Bad File Name");
}

}  // namespace qvmon
