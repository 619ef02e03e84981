/*
 * Plays the sampling driver in process: ioctl requests configure messages, start and stop
 * collection, and sampling turns each message into records in one byte queue, drained by read or
 * by the continuous data request. Samples come from the start and stop commands, poll requests and
 * an optional pacer thread. Register values come from the profile, overlaid by what was written.
 * One mutex guards the shared state; methods ending in _i expect it held, except pacer_i, which
 * takes it itself. Messages must be configured before the start, since the start command samples
 * them at once.
 */
#include "simdriver/simulated_driver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock_source.h"
#include "simdriver/sim_instant.h"

namespace hxsim {

namespace {

// These kinds index the profile's name tables and are also the offsets added to the base name
// request number.
constexpr int c_tracepoints = 0, c_notifiers = 1, c_collectors = 2;
// Bits of a message's trigger byte. This c_poll is a trigger and is distinct from wire::c_poll,
// the request that fires it.
constexpr uint8_t c_begin = 0x01, c_poll = 0x02, c_notifier = 0x04, c_tracepoint = 0x08, c_end = 0x10;
// These two stand in a message's CPU field in place of a CPU number, so they must be tested before
// the field is used as an index.
constexpr uint16_t c_allCpus = 0xFFFE, c_anyCpu = 0xFFFF;
// The start, the end and the timers: no CPU's own event.
constexpr int c_noEventCpu = -1;
// How far apart a record's stamp and its registers' time may be read.
constexpr uint64_t c_instantWithinNs = 50000;

uint64_t steadyNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// Collector ids follow the order of the list, from MSR 0 through PMT 9 to WAKELOCK 12.
// registerKey_i goes by the name and not the id, so the order may change, but a changed spelling
// would lose the address part of the key.
SimProfile SimProfile::defaults() {
    SimProfile p;
    uint16_t id = 0;
    for (const char* name : {"MSR", "PCI", "MMIO", "IPC", "CONFIGDB", "TELEM", "IOCTL", "PCH-MAILBOX", "MAILBOX", "PMT",
                             "WAKEUP", "PROC-NAME", "WAKELOCK"}) {
        p.names[c_collectors][name] = id++;
    }
    p.names[c_tracepoints]["CONTEXT-SWITCH"] = 0;
    // With no notifier names, the name request for this kind replies with just its 4 leading
    // bytes, a count of 0 and the filler.
    p.names[c_notifiers];
    return p;
}

// The hot-plug script is built from m_profile because the parameter has been moved from by then,
// which needs m_profile to be declared first. The creation time is the zero point for registers
// that grow at a rate.
SimulatedDriver::SimulatedDriver(SimProfile profile)
    : m_profile(std::move(profile)), m_hotPlug(m_profile.topologyChanges, m_profile.cpus), m_createdNs(steadyNs()) {
    for (const auto& entry : m_profile.names[c_collectors]) {
        m_collectorNames[entry.second] = entry.first;
    }
    // The size of this vector serves as the CPU count everywhere else, and is at least 1 so that
    // CPU 0 can be sampled even with a profile of no CPUs.
    m_lastStamp.assign(static_cast<size_t>(std::max(1, m_profile.cpus)), 0);
}

// The pacer is told to stop under the lock but joined outside it, because it must take the mutex
// again to leave its wait. Descriptors still open are closed after that.
SimulatedDriver::~SimulatedDriver() {
    std::thread pacer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pacing = false;
        pacer = std::move(m_pacer);
    }
    m_wake.notify_all();
    if (pacer.joinable()) pacer.join();
    for (int fd : m_fds) ::close(fd);
}

int SimulatedDriver::open(const char*, int) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_profile.openErrno != 0 || !m_profile.present) {
        errno = m_profile.openErrno != 0 ? m_profile.openErrno : ENOENT;
        return -1;
    }
    // An eventfd gives a real descriptor number from the kernel, so it cannot coincide with
    // another file open in the process. Nothing is read from or written to it; it only identifies
    // the opening.
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd >= 0) m_fds.insert(fd);
    return fd;
}

int SimulatedDriver::close(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fds.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return ::close(fd);
}

int SimulatedDriver::access(const char*, int) {
    if (!m_profile.present) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

// Handlers return 0 or an errno value, which is turned into the usual -1 and errno at the end,
// after the lock is released and a stopped pacer is joined, so that neither step can overwrite
// errno.
int SimulatedDriver::ioctl(int fd, unsigned long request, void* argument) {
    const auto number = static_cast<uint32_t>(request);
    std::thread finished;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fds.count(fd) == 0 || argument == nullptr) {
            errno = EBADF;
            return -1;
        }
        const wire::IoctlBlock arg = wire::readIoctlBlock(argument);
        // The request is logged before any fault or handler is applied, so requests that fail
        // appear in the log as well.
        m_requests.push_back({number, std::vector<uint8_t>(arg.in, arg.in + arg.inLength), arg.outLength});
        // A scripted errno replaces the handler altogether: a start command given a fault neither
        // samples nor changes the state.
        auto fault = m_profile.requestErrno.find(number);
        result = fault != m_profile.requestErrno.end() ? fault->second
                                                       : handle_i(number, arg.in, arg.inLength, arg.out, arg.outLength);
        // After a stop the thread object is moved out and joined below, once the mutex is free.
        // Joining here would deadlock, as the pacer needs the mutex to see that m_pacing is false.
        // It also leaves m_pacer empty for the next start.
        if (!m_pacing && m_pacer.joinable()) finished = std::move(m_pacer);
    }
    // Wakes readers waiting for records or for the end of the run, and the pacer if it has to
    // stop.
    m_wake.notify_all();
    if (finished.joinable()) finished.join();
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

// Carries out one request and returns 0 or an errno value. Requests that a driver version does not
// know give ENOTTY, like an unknown number, and reply sizes are checked before anything is written
// to the output.
int SimulatedDriver::handle_i(uint32_t request, const uint8_t* in, uint32_t inLength, uint8_t* out,
                              uint32_t outLength) {
    const uint64_t version = m_profile.version;
    switch (request) {
        case wire::c_version:
            if (outLength < 8) return EINVAL;
            wire::put(out, version, 8);
            return 0;
        case wire::c_nameIds + c_tracepoints:
        case wire::c_nameIds + c_notifiers:
        case wire::c_nameIds + c_collectors: {
            // u16 count, 2 unused bytes, then {u16 id, u16 kind, u16 name length with its NUL, name}.
            const int kind = static_cast<int>(request - wire::c_nameIds);
            std::vector<uint8_t> reply;
            wire::append(reply, m_profile.names[kind].size(), 2);
            wire::append(reply, 0, 2);
            for (const auto& entry : m_profile.names[kind]) {
                wire::append(reply, entry.second, 2);
                wire::append(reply, static_cast<uint64_t>(kind), 2);
                wire::append(reply, entry.first.size() + 1, 2);
                reply.insert(reply.end(), entry.first.begin(), entry.first.end());
                reply.push_back(0);
            }
            // The reply is built in full first, so a short buffer gets an error and no partial
            // list.
            if (reply.size() > outLength) return ENOSPC;
            std::copy(reply.begin(), reply.end(), out);
            return 0;
        }
        case wire::c_aggregators: {
            if (version < wire::version(2, 13, 0)) return ENOTTY;
            const size_t count = std::min(m_profile.aggregators.size(), wire::c_maxAggregators);
            // Three aggregators need 4 + 3 * 22 = 70 bytes.
            if (outLength < 4 + count * wire::c_aggregatorRecord) return ENOSPC;
            wire::put(out, count, 4);
            for (size_t i = 0; i < count; ++i) {
                const _hx_aggregator_info& a = m_profile.aggregators[i];
                uint8_t* at = out + 4 + i * wire::c_aggregatorRecord;
                wire::put(at, a.reserved0, 8);
                wire::put(at + 8, a.guid, 4);
                wire::put(at + 12, a.size, 4);
                wire::put(at + 16, a.endpointId, 2);
                wire::put(at + 18, a.pciLocation, 2);
                wire::put(at + 20, a.reserved1, 2);
            }
            return 0;
        }
        case wire::c_topologyChanges: {
            if (version <= wire::version(2, 3, 1)) return ENOTTY;
            advanceHotPlug_i();
            const std::vector<SimTopologyChange> changes = m_hotPlug.happened();
            // The 4096-byte reply bounds the list: (4096 - 2) / 18 leaves room for 227 changes,
            // and later ones are left out.
            const size_t count = std::min(changes.size(), (wire::c_topologyReply - 2) / wire::c_topologyRecord);
            if (outLength < 2 + count * wire::c_topologyRecord) return ENOSPC;
            wire::put(out, count, 2);
            for (size_t i = 0; i < count; ++i) {
                const SimTopologyChange& c = changes[i];
                uint8_t* at = out + 2 + i * wire::c_topologyRecord;
                wire::put(at, c.timestamp, 8);
                wire::put(at + 8, c.type, 4);
                wire::put(at + 12, c.cpu, 2);
                wire::put(at + 14, c.core, 2);
                wire::put(at + 16, c.package, 2);
            }
            return 0;
        }
        case wire::c_driverInfo:
            return configure_i(in, inLength, false);
        case wire::c_continuousSetup:
            if (inLength < 4) return EINVAL;
            // The first 4 bytes are the buffer size, and the rest is the same configuration buffer
            // that the file mode request carries.
            m_continuousSize = static_cast<uint32_t>(wire::get(in, 4));
            return configure_i(in + 4, inLength - 4, true);
        case wire::c_intervalUs:
            if (version <= wire::version(2, 16, 11)) return ENOTTY;
            if (inLength < 4) return EINVAL;
            m_intervalUs = static_cast<uint32_t>(wire::get(in, 4));
            return 0;
        case wire::c_telemetryBars:
            m_telemetryBars.clear();
            // A tail shorter than 8 bytes is ignored.
            for (uint32_t at = 0; at + 8 <= inLength; at += 8) m_telemetryBars.push_back(wire::get(in + at, 8));
            return 0;
        case wire::c_command:
        case wire::c_legacyCommand: {
            const bool withCounts = request == wire::c_command;
            if (withCounts && version < wire::version(2, 0, 1)) return ENOTTY;
            if (inLength < 4) return EINVAL;
            const auto command = static_cast<uint32_t>(wire::get(in, 4));
            // Commands 3 to 5 are accepted without an effect on the state; with the newer request
            // they still return the counts.
            if (command < 1 || command > 5) return EINVAL;
            if (command == wire::c_start) start_i();
            if (command == wire::c_stop) stop_i();
            // The counts are taken after the command has run, so a stop includes the records of
            // its end event. An output below 16 bytes gets no counts, yet the command still
            // succeeds.
            if (withCounts && outLength >= 16) {
                wire::put(out, m_produced, 8);
                wire::put(out + 8, m_dropped, 8);
            }
            return 0;
        }
        case wire::c_poll:
            if (m_state == State::Running) {
                nextMoment_i();
                emit_i(c_poll, 0, 0, c_noEventCpu);
            }
            return 0;
        case wire::c_continuousData: {
            if (outLength < 4) return EINVAL;
            // Set even when the queue turns out empty: the sample log reports whether a fetch was
            // made between samples, not whether it found data.
            m_fetchedSinceSample = true;
            // Whole records only; what does not fit stays queued for the next request.
            std::vector<uint8_t> block;
            size_t at = 0;
            while (m_queue.size() - at >= wire::c_recordHeader) {
                // Bytes 13 and 14 of a record hold its payload length, low byte first. With 0x10
                // and 0x01 there the record takes 15 + 16 + 256 = 287 bytes.
                const size_t size = wire::c_recordHeader + m_queue[at + 13] + (m_queue[at + 14] << 8);
                if (block.size() + size > outLength - 4u) break;
                block.insert(block.end(), m_queue.begin() + static_cast<long>(at),
                             m_queue.begin() + static_cast<long>(at + size));
                at += size;
            }
            m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<long>(at));
            wire::put(out, block.size(), 4);
            std::copy(block.begin(), block.end(), out + 4);
            return 0;
        }
        case wire::c_immediate:
            return immediate_i(in, inLength, out, outLength);
        default:
            return ENOTTY;
    }
}

// Parses into a local list and swaps it in at the end, so a malformed buffer leaves the earlier
// messages, state and queue as they were. An empty buffer is valid and removes all messages.
// Success returns the driver to Idle and discards records not yet fetched.
int SimulatedDriver::configure_i(const uint8_t* in, size_t length, bool continuous) {
    const wire::Layout layout = wire::layoutOf(m_profile.version);
    std::vector<Message> messages;
    if (length > 0) {
        if (length < layout.top) return EINVAL;
        const size_t count = wire::get(in, 2);
        const auto polling = layout.top == 4 ? static_cast<uint16_t>(wire::get(in + 2, 2)) : uint16_t{0};
        size_t at = layout.top;
        for (size_t i = 0; i < count; ++i) {
            Message m;
            // Each message starts where the previous one ended, and 0 bytes used means that it
            // does not fit in what is left.
            const size_t used = wire::readMessage(in + at, length - at, layout, m);
            if (used == 0) return EINVAL;
            at += used;
            messages.push_back(std::move(m));
        }
        m_pollingMs = polling;
    }
    m_messages = std::move(messages);
    m_continuous = continuous;
    m_state = State::Idle;
    m_queue.clear();
    return 0;
}

// Address fields at their record offsets in each kind's descriptor.
std::string SimulatedDriver::registerKey_i(const wire::Descriptor& d, uint16_t cpu) const {
    auto name = m_collectorNames.find(d.collector);
    const std::string kind = name != m_collectorNames.end() ? name->second : "#" + std::to_string(d.collector);
    if (kind == "MSR") return "MSR:" + std::to_string(cpu) + ":" + hex(d.field(6, 8));
    if (kind == "PCI")
        return "PCI:" + std::to_string(d.field(6, 4)) + "." + std::to_string(d.field(10, 4)) + "." +
               std::to_string(d.field(14, 4)) + "." + hex(d.field(18, 4));
    if (kind == "MMIO") return "MMIO:" + hex(d.field(10, 8));
    if (kind == "IPC") return "IPC:" + hex(d.field(6, 2)) + "." + hex(d.field(8, 2)) + "." + hex(d.field(10, 8));
    if (kind == "CONFIGDB") return "CONFIGDB:" + hex(d.field(6, 4));
    if (kind == "TELEM") return std::string("TELEM:") + (d.field(8, 1) ? "PMC" : "PUNIT") + "." + hex(d.field(6, 2));
    if (kind == "PMT")
        return "PMT:" + hex(d.field(18, 4)) + "." + std::to_string(d.field(22, 2)) + "." + std::to_string(d.field(14, 4));
    if (kind == "PCH-MAILBOX") return "PCH-MAILBOX:" + hex(d.field(30, 4));
    if (kind == "MAILBOX") return "MAILBOX:" + hex(d.field(22, 8));
    return kind;
}

SimRegister* SimulatedDriver::findRegister_i(const std::string& key) {
    auto it = m_profile.registers.find(key);
    if (it == m_profile.registers.end() && key.compare(0, 4, "MSR:") == 0) {
        // An MSR without an entry for its own CPU falls back to one for all CPUs, so MSR:3:0x10 is
        // looked up again as MSR:*:0x10. The returned register is then shared, including its
        // position in a sequence.
        it = m_profile.registers.find("MSR:*:" + key.substr(key.find(':', 4) + 1));
    }
    return it == m_profile.registers.end() ? nullptr : &it->second;
}

// Only MSRs can be missing; an unknown register of another kind reads as 0. A value written
// earlier does not count here, just the profile's entries.
bool SimulatedDriver::missingMsr_i(const std::string& key) {
    return key.compare(0, 4, "MSR:") == 0 && findRegister_i(key) == nullptr;
}

// A written value takes precedence over the profile from then on. Otherwise a register either
// steps through a sequence or grows linearly from the creation of the driver: value 100 at 1000
// per second reads 600 after half a second.
uint64_t SimulatedDriver::readRegister_i(const std::string& key, uint64_t atNs) {
    auto written = m_written.find(key);
    if (written != m_written.end()) return written->second;
    SimRegister* found = findRegister_i(key);
    if (found == nullptr) return 0;
    SimRegister& r = *found;
    if (!r.sequence.empty()) {
        // A sequence steps at most once per moment, so all reads of one sample see the same entry.
        // Starting with next at 0, the sequence 5, 7 gives 5, then 7 at the next moment, and then
        // stays at 7. Bits cleared from an entry come back only with a step.
        if (r.steppedAt != m_moment && r.next < r.sequence.size()) {
            r.cleared = 0;
            r.steppedAt = m_moment;
            ++r.next;
        }
        return r.sequence[std::max<size_t>(r.next, 1) - 1] & ~r.cleared;
    }
    return r.value + static_cast<uint64_t>(r.perSecond * static_cast<double>(atNs - m_createdNs) / 1e9);
}

void SimulatedDriver::clearRegisterBits_i(const std::string& key, uint64_t read, uint64_t mask) {
    SimRegister* r = findRegister_i(key);
    if (r != nullptr && !r->sequence.empty() && m_written.count(key) == 0) {
        r->cleared |= mask;  // the next entry of the sequence is the hardware's own next value
        return;
    }
    // The result is stored as a written value, so the register no longer follows its rate: 0xFF
    // read with mask 0x0F reads as 0xF0 until it is written again.
    m_written[key] = read & ~mask;
}

// Looking at a register counts as a moment of its own, so a call can move a sequence on to its
// next entry.
uint64_t SimulatedDriver::registerValue(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    nextMoment_i();
    return readRegister_i(key, steadyNs());
}

// Handles one register access outside the message queue: exactly one descriptor, run at once, with
// no record produced. A message for every CPU or any CPU uses CPU 0.
int SimulatedDriver::immediate_i(const uint8_t* in, size_t length, uint8_t* out, uint32_t outLength) {
    const wire::Layout layout = wire::layoutOf(m_profile.version);
    Message m;
    if (wire::readMessage(in, length, layout, m) == 0 || m.descriptors.size() != 1) return EINVAL;
    uint16_t cpu = m.cpu;
    if (cpu == c_anyCpu || cpu == c_allCpus) cpu = 0;
    if (cpu >= m_lastStamp.size()) return EINVAL;
    const wire::Descriptor& d = m.descriptors.front();
    if (m_collectorNames.count(d.collector) == 0) return EINVAL;
    const std::string key = registerKey_i(d, cpu);
    // A missing MSR fails writes as well as reads, and the check comes before the new moment so
    // that a failed access moves no sequence.
    if (missingMsr_i(key)) return EIO;
    nextMoment_i();
    if (d.access == 0) {
        if (d.size == 0 || d.size > 8 || outLength < d.size) return EINVAL;
        wire::put(out, readRegister_i(key, steadyNs()), d.size);
        return 0;
    }
    // Plain and masked writes share this formula, because a descriptor without a mask field keeps
    // the default mask of all ones. With 0xF0 stored, mask 0x0F and value 0x5A, the result is
    // 0xFA.
    m_written[key] = (readRegister_i(key, steadyNs()) & ~d.mask) | (d.value & d.mask);
    return 0;
}

// The clock used for record stamps depends on the driver version. It is separate from steadyNs,
// which times the pacer and the register growth, so the two must not be compared.
uint64_t SimulatedDriver::now_i() {
    if (m_profile.version >= wire::version(2, 4, 0)) return pwr::getTimevalNano();
    return m_tsc.getTime();
}

// Samples one message on one CPU into a single record. The record is queued whole or not at all.
void SimulatedDriver::emitMessage_i(const Message& message, uint16_t cpu) {
    if (m_hotPlug.offline(cpu)) return;  // an offline CPU samples nothing
    for (const wire::Descriptor& d : message.descriptors) {
        // One missing MSR suppresses the whole record. The check runs over all descriptors before
        // the first read, since reading can step a sequence and a masked read can clear bits.
        if (d.access != 1 && missingMsr_i(registerKey_i(d, cpu))) return;  // no value to send
    }
    std::vector<uint8_t> payload;
    // The stamp and the registers' time are taken together: a thread preempted
    // while it fills a long message must not stamp values read long before.
    const Instant sampled = readTogether(steadyNs, [this] { return now_i(); }, c_instantWithinNs);
    const uint64_t sampledNs = sampled.steadyNs;
    const uint64_t now = sampled.stamp;
    for (const wire::Descriptor& d : message.descriptors) {
        if (d.access == 1) continue;  // plain writes produce no value
        const size_t width = std::min<size_t>(d.size, 8);
        const std::string key = registerKey_i(d, cpu);
        const uint64_t value = readRegister_i(key, sampledNs);
        wire::append(payload, value, width);
        // A read under a mask is a read-and-clear from 2.16.11: the record holds
        // the value as read, then the mask's bits are cleared. Older drivers only read.
        if (d.access == 2 && m_profile.version >= wire::version(2, 16, 11)) clearRegisterBits_i(key, value, d.mask);
        // A value has at most 8 bytes, and a larger size is filled with zeros so that later values
        // keep their offsets: size 12 gives 8 value bytes and 4 zeros.
        payload.resize(payload.size() + (d.size - width), 0);
    }
    // Stamps on one CPU never go backwards, even if the clock does; a reading below the last stamp
    // repeats that stamp.
    const uint64_t stamp = std::max(now, m_lastStamp[cpu]);
    m_lastStamp[cpu] = stamp;
    std::vector<uint8_t> record;
    wire::appendRecord(record, stamp, cpu, message, payload);
    // A record that would pass the limit is counted as dropped and left out entirely, so the queue
    // keeps whole records. The registers have been read by then, so its read-and-clear still took
    // effect.
    if (m_queue.size() + record.size() > m_profile.queueLimit) {
        ++m_dropped;
        return;
    }
    m_queue.insert(m_queue.end(), record.begin(), record.end());
    ++m_produced;
}

void SimulatedDriver::advanceHotPlug_i() {
    // Elapsed time is measured from the start command, so the script stands still outside a run.
    if (m_state == State::Running) m_hotPlug.advance(steadyNs() - m_startNs, now_i());
}

// An event of one CPU (a context switch, a tracepoint, a notifier) runs the driver
// on that CPU: it reads there the messages of every CPU, of any one and of that CPU
// alone. The start, the end and the timers read every CPU's messages on each CPU,
// a message of any one CPU on the first and a CPU's own message on that CPU.
void SimulatedDriver::emitOnCpus_i(const Message& message, int eventCpu) {
    // Brings the offline set up to date first, because emitMessage_i skips offline CPUs.
    advanceHotPlug_i();
    const auto cpus = static_cast<uint16_t>(m_lastStamp.size());
    if (eventCpu != c_noEventCpu) {
        if (message.cpu == c_allCpus || message.cpu == c_anyCpu || message.cpu == eventCpu) {
            emitMessage_i(message, static_cast<uint16_t>(eventCpu));
        }
    } else if (message.cpu == c_allCpus) {
        for (uint16_t cpu = 0; cpu < cpus; ++cpu) emitMessage_i(message, cpu);
    } else if (message.cpu == c_anyCpu) {
        emitMessage_i(message, 0);
    } else if (message.cpu < cpus) {
        // A message for a CPU beyond the simulated count reaches no branch and is silently not
        // sampled.
        emitMessage_i(message, message.cpu);
    }
}

// Samples the messages that ask for this trigger. For tracepoints and notifiers the message must
// also have the event's bit set, so an event with bit 0 matches nothing. The caller begins the
// moment, which lets several calls share one set of sequence values.
void SimulatedDriver::emit_i(uint8_t trigger, uint64_t tracepointBit, uint64_t notifierBit, int eventCpu) {
    for (const Message& m : m_messages) {
        if ((m.triggers & trigger) == 0) continue;
        if (trigger == c_tracepoint && (m.tracepoints & tracepointBit) == 0) continue;
        if (trigger == c_notifier && (m.notifiers & notifierBit) == 0) continue;
        // A polled message with an interval of its own follows its own timer only.
        if (trigger == c_poll && m.intervalMs != 0) continue;
        emitOnCpus_i(m, eventCpu);
    }
    m_wake.notify_all();
}

// Resets the queue and counts and samples the start event before the pacer exists. m_startNs must
// be set before the hot-plug script and the pacer, which both measure from it.
void SimulatedDriver::start_i() {
    m_queue.clear();
    m_produced = 0;
    m_dropped = 0;
    m_state = State::Running;
    m_startNs = steadyNs();
    m_sampleLog.close();
    // Nothing has been sampled yet, so the first line of the log does not report a missed fetch.
    m_fetchedSinceSample = true;
    if (const char* log = std::getenv("HX_SIM_SAMPLE_LOG"); log != nullptr && *log != '\0') {
        m_sampleLog.open(log, std::ios::trunc);
    }
    m_hotPlug.start(now_i());
    nextMoment_i();
    emit_i(c_begin, 0, 0, c_noEventCpu);
    // The new thread first waits for the mutex held by the current request, so it begins after the
    // start event is queued. A thread that is still running or not yet joined is not replaced, as
    // assigning over a joinable thread ends the program.
    if (m_profile.selfPaced && !m_pacing && !m_pacer.joinable()) {
        m_pacing = true;
        m_pacer = std::thread(&SimulatedDriver::pacer_i, this);
    }
}

// The end event is sampled while still Running, because hot-plug changes advance only in that
// state. Draining then lets read hand out the remaining records before it reports the end. A stop
// outside a run does nothing.
void SimulatedDriver::stop_i() {
    if (m_state != State::Running) return;
    nextMoment_i();
    emit_i(c_end, 0, 0, c_noEventCpu);
    m_state = State::Draining;
    m_pacing = false;
}

// Samples on the driver's own timer: context switches and scripted events at the
// base period, polled messages at that period only in continuous mode (the engine
// polls in file mode), and polled messages with an interval of their own at it.
void SimulatedDriver::pacer_i() {
    using Clock = std::chrono::steady_clock;
    const auto& tracepoints = m_profile.names[c_tracepoints];
    const auto& notifiers = m_profile.names[c_notifiers];
    // Turns an event name into its mask bit, with the id taken modulo 64. An unknown name gives 0,
    // which no message matches.
    auto bit = [](const std::map<std::string, uint16_t>& names, const std::string& name) -> uint64_t {
        auto it = names.find(name);
        return it == names.end() ? 0 : 1ull << (it->second % 64);
    };
    const uint64_t contextSwitch = bit(tracepoints, "CONTEXT-SWITCH");
    // Each scripted event fires once per thread, and a new run with a new thread fires them all
    // again.
    std::vector<bool> firedTp(m_profile.tracepoints.size()), firedNt(m_profile.notifiers.size());
    std::unique_lock<std::mutex> lock(m_mutex);
    // The timer runs from the start command, as a driver's is armed by it, however
    // late this thread gets to run on a loaded machine.
    const auto begin = Clock::time_point(std::chrono::nanoseconds(m_startNs));
    // The interval request wins over the polling interval of the configuration, and the profile's
    // period is the last resort. A polling interval of 5 ms gives 5000 us, and nothing goes below
    // 100 us.
    auto basePeriod = [&] {
        const uint64_t us =
            m_intervalUs != 0 ? m_intervalUs : m_pollingMs != 0 ? m_pollingMs * 1000ull : m_profile.pacingUs;
        return std::chrono::microseconds(std::max<uint64_t>(us, 100));
    };
    auto ownPeriod = [](const Message& m) { return std::chrono::milliseconds(m.intervalMs); };
    auto nextBase = begin + basePeriod();
    std::vector<Clock::time_point> due;
    while (m_pacing) {
        // Due times run parallel to m_messages by index and are rebuilt, counting from the start,
        // when the number of messages differs.
        if (due.size() != m_messages.size()) {
            due.clear();
            for (const Message& m : m_messages) due.push_back(begin + ownPeriod(m));
        }
        auto wake = nextBase;
        for (size_t i = 0; i < m_messages.size(); ++i) {
            if ((m_messages[i].triggers & c_poll) != 0 && m_messages[i].intervalMs != 0) wake = std::min(wake, due[i]);
        }
        // The wait releases the mutex, which is when requests and reads get in. The state is
        // checked again afterwards because a reconfiguration may have ended the run meanwhile.
        if (m_wake.wait_until(lock, wake, [&] { return !m_pacing; }) || m_state != State::Running) break;
        const auto now = Clock::now();
        nextMoment_i();
        for (size_t i = 0; i < m_messages.size(); ++i) {
            const Message& m = m_messages[i];
            if ((m.triggers & c_poll) == 0 || m.intervalMs == 0 || due[i] > now) continue;
            emitOnCpus_i(m, c_noEventCpu);
            // The next due time is counted from the last one and not from now, so lateness does
            // not add up; a late timer catches up one sample per pass.
            due[i] += ownPeriod(m);
        }
        m_wake.notify_all();
        // The wake-up was for a message's own timer only, and the base sample is not due yet.
        if (now < nextBase) continue;
        const auto dueAt = nextBase;
        // The period is computed anew each time, so a changed interval takes effect from the
        // following sample.
        nextBase += basePeriod();
        nextMoment_i();
        if (m_continuous) emit_i(c_poll, 0, 0, c_noEventCpu);
        if (contextSwitch != 0) {
            // All CPUs switch within the same moment as the poll above, so registers with a
            // sequence show the same entry in both.
            for (size_t cpu = 0; cpu < m_lastStamp.size(); ++cpu) emit_i(c_tracepoint, contextSwitch, 0, static_cast<int>(cpu));
        }
        // Each line holds the microseconds from due time to finished sample, 1 or 0 for a fetch
        // since the previous line, and the due time in nanoseconds after the start. A first sample
        // at a 1 ms period that finishes 250 us late reads 250 1 1000000. The flush lets the file
        // be followed during the run.
        if (m_continuous && m_sampleLog.is_open()) {
            // Taken once every record of the sample is stamped: no stamp is later than this.
            m_sampleLog << std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - dueAt).count() << ' '
                        << (m_fetchedSinceSample ? 1 : 0) << ' '
                        << (std::chrono::duration_cast<std::chrono::nanoseconds>(dueAt.time_since_epoch()).count() -
                            static_cast<int64_t>(m_startNs))
                        << std::endl;
            m_fetchedSinceSample = false;
        }
        // Needed here as well because hot-plug changes must happen on time even when no message
        // was sampled.
        advanceHotPlug_i();
        const uint64_t elapsedUs = (steadyNs() - m_startNs) / 1000;
        for (size_t i = 0; i < m_profile.tracepoints.size(); ++i) {
            const SimEvent& e = m_profile.tracepoints[i];
            // Events are looked at on base samples only, so one set for 1500 us with a 1000 us
            // period fires at the 2000 us sample when the pacer is on time.
            if (firedTp[i] || e.afterUs > elapsedUs) continue;
            firedTp[i] = true;
            nextMoment_i();
            emit_i(c_tracepoint, bit(tracepoints, e.name), 0, e.cpu);
        }
        for (size_t i = 0; i < m_profile.notifiers.size(); ++i) {
            const SimEvent& e = m_profile.notifiers[i];
            if (firedNt[i] || e.afterUs > elapsedUs) continue;
            firedNt[i] = true;
            nextMoment_i();
            emit_i(c_notifier, 0, bit(notifiers, e.name), e.cpu);
        }
    }
}

// Hands out queued bytes without regard to record bounds: a short buffer can end inside a record,
// and the next read continues there.
ssize_t SimulatedDriver::read(int fd, void* buffer, size_t length) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_fds.count(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (m_profile.readErrno != 0) {
        errno = m_profile.readErrno;
        return -1;
    }
    // Blocks only while a run is active with nothing queued. Outside a run an empty queue returns
    // 0 at once, which is the end of the data, and moves Draining to Idle.
    m_wake.wait(lock, [&] { return m_state != State::Running || !m_queue.empty(); });
    if (m_queue.empty()) {
        if (m_state == State::Draining) m_state = State::Idle;
        return 0;
    }
    const size_t n = std::min(length, m_queue.size());
    std::copy(m_queue.begin(), m_queue.begin() + static_cast<long>(n), static_cast<uint8_t*>(buffer));
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<long>(n));
    return static_cast<ssize_t>(n);
}

// Returns a copy made under the lock, since other threads may add requests while the caller looks
// through it.
std::vector<SimulatedDriver::Request> SimulatedDriver::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Counts records queued since the last start, whether or not they have been fetched.
uint64_t SimulatedDriver::producedRecords() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_produced;
}

uint64_t SimulatedDriver::droppedRecords() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

}  // namespace hxsim
