#include "utils/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/output_file.h"

namespace pwr {

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a plain file";
}

bool fail(const std::string& path, const std::string& text, int errnum, std::string* why) {
    if (why != nullptr) {
        *why = path + ": " + text;
    }
    errno = errnum;
    return false;
}

}  // namespace

int openInputFile(const std::string& path, std::string* why) {
    // Non-blocking, so that opening a FIFO returns at once; cleared again for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int errnum = errno;
        fail(path, std::strerror(errnum), errnum, why);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int errnum = errno;
        ::close(fd);
        fail(path, std::strerror(errnum), errnum, why);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(path, std::string("is ") + kindOf(st.st_mode) + ", not a regular file",
             S_ISDIR(st.st_mode) ? EISDIR : EINVAL, why);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    keepFromForkedChildren(fd);
    return fd;
}

FILE* openInputStream(const std::string& path, std::string* why) {
    const int fd = openInputFile(path, why);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        const int errnum = errno;
        ::close(fd);
        fail(path, std::strerror(errnum), errnum, why);
    }
    return stream;
}

bool readInputFile(const std::string& path, std::string& content, std::string* why, uint64_t limitBytes) {
    const int fd = openInputFile(path, why);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char piece[65536];
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof(piece));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int errnum = errno;
            ::close(fd);
            return fail(path, std::strerror(errnum), errnum, why);
        }
        if (n == 0) {
            break;
        }
        if (text.size() + static_cast<uint64_t>(n) > limitBytes) {
            ::close(fd);
            return fail(path, "is larger than the limit of " + std::to_string(limitBytes) + " bytes", EFBIG, why);
        }
        text.append(piece, static_cast<size_t>(n));
    }
    ::close(fd);
    content = std::move(text);
    return true;
}

}  // namespace pwr
