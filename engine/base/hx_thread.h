// An engine thread: a POSIX worker that runs the request loop of one actor.
// The owner talks to it only through a private socket-pair channel of framed
// requests and responses, and joins it (optionally with a time limit) at the end.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace pwr {

class HXThreadActor {
public:
    virtual ~HXThreadActor() = default;
    // Performs one command; returning 1 ends the request loop after this request.
    virtual int action(int command, unsigned long size, const void* payload, int& result) = 0;
    // The result of a kill request.
    virtual int die() { return 0; }
    // Called once by HXThread::init; nonzero makes init fail.
    virtual int initialize() { return 0; }
};

// The channel's 16-byte header; a payload of `size` bytes follows it.
#pragma pack(push, 1)
struct HXThreadMessage {
    static constexpr int32_t c_command = 0;
    static constexpr int32_t c_kill = -1;
    static constexpr uint32_t c_maxPayload = 1048576;

    uint32_t idWord = 0;  // bits 0-30: request id; bit 31: response wanted
    int32_t kind = c_command;
    int32_t value = 0;    // command code in a request, result in a response
    uint32_t size = 0;

    int id() const { return static_cast<int32_t>(idWord << 1) >> 1; }
    bool wantsResponse() const { return (idWord >> 31) != 0; }
};
#pragma pack(pop)
static_assert(sizeof(HXThreadMessage) == 16, "thread message header is 16 bytes");

class HXThread {
public:
    enum State : uint8_t { CONSTRUCTED = 0, INITIALIZED = 1, RUNNING = 2, STOPPING = 3 };
    // Returned by timedJoin when the worker did not end in time.
    static constexpr int c_timedJoinTimedOut = -2;

    // The socket pair: end 0 belongs to the worker, end 1 to the owner.
    class Channel {
    public:
        Channel() = default;
        ~Channel() { destroy(); }
        Channel(const Channel&) = delete;
        Channel& operator=(const Channel&) = delete;

        bool init();
        void destroy();
        bool readRequestMessage(std::vector<char>& message);
        bool writeRequestMessage(const HXThreadMessage* message);
        bool readResponseMessage(std::vector<char>& message);
        bool writeResponseMessage(const HXThreadMessage* message);
        // Makes the owner's reads see the end of the channel once the worker has gone.
        void shutdownWorkerEnd();

    private:
        bool writeRequest_i(const void* data, size_t n);
        bool readRequest_i(void* data, size_t n);
        bool writeResponse_i(const void* data, size_t n);
        bool readResponse_i(void* data, size_t n);
        bool readMessage_i(bool request, std::vector<char>& message);
        bool writeMessage_i(bool request, const HXThreadMessage* message);

        int m_ends[2] = {-1, -1};
    };

    explicit HXThread(HXThreadActor* actor, int cpu = -1, void (*exitCallback)() = nullptr);
    virtual ~HXThread();
    HXThread(const HXThread&) = delete;
    HXThread& operator=(const HXThread&) = delete;

    int init();
    int start();
    int signal(int command, bool wantResponse, bool block);
    int signal(int command, unsigned long size, const void* payload, bool wantResponse, bool block);
    int readResponse(int id);
    int kill();
    int join();
    // Waits at most `milliseconds` for the worker; c_timedJoinTimedOut (and *timedOut set) when it is still running.
    int timedJoin(long milliseconds, bool* timedOut = nullptr);

    uint8_t getState() const { return m_state.load(); }
    Channel& getChannel() { return m_channel; }

    static void* run(void* thread);

private:
    int signal_i(int kind, int command, unsigned long size, const void* payload, bool wantResponse, bool block);
    int run_i();
    int startFailed_i(pthread_attr_t* attributes);

    HXThreadActor* m_actor;
    std::atomic<uint8_t> m_state{CONSTRUCTED};
    sem_t m_done{};
    bool m_semaphoreInitialized = false;
    Channel m_channel;
    pthread_t m_thread{};
    bool m_threadExists = false;
    int m_cpu;
    void (*m_exitCallback)();
};

}  // namespace pwr
