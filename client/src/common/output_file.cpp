/*
 * Opens output files as raw descriptors, creates the folders above them and writes to them, either
 * directly through writeAll or through a stream buffer. The buffer gathers up to 65,536 bytes and
 * hands them to writeAll when it is full, on sync and on close. The first errno it meets stays in
 * m_error; from then on it writes nothing more and close returns false.
 */
#include "utils/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

int openOutputFile(const std::string& path, OutputCreation creation, const OutputOptions& options) {
    // O_NOFOLLOW refuses a link only as the last part of the path; links among the folders are
    // still followed.
    const int flags = (options.readable ? O_RDWR : O_WRONLY) | (options.followLinks ? 0 : O_NOFOLLOW) | O_CLOEXEC |
                      creationFlags(creation);
    int descriptor = -1;
    do {
        descriptor = open(path.c_str(), flags, static_cast<mode_t>(options.permissions));
    } while (descriptor < 0 && errno == EINTR);
    keepFromForkedChildren(descriptor);
    return descriptor;
}

bool makeParentFolders(const std::string& path, std::string& folder, std::string& reason) {
    // Starting at 1 skips the root's slash, and what follows the last slash is not created:
    // "a/b/c.txt" makes "a/" and "a/b/".
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') continue;
        folder = path.substr(0, slash + 1);
        if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            reason = std::strerror(errno);
            return false;
        }
        // EEXIST tells only that the name is taken, so stat checks for a folder; a link to one
        // passes.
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
        // A write may be partial: if 4 of 10 bytes go out, the next round sends the remaining 6.
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

OutputFileBuffer::OutputFileBuffer(const std::string& path, OutputCreation creation)
    : OutputFileBuffer(openOutputFile(path, creation)) {}

// Owns the descriptor from here on. A negative one must arrive with errno still set by the failed
// open.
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
        // A repeated call, such as the destructor's, gives the first outcome again.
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
    // Resetting the pointers leaves the bytes in m_buffer, but `pending` must be counted before.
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
    // Success must differ from eof even when `ch` is eof, a request just to drain.
    return traits_type::not_eof(ch);
}

int OutputFileBuffer::sync() { return m_descriptor >= 0 && drain_i() ? 0 : -1; }

}  // namespace pwr
