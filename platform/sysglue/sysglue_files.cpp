// OS-interface library stand-in: sleeping and whole-file operations on the
// files of a run's temporary directory.
#include "sysglue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "utils/output_file.h"

namespace {

// Backs a small C interface with sleeping, an existence test and a whole-file copy. The copy reads
// its source block by block and hands each block to a loop that finishes partial writes, while a
// small owner class holds both descriptors so that an early return still closes them. The
// existence test answers 0 for a file that is there, and the copy returns 0 or an errno value.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Leaves -1 behind, so the destructor does not close a descriptor that the caller now owns.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" {

void GKW_Sleep(unsigned int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

unsigned int GKW_Check_File_Exists(const char* name) {
    struct stat st {};
    return name != nullptr && ::stat(name, &st) == 0 ? 0u : 1u;
}

unsigned int GKW_Copy_File(const char* destination, const char* source) {
    if (destination == nullptr || source == nullptr) {
        return EINVAL;
    }
    Fd in(::open(source, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        return static_cast<unsigned int>(errno);
    }
    // The source is already open here, so a bad source leaves the old destination in place. The
    // old name has to go first because the output is created exclusively; a destination that never
    // existed is no error.
    if (::unlink(destination) != 0 && errno != ENOENT) {
        return static_cast<unsigned int>(errno);
    }
    Fd out(pwr::openOutputFile(destination, pwr::OutputCreation::Exclusive, {false, 0600}));
    if (out.get() < 0) {
        return static_cast<unsigned int>(errno);
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return static_cast<unsigned int>(errno);
        }
        if (n == 0) {
            break;
        }
        if (!writeAll(out.get(), buffer, static_cast<size_t>(n))) {
            return errno != 0 ? static_cast<unsigned int>(errno) : EIO;
        }
    }
    // Closed by hand because close can report a late write error, which the destructor would drop.
    return ::close(out.release()) == 0 ? 0u : static_cast<unsigned int>(errno);
}

}  // extern "C"
