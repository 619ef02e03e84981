/*
 * Moves trace text from one pipe to a temp file, then from that file to a caller's stream.
 * initialize opens both descriptors, action runs the poll loop of read_i once on the reader's
 * thread, and appendResults rewinds the temp file and copies it out. Writing and reading back
 * share the file offset of m_tempFd, so appendResults belongs after the thread has finished.
 * Failures are logged where they happen and travel upwards as return codes.
 */
#include "ftrace/ftrace_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

#include "base/log.h"
#include "base/temp_paths.h"
#include "utils/file_utils.h"

namespace pwr {

namespace {

constexpr size_t c_chunk = 65536;

void errnoWarning(const char* what, int errnum) {
    PW_LOGS(PW_LOG_WARNING) << what << ": errnum=" << errnum << ": " << std::strerror(errnum) << std::endl;
}

// write may take only part of the data, so the loop goes on from where it stopped. A return of 0
// counts as a failure, as retrying it could loop forever.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

// The directory must end in a slash because the path is plain concatenation: "/t/" with cpu 2
// gives "/t/per_cpu/cpu2/trace_pipe".
TraceReader::TraceReader(const std::string& tracingDirectory, int cpu, int stopEvent)
    : m_cpu(cpu),
      m_stopEvent(stopEvent),
      m_tracePath(cpu < 0 ? tracingDirectory + "trace_pipe"
                          : tracingDirectory + "per_cpu/cpu" + std::to_string(cpu) + "/trace_pipe") {}

// The stop event stays open, since this class did not create it.
TraceReader::~TraceReader() {
    if (m_traceFd >= 0) close(m_traceFd);
    if (m_tempFd >= 0) close(m_tempFd);
}

int TraceReader::initialize() {
    // O_NONBLOCK is what lets copyAvailable_i read until EAGAIN; a blocking read on an empty pipe
    // would never get back to the poll that watches the stop event.
    m_traceFd = open(m_tracePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_traceFd < 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: couldn't open path to file %s: %s\n", m_tracePath.c_str(),
               std::strerror(errno));
        return -1;
    }
    const std::string directory = hx_temp_directory_path();
    if (mkpath(directory) != 0) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Couldn't create a temp file for storing ftrace output from file %s!\n",
               m_tracePath.c_str());
        return -1;
    }
    // A private file, registered until it is unlinked at once: nothing is left behind whatever happens.
    std::string name = directory + "_halv_ftrace_" + std::to_string(getpid()) + "_XXXXXX";
    TempPath registration;
    m_tempFd = createRegisteredFile(name, 0, registration);
    if (m_tempFd < 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: couldn't open temp file for storing ftrace output from file %s: %s\n",
               m_tracePath.c_str(), std::strerror(errno));
        return -1;
    }
    // The open descriptor keeps the data reachable without a name; closing m_tempFd releases it.
    unlink(name.c_str());
    return 0;
}

int TraceReader::action(int, unsigned long, const void*, int& result) {
    result = read_i();
    return 1;
}

// An emptied pipe and an ended one both return 0, so callers must also look at ended, which is set
// here but not cleared.
int TraceReader::copyAvailable_i(bool& ended) {
    std::vector<char> buffer(c_chunk);
    for (;;) {
        const ssize_t count = read(m_traceFd, buffer.data(), buffer.size());
        if (count == 0) {
            ended = true;
            return 0;
        }
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            errnoWarning("read error", errno);
            return -1;
        }
        if (!writeAll(m_tempFd, buffer.data(), static_cast<size_t>(count))) {
            errnoWarning("write error", errno);
            return -1;
        }
    }
}

int TraceReader::read_i() {
    if (m_traceFd < 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: no open fd for ftrace path %s\n", m_tracePath.c_str());
        return 1;
    }
    bool ended = false;
    for (;;) {
        // The stop event is only polled, not read, so it stays raised for any other thread polling
        // it.
        pollfd fds[2] = {{m_traceFd, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            errnoWarning("poll error", errno);
            return 1;
        }
        // Hang-up and error also lead to a read, which then reports the end or the errno; ignoring
        // them would make poll return at once again and again.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (copyAvailable_i(ended) != 0) return 1;
            if (ended) return 0;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Stopped: what the pipe still holds belongs to the collection.
            return copyAvailable_i(ended) != 0 ? 1 : 0;
        }
    }
}

// Starting at offset 0 makes a repeated call append the whole text again. After a failed fwrite,
// bytes counts the complete chunks before it, while out may already hold part of the failed one.
int TraceReader::appendResults(FILE* out, uint64_t& bytes) const {
    if (lseek(m_tempFd, 0, SEEK_SET) != 0) {
        errnoWarning("lseek error", errno);
        return 1;
    }
    std::vector<char> chunk(c_chunk);
    for (;;) {
        const ssize_t count = read(m_tempFd, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            errnoWarning("read error", errno);
            return 1;
        }
        if (count == 0) break;
        if (std::fwrite(chunk.data(), 1, static_cast<size_t>(count), out) != static_cast<size_t>(count)) {
            errnoWarning("fwrite error", errno);
            std::fflush(out);
            return 1;
        }
        bytes += static_cast<uint64_t>(count);
    }
    std::fflush(out);
    return 0;
}

}  // namespace pwr
