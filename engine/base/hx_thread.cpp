/*
 * Runs one actor on its own POSIX thread, carrying framed requests to it and responses back over a
 * socket pair. The owner calls init, then start, then signals as needed, ends the loop with kill
 * or a command the actor treats as final, and last calls join or timedJoin. signal_i frames a
 * request on end 1; run_i reads it from end 0, calls the actor and answers under the same id,
 * which readResponse looks for. Both threads use the atomic m_state, and m_done tells timedJoin
 * that the loop is over.
 */
#include "base/hx_thread.h"

#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"

namespace pwr {

namespace {

constexpr const char* c_hxThreadLogTag = "hxthread";

// Process-wide request ids: the first request that wants a response gets 0.
std::atomic<int> g_requestId{-1};

// Keeps 31 bits of the counter and sign-extends bit 30, exactly as HXThreadMessage::id() does, so
// an id still compares equal after its trip through idWord. Raw 5 stays 5, while raw 0x40000000
// becomes -1073741824.
int nextRequestId() {
    const unsigned int raw = static_cast<unsigned int>(g_requestId.fetch_add(1) + 1);
    return static_cast<int32_t>((raw & 0x7FFFFFFFu) << 1) >> 1;
}

void logErrno(const char* what, int errnum) {
    PW_LOGS_TAG(c_hxThreadLogTag, PW_LOG_WARNING)
        << what << ": errnum=" << errnum << ": " << std::strerror(errnum) << std::endl;
}

}  // namespace

// ---- Channel ----

bool HXThread::Channel::init() {
    destroy();
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_ends) != 0) {
        // errno is saved before anything else runs, since later calls may overwrite it.
        const int errnum = errno;
        m_ends[0] = m_ends[1] = -1;
        logErrno("socketpair error", errnum);
        return false;
    }
    return true;
}

void HXThread::Channel::destroy() {
    for (int& end : m_ends) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
}

// Uses shutdown rather than close, so the descriptor number stays owned by m_ends until destroy.
// Responses already queued can still be read by the owner; after them its reads return 0.
void HXThread::Channel::shutdownWorkerEnd() {
    if (m_ends[0] >= 0) {
        shutdown(m_ends[0], SHUT_RDWR);
    }
}

namespace {

bool sendAll(int fd, const void* data, size_t n, const char* failure) {
    // MSG_NOSIGNAL turns a write to a channel that was shut down into an EPIPE error; without it
    // SIGPIPE would by default end the whole process.
    const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(n)) {
        if (sent < 0) std::perror(failure);
        else std::fprintf(stderr, "%s\n", failure);
        return false;
    }
    return true;
}

bool readAll(int fd, void* data, size_t n, const char* failure) {
    const ssize_t got = read(fd, data, n);
    // The end of the stream shows up as a read of 0 bytes, which sets no errno, so it takes the
    // plain fprintf branch.
    if (got != static_cast<ssize_t>(n)) {
        if (got < 0) std::perror(failure);
        else std::fprintf(stderr, "%s\n", failure);
        return false;
    }
    return true;
}

}  // namespace

bool HXThread::Channel::writeRequest_i(const void* data, size_t n) {
    return sendAll(m_ends[1], data, n, "error when writing request");
}

bool HXThread::Channel::readRequest_i(void* data, size_t n) {
    return readAll(m_ends[0], data, n, "error when reading request");
}

bool HXThread::Channel::writeResponse_i(const void* data, size_t n) {
    return sendAll(m_ends[0], data, n, "error when writing response");
}

bool HXThread::Channel::readResponse_i(void* data, size_t n) {
    return readAll(m_ends[1], data, n, "error when reading response");
}

// Reads one frame and leaves header and payload back to back in message. False means the stream
// can no longer be relied on to stand at a frame start, so both run_i and readResponse stop
// reading after it.
bool HXThread::Channel::readMessage_i(bool request, std::vector<char>& message) {
    HXThreadMessage header;
    const bool headerRead =
        request ? readRequest_i(&header, sizeof(header)) : readResponse_i(&header, sizeof(header));
    if (!headerRead) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING,
                   request ? "WARNING: couldn't read request message header!\n"
                           : "WARNING: couldn't read response message header!\n");
        return false;
    }
    // The size is checked before the resize, so a bad header cannot cause a huge allocation.
    // 1048576 is still accepted and 1048577 is refused with its payload left unread.
    if (header.size > HXThreadMessage::c_maxPayload) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: invalid payload size %u received!\n",
                   static_cast<unsigned int>(header.size));
        return false;
    }
    message.resize(sizeof(header) + header.size);
    std::memcpy(message.data(), &header, sizeof(header));
    // An empty payload must skip the second read, which would otherwise wait for bytes that belong
    // to the next frame.
    if (header.size == 0) {
        return true;
    }
    char* payload = message.data() + sizeof(header);
    const bool payloadRead = request ? readRequest_i(payload, header.size) : readResponse_i(payload, header.size);
    if (!payloadRead) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING,
                   request ? "WARNING: couldn't read request message payload!\n"
                           : "WARNING: couldn't read response message payload!\n");
        return false;
    }
    return true;
}

// Expects message->size bytes to follow the header directly in memory. Header and payload go out
// as two sends without a lock, so each end needs a single writer at a time to keep frames whole.
bool HXThread::Channel::writeMessage_i(bool request, const HXThreadMessage* message) {
    const bool headerWritten = request ? writeRequest_i(message, sizeof(*message))
                                       : writeResponse_i(message, sizeof(*message));
    if (!headerWritten) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING,
                   request ? "WARNING: couldn't write request message header!\n"
                           : "WARNING: couldn't write response message header!\n");
        return false;
    }
    if (message->size == 0) {
        return true;
    }
    const char* payload = reinterpret_cast<const char*>(message) + sizeof(*message);
    const bool payloadWritten =
        request ? writeRequest_i(payload, message->size) : writeResponse_i(payload, message->size);
    if (!payloadWritten) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING,
                   request ? "WARNING: couldn't write request message payload!\n"
                           : "WARNING: couldn't write response message payload!\n");
        return false;
    }
    return true;
}

bool HXThread::Channel::readRequestMessage(std::vector<char>& message) { return readMessage_i(true, message); }

bool HXThread::Channel::writeRequestMessage(const HXThreadMessage* message) { return writeMessage_i(true, message); }

bool HXThread::Channel::readResponseMessage(std::vector<char>& message) { return readMessage_i(false, message); }

bool HXThread::Channel::writeResponseMessage(const HXThreadMessage* message) {
    return writeMessage_i(false, message);
}

// ---- HXThread ----

HXThread::HXThread(HXThreadActor* actor, int cpu, void (*exitCallback)())
    : m_actor(actor), m_cpu(cpu), m_exitCallback(exitCallback) {}

// The worker uses this object until it has posted m_done, so a started thread must be joined
// before its HXThread is destroyed.
HXThread::~HXThread() {
    m_channel.destroy();
    if (m_semaphoreInitialized) {
        sem_destroy(&m_done);
    }
}

int HXThread::init() {
    if (!m_channel.init()) {
        return -1;
    }
    // If the actor is null or refuses, the channel is released and the state does not advance to
    // INITIALIZED, so start on a new object keeps failing.
    if (m_actor == nullptr || m_actor->initialize() != 0) {
        m_channel.destroy();
        if (m_semaphoreInitialized) {
            sem_destroy(&m_done);
            m_semaphoreInitialized = false;
        }
        return -1;
    }
    m_state = INITIALIZED;
    return 0;
}

// Shared way out for failures in start. It undoes the semaphore and puts the state back to
// INITIALIZED, so start may be tried again; attributes is null when there is no attribute object
// to destroy.
int HXThread::startFailed_i(pthread_attr_t* attributes) {
    if (attributes != nullptr && pthread_attr_destroy(attributes) != 0) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: Thread attr destroy failed!\n");
    }
    if (m_semaphoreInitialized) {
        sem_destroy(&m_done);
        m_semaphoreInitialized = false;
    }
    m_state = INITIALIZED;
    return -1;
}

int HXThread::start() {
    const uint8_t state = m_state.load();
    if (state != INITIALIZED) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: invalid thread state %u!\n",
                   static_cast<unsigned int>(state));
        return -1;
    }
    // RUNNING must be set before pthread_create, because run_i returns 0 at once if it finds
    // another state.
    m_state = RUNNING;
    if (sem_init(&m_done, 0, 0) != 0) {
        logErrno("sem_init error", errno);
        return startFailed_i(nullptr);
    }
    // Recorded right away so that each later failure path, and the destructor, knows there is a
    // semaphore to destroy.
    m_semaphoreInitialized = true;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: Thread attr init failed!\n");
        return startFailed_i(nullptr);
    }
    if (m_cpu >= 0) {
        // Processor numbers start at 0, so with 8 online 7 is accepted and 8 refused. The
        // CPU_SETSIZE test keeps CPU_SET within the fixed-size mask.
        if (m_cpu >= sysconf(_SC_NPROCESSORS_ONLN) || m_cpu >= CPU_SETSIZE) {
            PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: Requested logical processor not present!\n");
            return startFailed_i(&attributes);
        }
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(m_cpu, &cpus);
        // Setting the affinity in the attributes pins the worker from its first instruction,
        // rather than some time after it has started.
        if (pthread_attr_setaffinity_np(&attributes, sizeof(cpus), &cpus) != 0) {
            PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: Thread affinity request failed!\n");
            return startFailed_i(&attributes);
        }
    }
    const int rc = pthread_create(&m_thread, &attributes, &HXThread::run, this);
    // pthread functions return their error code instead of setting errno, so rc itself is logged.
    if (rc != 0) {
        logErrno("Thread creation failed.\n", rc);
        return startFailed_i(&attributes);
    }
    m_threadExists = true;
    if (m_cpu >= 0) {
        cpu_set_t cpus;
        const int got = pthread_getaffinity_np(m_thread, sizeof(cpus), &cpus);
        if (got != 0) {
            logErrno("Retrieving thread affinity info failed.\n", got);
        }
    }
    if (pthread_attr_destroy(&attributes) != 0) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: Thread attr destroy failed!\n");
    }
    return 0;
}

int HXThread::signal(int command, bool wantResponse, bool block) {
    return signal_i(HXThreadMessage::c_command, command, 0, nullptr, wantResponse, block);
}

int HXThread::signal(int command, unsigned long size, const void* payload, bool wantResponse, bool block) {
    return signal_i(HXThreadMessage::c_command, command, size, payload, wantResponse, block);
}

// Builds one frame and sends it. The result depends on the flags: the response value when
// blocking, the request id when a response is wanted but not awaited, 0 when none is wanted, and
// -1 when the write fails. A null payload forces the size to 0 whatever size was passed.
int HXThread::signal_i(int kind, int command, unsigned long size, const void* payload, bool wantResponse,
                       bool block) {
    const uint32_t size32 = static_cast<uint32_t>(size);
    std::vector<char> buffer(sizeof(HXThreadMessage) + (payload != nullptr ? size32 : 0));
    HXThreadMessage header;
    header.kind = kind;
    header.value = command;
    header.size = payload != nullptr ? size32 : 0;
    if (block && !wantResponse) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: cannot block if you don't require a response!\n");
        block = false;
    }
    int id = 0;
    if (wantResponse) {
        id = nextRequestId();
        // Bit 31 asks for a response, so id 5 is sent as 0x80000005. Without a response the word
        // stays 0.
        header.idWord = (static_cast<uint32_t>(id) & 0x7FFFFFFFu) | 0x80000000u;
    }
    std::memcpy(buffer.data(), &header, sizeof(header));
    if (header.size > 0) {
        std::memcpy(buffer.data() + sizeof(header), payload, header.size);
    }
    if (!m_channel.writeRequestMessage(reinterpret_cast<const HXThreadMessage*>(buffer.data()))) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: write error\n");
        return -1;
    }
    if (block) {
        return readResponse(id);
    }
    return wantResponse ? id : 0;
}

// Responses with other ids are dropped while searching, so outstanding ids must be collected in
// the order they were sent. With 4 and 5 pending, asking for 5 first discards the answer to 4; a
// blocking signal discards earlier answers in the same way.
int HXThread::readResponse(int id) {
    std::vector<char> message;
    while (m_channel.readResponseMessage(message)) {
        HXThreadMessage header;
        std::memcpy(&header, message.data(), sizeof(header));
        if (header.id() == id) {
            return header.value;
        }
    }
    PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: couldn't read response!\n");
    return -1;
}

// Blocks until the actor's die() has run and returns its result. The thread itself still has to be
// joined afterwards.
int HXThread::kill() {
    if (m_state.load() != RUNNING || !m_threadExists) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: killing a thread that isn't running?!\n");
        return -1;
    }
    return signal_i(HXThreadMessage::c_kill, 0, 0, nullptr, true, true);
}

int HXThread::join() {
    if (!m_threadExists) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: joining a thread that isn't there?!\n");
        return -1;
    }
    void* exitValue = nullptr;
    const int rc = pthread_join(m_thread, &exitValue);
    if (rc != 0) {
        logErrno("pthread_join error", rc);
        return -1;
    }
    // Cleared so that a second join returns -1 instead of passing a finished pthread_t to
    // pthread_join again.
    m_threadExists = false;
    // run allocated this int for the exit value, and ownership passes to the joiner, which frees
    // it.
    int* cell = static_cast<int*>(exitValue);
    const int result = cell != nullptr ? *cell : -1;
    delete cell;
    return result;
}

int HXThread::timedJoin(long milliseconds, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!m_threadExists || !m_semaphoreInitialized) {
        PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: joining a thread that isn't there?!\n");
        return -1;
    }
    timespec deadline{};
    // sem_timedwait measures its deadline against CLOCK_REALTIME, so the start time must come from
    // the same clock.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (milliseconds % 1000) * 1000000L;
    // tv_nsec must stay below one second. Adding 1500 ms to 10 s and 600000000 ns gives 11 s and
    // 1100000000 ns, which carries to 12 s and 100000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(&m_done, &deadline) != 0) {
        const int errnum = errno;
        // A signal handler may interrupt the wait. The deadline is absolute, so retrying does not
        // lengthen the total time.
        if (errnum == EINTR) {
            continue;
        }
        if (errnum == ETIMEDOUT) {
            if (timedOut != nullptr) {
                *timedOut = true;
            }
            return c_timedJoinTimedOut;
        }
        logErrno("sem_timedwait error in HXThread::timedJoin", errnum);
        return -1;
    }
    // The post is the worker's last use of the object, so this join waits only for the thread to
    // return. After a timeout nothing has been consumed and the call may be repeated.
    return join();
}

void* HXThread::run(void* thread) {
    auto* self = static_cast<HXThread*>(thread);
    auto* cell = new int(self->run_i());
    if (sem_post(&self->m_done) != 0) {
        logErrno("sem_post error", errno);
    }
    return cell;
}

int HXThread::run_i() {
    if (m_state.load() != RUNNING) {
        return 0;
    }
    // Also becomes the thread's exit value, so join returns the result of the last request
    // handled, or -1 if reading a request failed.
    int result = 0;
    std::vector<char> message;
    while (m_state.load() == RUNNING) {
        if (!m_channel.readRequestMessage(message)) {
            result = -1;
            break;
        }
        HXThreadMessage header;
        std::memcpy(&header, message.data(), sizeof(header));
        if (header.kind == HXThreadMessage::c_kill) {
            // The state changes before the response is written, so an owner that has its kill
            // answer already sees STOPPING and a second kill is refused.
            m_state = STOPPING;
            result = m_actor->die();
            header.value = result;
        } else {
            const int action = m_actor->action(header.value, header.size,
                                               header.size > 0 ? message.data() + sizeof(header) : nullptr, result);
            header.value = result;
            // The response is a bare header on the stack. Leaving the request's size here would
            // make writeMessage_i send memory beyond it.
            header.size = 0;
            if (action == 1) {
                m_state = STOPPING;
                // Runs on the worker thread before the response is sent, and only when the action
                // ends the loop, not on a kill.
                if (m_exitCallback != nullptr) {
                    m_exitCallback();
                }
            }
        }
        // The header still holds the request's idWord, which is how the answer carries the right
        // id.
        if (header.wantsResponse() && !m_channel.writeResponseMessage(&header)) {
            PW_LOG_TAG(c_hxThreadLogTag, PW_LOG_WARNING, "WARNING: couldn't write response in run_i!\n");
        }
    }
    // Whatever ended the loop, the owner must not wait for answers from it any more.
    m_state = STOPPING;
    // Both ends stay open in this process, so without the shutdown an owner waiting in
    // readResponse would block forever after the worker ended.
    m_channel.shutdownWorkerEnd();
    return result;
}

}  // namespace pwr
