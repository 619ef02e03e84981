/*
 * Keeps bytes in a temporary file reached only through one descriptor, with -1 for no file. open()
 * must succeed before writeAt() and readAt(), which do not check the descriptor. Both take
 * explicit offsets, so they share no file position.
 */
#include "writer_plugins/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/temp_paths.h"
#include "utils/file_utils.h"

namespace hxwriters {

SpillFile::~SpillFile() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = other.m_fd;
        // Stops other's destructor from closing the descriptor this object now owns.
        other.m_fd = -1;
    }
    return *this;
}

bool SpillFile::open() {
    if (m_fd >= 0) {
        return true;
    }
    const std::string dir = pwr::hx_temp_directory_path();
    if (dir.empty()) {
        return false;
    }
    std::string name = dir + "_halv_" + std::to_string(getpid()) + "_XXXXXX";
    // Registered until it is unlinked, so that no moment leaves it behind.
    pwr::TempPath registration;
    m_fd = pwr::createRegisteredFile(name, 0, registration);
    if (m_fd < 0) {
        return false;
    }
    unlink(name.c_str());
    return true;
}

bool SpillFile::writeAt(std::uint64_t offset, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = pwrite(m_fd, data, size, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        // A short write moves all three on: if 6 of 10 bytes at offset 100 are written, the next
        // pass writes 4 at 106.
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
        offset += static_cast<std::uint64_t>(wrote);
    }
    return true;
}

long SpillFile::readAt(std::uint64_t offset, char* dst, std::size_t n) const {
    for (;;) {
        const ssize_t got = pread(m_fd, dst, n, static_cast<off_t>(offset));
        // A short count is returned as it is; only an interrupted call is repeated.
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
}

bool SpillFile::truncate() { return m_fd >= 0 && ftruncate(m_fd, 0) == 0; }

}  // namespace hxwriters
