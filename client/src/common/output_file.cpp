#include "utils/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pwr {

namespace {

constexpr std::size_t c_bufferSize = 65536;

int creationFlags(OutputCreation creation) {
    switch (creation) {
        case OutputCreation::Exclusive:
            return O_CREAT | O_EXCL;
        case OutputCreation::Append:
            return O_CREAT | O_APPEND;
        case OutputCreation::Truncate:
            break;
    }
    return O_CREAT | O_TRUNC;
}

// The descriptors kept from forked children, by number, in fixed storage: the child's
// handler runs between fork() and its return in the child, where only async-signal-safe
// calls are allowed. A mark names the file its descriptor was opened on; a descriptor
// closed elsewhere leaves its mark, which acts on nothing once the number names
// another file, and is replaced when the number is marked again. A mark is empty (0),
// being written (1) or set (2); one being written at the fork names a file nothing was
// written to yet.
constexpr int c_keptDescriptors = 65536;
struct Mark {
    std::atomic<int> state{0};
    dev_t device = 0;
    ino_t inode = 0;
};
Mark s_marks[c_keptDescriptors];
// One past the highest descriptor marked: the child's handler looks no further.
std::atomic<int> s_markedEnd{0};

// Async-signal-safe: a descriptor that swallows writes, or -1.
int openSink() {
    const int sink = open("/dev/null", O_RDWR | O_CLOEXEC);
    return sink >= 0 ? sink : static_cast<int>(memfd_create("hx-forked-child-sink", MFD_CLOEXEC));
}

// In the child of a fork: the parent's files are the parent's. The marks are the
// child's own from here on.
void silenceInChild() {
    const int savedErrno = errno;
    int sink = -1;
    const int end = s_markedEnd.load(std::memory_order_acquire);
    for (int descriptor = 0; descriptor < end; ++descriptor) {
        Mark& mark = s_marks[descriptor];
        if (mark.state.load(std::memory_order_acquire) != 2) continue;
        struct stat now {};
        if (descriptor != sink && fstat(descriptor, &now) == 0 && now.st_dev == mark.device &&
            now.st_ino == mark.inode) {
            if (sink < 0) sink = openSink();
            if (sink >= 0 && sink != descriptor) dup3(sink, descriptor, O_CLOEXEC);
        }
        mark.state.store(0, std::memory_order_release);
    }
    if (sink >= 0) close(sink);
    errno = savedErrno;
}

}  // namespace

void keepFromForkedChildren(int descriptor) {
    static const bool s_handlerInstalled = pthread_atfork(nullptr, nullptr, &silenceInChild) == 0;
    struct stat file {};
    if (!s_handlerInstalled || descriptor < 0 || descriptor >= c_keptDescriptors || fstat(descriptor, &file) != 0) {
        return;
    }
    Mark& mark = s_marks[descriptor];
    mark.state.store(1, std::memory_order_release);
    mark.device = file.st_dev;
    mark.inode = file.st_ino;
    mark.state.store(2, std::memory_order_release);
    int end = s_markedEnd.load(std::memory_order_relaxed);
    while (end <= descriptor && !s_markedEnd.compare_exchange_weak(end, descriptor + 1, std::memory_order_release)) {
    }
}

int openOutputFile(const std::string& path, OutputCreation creation, const OutputOptions& options) {
    const int flags = (options.readable ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC | creationFlags(creation);
    int descriptor = -1;
    do {
        descriptor = open(path.c_str(), flags, static_cast<mode_t>(options.permissions));
    } while (descriptor < 0 && errno == EINTR);
    keepFromForkedChildren(descriptor);
    return descriptor;
}

bool makeParentFolders(const std::string& path, std::string& folder, std::string& reason) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') continue;
        folder = path.substr(0, slash + 1);
        if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            reason = std::strerror(errno);
            return false;
        }
        struct stat status {};
        if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            reason = std::strerror(ENOTDIR);
            return false;
        }
    }
    return true;
}

bool writeAll(int descriptor, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(descriptor, next, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

OutputFileBuffer::OutputFileBuffer(const std::string& path, OutputCreation creation)
    : OutputFileBuffer(openOutputFile(path, creation)) {}

OutputFileBuffer::OutputFileBuffer(int descriptor) : m_descriptor(descriptor) {
    if (m_descriptor < 0) {
        m_error = errno;
        return;
    }
    m_buffer.resize(c_bufferSize);
    setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
}

OutputFileBuffer::~OutputFileBuffer() { close(); }

bool OutputFileBuffer::close() {
    if (m_descriptor < 0) {
        return m_error == 0;
    }
    const bool drained = drain_i();
    if (::close(m_descriptor) != 0 && m_error == 0) {
        m_error = errno;
    }
    m_descriptor = -1;
    setp(nullptr, nullptr);
    return drained && m_error == 0;
}

bool OutputFileBuffer::drain_i() {
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    if (m_error != 0) {
        return false;
    }
    if (pending > 0 && !writeAll(m_descriptor, m_buffer.data(), pending)) {
        m_error = errno;
        return false;
    }
    return true;
}

OutputFileBuffer::int_type OutputFileBuffer::overflow(int_type ch) {
    if (m_descriptor < 0 || !drain_i()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

int OutputFileBuffer::sync() { return m_descriptor >= 0 && drain_i() ? 0 : -1; }

}  // namespace pwr
