// In-process stand-in for the engine's kernel driver: answers the same request
// numbers and byte layouts as the real device at the configured driver version,
// keeps a register model for immediate reads and record payloads (an MSR it lacks
// is an error, not a zero), and produces
// a record stream for BEGIN, POLL, TRACEPOINT, NOTIFIER and END triggers: polled
// messages on the poll request in file mode and on its own timer in continuous mode.
// Its platform comes from the "driver" section of a simulated-platform profile
// (format in platform/profiles/README.md); the CPU count is the "cpuid" one.
// Where HX_SIM_SAMPLE_LOG names a file, each start truncates it and every
// sample taken at the base period on the driver's timer in continuous mode adds
// a line to it: how long after it was due its records were all stamped, in
// microseconds; 1 when the engine fetched continuous data since the sample
// before, 0 when that sample was still waiting (the engine then takes both at
// once); and when it was due, in nanoseconds after the start command. A test
// holds the records' lengths to what the machine let the driver and the engine
// keep, and the timer to the start command.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock_source.h"
#include "driver/driver_transport.h"
#include "environment/hx_aggregator_info.h"
#include "simdriver/sim_hotplug.h"
#include "simdriver/sim_wire.h"

namespace hxsim {

// One register of the model: a constant, a counter (base + per-second rate times
// the time since the driver was created) or a sequence (one value per sampling
// moment, the last repeating: the CPUs that read it at one moment read one value,
// as they would read a sensor).
// The counters of one record are all taken at one instant, as a driver reading them
// back to back on one CPU sees them: ratios of counters (APERF/MPERF) stay exact even
// when the thread that builds the record is preempted between two reads.
// Bits cleared by a read-and-clear stay clear while a sequence repeats its last value.
struct SimRegister {
    uint64_t value = 0;
    double perSecond = 0;
    std::vector<uint64_t> sequence;
    size_t next = 0;
    uint64_t cleared = 0;
    // The moment of the sequence's latest step (0: not read yet).
    uint64_t steppedAt = 0;
};

struct SimEvent {
    std::string name;
    uint64_t afterUs = 0;  // after the start command
    int cpu = 0;
};

struct SimProfile {
    uint64_t version = wire::version(2, 16, 12);
    bool present = true;
    int cpus = 4;
    std::map<int, std::map<std::string, uint16_t>> names;  // kind (0 tracepoints, 1 notifiers, 2 collectors) -> name -> id
    std::vector<_hx_aggregator_info> aggregators;
    // "MSR:<cpu|*>:<address>", "PCI:<bus>.<device>.<function>.<offset>", ... (see the format).
    std::map<std::string, SimRegister> registers;
    uint64_t pacingUs = 10000;
    bool selfPaced = true;
    std::vector<SimEvent> tracepoints;
    std::vector<SimEvent> notifiers;
    std::vector<SimTopologyChange> topologyChanges;
    int openErrno = 0;
    int readErrno = 0;
    std::map<uint32_t, int> requestErrno;
    size_t queueLimit = 64u << 20;  // bytes held before records are dropped

    static SimProfile defaults();
};

class SimulatedDriver : public pwr::DriverTransport {
public:
    explicit SimulatedDriver(SimProfile profile);
    ~SimulatedDriver() override;

    // Null with `error` set when the profile cannot be read; an empty path gives the defaults.
    static std::shared_ptr<SimulatedDriver> fromProfileFile(const std::string& path, std::string& error);
    static std::shared_ptr<SimulatedDriver> fromProfileText(const std::string& text, std::string& error);

    int open(const char* path, int flags) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    ssize_t read(int fd, void* buffer, size_t length) override;
    int close(int fd) override;
    int access(const char* path, int mode) override;

    struct Request {
        uint32_t number;
        std::vector<uint8_t> input;
        uint32_t outLength;
    };
    std::vector<Request> requests() const;
    // Register value as the model answers it now (for tests).
    uint64_t registerValue(const std::string& key);
    uint64_t producedRecords() const;
    uint64_t droppedRecords() const;

private:
    using Message = wire::MessageConfig;
    enum class State { Idle, Running, Draining };

    int handle_i(uint32_t request, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength);
    int configure_i(const uint8_t* in, size_t length, bool continuous);
    int immediate_i(const uint8_t* in, size_t length, uint8_t* out, uint32_t outLength);
    void start_i();
    void stop_i();
    void emit_i(uint8_t trigger, uint64_t tracepointBit, uint64_t notifierBit, int eventCpu);
    // Starts the next sampling moment: reads until the next one see one value of a sequence.
    void nextMoment_i() { ++m_moment; }
    void emitOnCpus_i(const Message& message, int eventCpu);
    void emitMessage_i(const Message& message, uint16_t cpu);
    // The CPUs' timed offline and online changes that are due by now, while a collection runs.
    void advanceHotPlug_i();
    uint64_t now_i();
    std::string registerKey_i(const wire::Descriptor& d, uint16_t cpu) const;
    // The register's value with its counter taken at steady-clock instant `atNs`.
    uint64_t readRegister_i(const std::string& key, uint64_t atNs);
    SimRegister* findRegister_i(const std::string& key);
    // An MSR the profile does not give this CPU: the processor faults on it, so
    // the driver cannot read or write it (other kinds of unlisted register read 0).
    bool missingMsr_i(const std::string& key);
    // After a read of `read`: the register's `mask` bits cleared, the others as read.
    void clearRegisterBits_i(const std::string& key, uint64_t read, uint64_t mask);
    void pacer_i();

    SimProfile m_profile;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<int> m_fds;
    std::vector<Request> m_requests;
    std::map<uint16_t, std::string> m_collectorNames;
    std::map<std::string, uint64_t> m_written;
    std::vector<Message> m_messages;
    uint16_t m_pollingMs = 0;
    uint32_t m_intervalUs = 0;
    uint32_t m_continuousSize = 0;
    bool m_continuous = false;  // configured by the continuous setup rather than the driver information
    std::vector<uint64_t> m_telemetryBars;
    State m_state = State::Idle;
    std::deque<uint8_t> m_queue;
    std::vector<uint64_t> m_lastStamp;
    // The current sampling moment: a poll, a BEGIN or END, a tick of the driver's own
    // timer (its polls and context switches on every CPU), a scripted event or an immediate read.
    uint64_t m_moment = 0;
    std::ofstream m_sampleLog;
    bool m_fetchedSinceSample = true;
    uint64_t m_produced = 0;
    uint64_t m_dropped = 0;
    uint64_t m_startNs = 0;
    SimHotPlug m_hotPlug;
    // The time stamps of drivers before 2.4 (which stamp with the time-stamp
    // counter). Held here, not as a static made at the first stamp: the stop of a
    // collection that a process's exit ends still stamps its last records.
    pwr::HXTSCClock m_tsc;
    uint64_t m_createdNs;
    std::thread m_pacer;
    bool m_pacing = false;
};

}  // namespace hxsim
