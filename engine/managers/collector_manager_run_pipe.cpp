/*
 * Carries commands from signal handlers and stop requests to the running collection through one
 * process-wide pipe. The descriptors and flags are atomics outside the object, shared by the
 * posting and the reading side. A collection is announced, activated and finally deactivated; a
 * stop that comes between the first two is remembered in a flag, because post drops commands while
 * the pipe is inactive.
 */
#include "managers/collector_manager_run_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "managers/collector_manager.h"

namespace pwr {

namespace {

std::atomic<int> s_readEnd{-1};
std::atomic<int> s_writeEnd{-1};
std::atomic<bool> s_active{false};
std::atomic<bool> s_announced{false};
std::atomic<bool> s_stopRequested{false};

constexpr char c_handlerWarning[] = "WARNING: couldn't write to pipe in SIG handler";

}  // namespace

// Never destroyed: the stop that ends a collection at the process's exit posts
// into it, also when the collection made it first (after that stop was registered).
CollectionPipe& CollectionPipe::instance() {
    static CollectionPipe* const s_pipe = new CollectionPipe;
    return *s_pipe;
}

int CollectionPipe::open(const char*) { return ensureOpen() ? 0 : 1; }

bool CollectionPipe::ensureOpen() {
    if (isOpen()) {
        return true;
    }
    int ends[2];
    // Non-blocking ends let drain_i stop at an empty pipe and keep a signal handler from hanging
    // on a full one.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    s_readEnd = ends[0];
    s_writeEnd = ends[1];
    return true;
}

bool CollectionPipe::isOpen() const { return s_readEnd.load() >= 0 && s_writeEnd.load() >= 0; }

std::string CollectionPipe::toString() {
    return "Pipe: read = " + std::to_string(s_readEnd.load()) + ", write = " + std::to_string(s_writeEnd.load());
}

int CollectionPipe::getReadDescriptor_i() const { return s_readEnd.load(); }

int CollectionPipe::getWriteDescriptor_i() const { return s_writeEnd.load(); }

void CollectionPipe::drain_i() {
    int32_t command = 0;
    while (take(command) > 0) {
    }
}

// Stale commands are drained before the pipe goes active; draining afterwards could swallow a
// fresh stop.
void CollectionPipe::activate() {
    drain_i();
    s_active = true;
    if (s_stopRequested.load()) {
        post(CollectorManager::STOP);
    }
}

// Going inactive first makes later posts drop out, so they cannot refill the pipe after the drain.
void CollectionPipe::deactivate() {
    s_active = false;
    s_announced = false;
    s_stopRequested = false;
    drain_i();
}

void CollectionPipe::announceCollection() {
    s_stopRequested = false;
    s_announced = true;
}

void CollectionPipe::requestStop() {
    if (s_announced.load()) {
        s_stopRequested = true;
    }
    post(CollectorManager::STOP);
}

bool CollectionPipe::isActive() const { return s_active.load(); }

// A command dropped because no collection runs counts as success, so the handler prints no warning
// for it.
bool CollectionPipe::post(int32_t command) const noexcept {
    const int fd = s_writeEnd.load();
    if (!s_active.load() || fd < 0) {
        return true;
    }
    return ::write(fd, &command, sizeof(command)) == static_cast<ssize_t>(sizeof(command));
}

int CollectionPipe::take(int32_t& command) {
    const int fd = s_readEnd.load();
    if (fd < 0) {
        return 0;
    }
    ssize_t n;
    do {
        n = ::read(fd, &command, sizeof(command));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<int>(n);
}

// Restores errno because the write may change it in the middle of the interrupted code.
void pw_sig_handler_i(int signalNumber) {
    const int savedErrno = errno;
    const int32_t command = signalNumber == SIGCHLD ? CollectionPipe::c_childEvent : CollectorManager::STOP;
    if (!CollectionPipe::instance().post(command) && command == CollectorManager::STOP) {
        const ssize_t ignored = ::write(STDERR_FILENO, c_handlerWarning, sizeof(c_handlerWarning) - 1);
        (void)ignored;
    }
    errno = savedErrno;
}

}  // namespace pwr
