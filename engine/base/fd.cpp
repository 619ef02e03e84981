/*
 * Connects descriptors to select and poll loops and moves bytes through them. The set and poll
 * methods get their descriptor from the subclass through getReadDescriptor_i and
 * getWriteDescriptor_i, so Pipe plugs in by supplying its two ends. A waiting loop registers
 * descriptors first, waits, and then asks isReadable about the same set or entries.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace pwr {

void FD::addToReadSet(fd_set* set, int& maxDescriptor) {
    const int fd = getReadDescriptor_i();
    FD_SET(fd, set);
    if (fd > maxDescriptor) maxDescriptor = fd;
}

bool FD::isReadable(fd_set* set) { return FD_ISSET(getReadDescriptor_i(), set) != 0; }

void FD::addToReadSet(pollfd* entries, int count, int& used) {
    const int fd = getReadDescriptor_i();
    for (int i = 0; i < count; ++i) {
        if (entries[i].fd == fd) {
            entries[i].events = POLLIN;
            return;
        }
    }
    // With used at 2 and count at 4, entry 2 is filled and used becomes 3. Once used reaches
    // count, the descriptor is left out.
    if (used < count) {
        entries[used].fd = fd;
        entries[used].events = POLLIN;
        ++used;
    }
}

bool FD::isReadable(pollfd* entries, int count) {
    const int fd = getReadDescriptor_i();
    for (int i = 0; i < count; ++i) {
        if (entries[i].fd == fd) {
            return (entries[i].revents & POLLIN) != 0;
        }
    }
    return false;
}

void FD::addToWriteSet(fd_set* set) const { FD_SET(getWriteDescriptor_i(), set); }

void FD::addToWriteSet(pollfd* entries, int count) const {
    const int fd = getWriteDescriptor_i();
    for (int i = 0; i < count; ++i) {
        if (entries[i].fd == fd) {
            entries[i].events = POLLOUT;
            return;
        }
    }
}

int FD::read(void* buffer, unsigned long length) { return read_i(getReadDescriptor_i(), buffer, length); }

int FD::write(const void* buffer, unsigned long length) const {
    return write_i(getWriteDescriptor_i(), buffer, length);
}

int FD::read_i(int descriptor, void* buffer, unsigned long length) {
    const int n = static_cast<int>(::read(descriptor, buffer, static_cast<uint32_t>(length)));
    if (n < 0) {
        std::perror("pwr::FD::read_i error");
    }
    return n;
}

int FD::write_i(int descriptor, const void* buffer, unsigned long length) {
    const int n = static_cast<int>(::write(descriptor, buffer, length));
    if (n < 0) {
        std::perror("pwr::FD::write error");
    }
    return n;
}

Pipe::~Pipe() { close(); }

int Pipe::open() { return open(nullptr); }

int Pipe::open(const char*) {
    // Closing first keeps a reopened pipe from leaking its old ends, and leaves both fields at -1
    // if pipe() fails.
    close();
    int ends[2];
    if (pipe(ends) != 0) {
        std::perror("pwr::Pipe::pipe error");
        return 1;
    }
    m_read = ends[0];
    m_write = ends[1];
    return 0;
}

// Resetting the ends to -1 makes a second call do nothing, so the destructor can follow an
// explicit close without closing a number the system has since reused.
void Pipe::close() {
    if (m_read >= 0) ::close(m_read);
    if (m_write >= 0) ::close(m_write);
    m_read = -1;
    m_write = -1;
}

std::string Pipe::toString() {
    return "Pipe: read = " + std::to_string(m_read) + ", write = " + std::to_string(m_write);
}

}  // namespace pwr
