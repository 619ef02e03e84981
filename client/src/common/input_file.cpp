/*
 * Opens files for reading only when they are of a kind the caller accepts, and can read one whole
 * within a size limit. The open functions all end in openInputOfKinds, which opens first and then
 * checks the descriptor it got; the stream and whole-file readers build on the variant that takes
 * regular files alone. A failure closes what was opened, sets errno and, when the caller passed a
 * string, puts the path and reason in it.
 */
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
    // errno is set last, since building the text above may change it. The false result lets
    // callers return this call directly.
    errno = errnum;
    return false;
}

// Closes `fd` (when open) and fails with the system's reason `errnum`; -1.
int failOpen(int fd, const std::string& path, int errnum, std::string* why) {
    // The reason was passed by value, so closing cannot overwrite it.
    if (fd >= 0) {
        ::close(fd);
    }
    fail(path, std::strerror(errnum), errnum, why);
    return -1;
}

// What an open refused says it wanted: "a regular file", with the other kinds taken.
std::string wantedOf(InputKinds kinds) {
    if (kinds.pipes && kinds.devices) return ", not a regular file, pipe or device";
    if (kinds.pipes) return ", not a regular file or pipe";
    if (kinds.devices) return ", not a regular file or device";
    return ", not a regular file";
}

}  // namespace

// A pipe or FIFO, when taken, is opened as a command-line tool opens one: the open
// waits for a writer (a FIFO's writer waits for a reader in turn), and reads wait for
// the writer's data until it closes its end. Anything else is opened without waiting.
int openInputOfKinds(const std::string& path, InputKinds kinds, std::string* why) {
    struct stat st {};
    // The kind must be known before the open, because O_NONBLOCK decides whether opening a FIFO
    // waits for a writer. A failed stat is not reported here; the open below gives the reason.
    const bool fifo = kinds.pipes && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    const int waiting = fifo ? 0 : O_NONBLOCK;
    int fd;
    // An open that waits for a FIFO's writer can be interrupted by a signal, and is then simply
    // tried again.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | waiting);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return failOpen(-1, path, errno, why);
    }
    // The descriptor is examined, not the path, so the check applies to what was really opened
    // even if the path has changed since the stat.
    if (fstat(fd, &st) != 0) {
        return failOpen(fd, path, errno, why);
    }
    const bool device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    // A FIFO passes only if the stat saw it too, since otherwise it was opened without waiting for
    // its writer.
    if (!S_ISREG(st.st_mode) && !(fifo && S_ISFIFO(st.st_mode)) && !(kinds.devices && device)) {
        ::close(fd);
        fail(path, std::string("is ") + kindOf(st.st_mode) + wantedOf(kinds), S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
             why);
        return -1;
    }
    // O_NONBLOCK was meant for the open alone; left set, a read could fail with EAGAIN instead of
    // waiting for data.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    keepFromForkedChildren(fd);
    return fd;
}

int openInputFile(const std::string& path, std::string* why) { return openInputOfKinds(path, InputKinds{}, why); }

// Devices stay refused here, as only pipes are switched on.
int openNamedInputFile(const std::string& path, std::string* why) {
    InputKinds kinds;
    kinds.pipes = true;
    return openInputOfKinds(path, kinds, why);
}

FILE* openInputStream(const std::string& path, std::string* why) {
    const int fd = openInputFile(path, why);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        // On success the stream owns the descriptor, but after a failed fdopen it must be closed
        // here. The error is saved first because close may change errno.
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
    const auto tooLarge = [limitBytes] {
        return "is larger than the limit of " + std::to_string(limitBytes) + " bytes";
    };
    struct stat st {};
    // Refuses early by the reported size: 22 bytes against a limit of 10 fail before anything is
    // read. A size equal to the limit passes.
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > limitBytes) {
        ::close(fd);
        return fail(path, tooLarge(), EFBIG, why);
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
        // The size is checked again while reading, because a file can grow or hold more than it
        // reported. The check precedes the append, so the text never exceeds the limit.
        if (text.size() + static_cast<uint64_t>(n) > limitBytes) {
            ::close(fd);
            return fail(path, tooLarge(), EFBIG, why);
        }
        text.append(piece, static_cast<size_t>(n));
    }
    ::close(fd);
    // The caller's string is replaced only after a complete read; on any failure it keeps its old
    // content.
    content = std::move(text);
    return true;
}

}  // namespace pwr
