#include "simdriver/simulated_driver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/clock_source.h"
#include "driver/byte_order.h"
#include "driver/driver_record.h"

namespace hxsim {

namespace le = pwr::le;
namespace drv = pwr::driver;

namespace {

constexpr uint8_t c_begin = 0x01, c_poll = 0x02, c_notifier = 0x04, c_tracepoint = 0x08, c_end = 0x10;
constexpr uint16_t c_allCpus = 0xFFFE, c_anyCpu = 0xFFFF;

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

SimProfile SimProfile::defaults() {
    SimProfile p;
    uint16_t id = 0;
    for (const char* name : {"MSR", "PCI", "MMIO", "IPC", "CONFIGDB", "TELEM", "IOCTL", "PCH-MAILBOX", "MAILBOX", "PMT",
                             "WAKEUP", "PROC-NAME", "WAKELOCK"}) {
        p.names[pwr::HX_NAME_ID_COLLECTOR][name] = id++;
    }
    p.names[pwr::HX_NAME_ID_TRACEPOINT]["CONTEXT-SWITCH"] = 0;
    p.names[pwr::HX_NAME_ID_NOTIFIER];
    return p;
}

SimulatedDriver::SimulatedDriver(SimProfile profile) : m_profile(std::move(profile)), m_createdNs(steadyNs()) {
    for (const auto& entry : m_profile.names[pwr::HX_NAME_ID_COLLECTOR]) {
        m_collectorNames[entry.second] = entry.first;
    }
    m_lastStamp.assign(static_cast<size_t>(std::max(1, m_profile.cpus)), 0);
}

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
        const pwr::DriverIoctlArg arg = pwr::DriverIoctlArg::decode(static_cast<const uint8_t*>(argument));
        const auto* in = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(arg.inAddress));
        auto* out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(arg.outAddress));
        m_requests.push_back({number, in != nullptr ? std::vector<uint8_t>(in, in + arg.inLength) : std::vector<uint8_t>{},
                              arg.outLength});
        auto fault = m_profile.requestErrno.find(number);
        result = fault != m_profile.requestErrno.end() ? fault->second
                                                       : handle_i(number, in, in ? arg.inLength : 0, out,
                                                                  out ? arg.outLength : 0);
        if (!m_pacing && m_pacer.joinable()) finished = std::move(m_pacer);
    }
    m_wake.notify_all();
    if (finished.joinable()) finished.join();
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

int SimulatedDriver::handle_i(uint32_t request, const uint8_t* in, uint32_t inLength, uint8_t* out,
                              uint32_t outLength) {
    const uint64_t version = m_profile.version;
    switch (request) {
        case drv::c_reqVersion:
            if (outLength < 8) return EINVAL;
            le::putU64(out, version);
            return 0;
        case drv::c_reqNameIds + 0:
        case drv::c_reqNameIds + 1:
        case drv::c_reqNameIds + 2: {
            const int kind = static_cast<int>(request - drv::c_reqNameIds);
            std::vector<pwr::NameIdRecord> records;
            for (const auto& entry : m_profile.names[kind]) {
                records.push_back({entry.second, static_cast<uint16_t>(kind), entry.first});
            }
            const std::vector<uint8_t> reply = pwr::encodeNameIdReply(records);
            if (reply.size() > outLength) return ENOSPC;
            std::copy(reply.begin(), reply.end(), out);
            return 0;
        }
        case drv::c_reqAggregators: {
            if (version < drv::c_aggregatorListFrom) return ENOTTY;
            const size_t count = std::min(m_profile.aggregators.size(), drv::c_maxAggregators);
            if (outLength < 4 + count * drv::c_aggregatorRecordSize) return ENOSPC;
            le::putU32(out, static_cast<uint32_t>(count));
            for (size_t i = 0; i < count; ++i) {
                pwr::encodeAggregatorRecord(m_profile.aggregators[i], out + 4 + i * drv::c_aggregatorRecordSize);
            }
            return 0;
        }
        case drv::c_reqTopologyChanges: {
            if (version <= drv::c_descriptor42At) return ENOTTY;
            const size_t count = std::min(m_profile.topologyChanges.size(),
                                          (drv::c_topologyReplySize - 2) / drv::c_topologyRecordSize);
            if (outLength < 2 + count * drv::c_topologyRecordSize) return ENOSPC;
            le::putU16(out, static_cast<uint16_t>(count));
            for (size_t i = 0; i < count; ++i) {
                const SimTopologyChange& c = m_profile.topologyChanges[i];
                uint8_t* at = out + 2 + i * drv::c_topologyRecordSize;
                le::putU64(at, c.timestamp);
                le::putU32(at + 8, c.type);
                le::putU16(at + 12, c.cpu);
                le::putU16(at + 14, c.core);
                le::putU16(at + 16, c.package);
            }
            return 0;
        }
        case drv::c_reqDriverInfo:
            return configure_i(in, inLength, false);
        case drv::c_reqContinuousSetup:
            if (inLength < 4) return EINVAL;
            m_continuousSize = le::getU32(in);
            return configure_i(in + 4, inLength - 4, true);
        case drv::c_reqIntervalUs:
            if (version <= drv::c_intervalUsAbove) return ENOTTY;
            if (inLength < 4) return EINVAL;
            m_intervalUs = le::getU32(in);
            return 0;
        case drv::c_reqTelemetryBars:
            m_telemetryBars.clear();
            for (uint32_t at = 0; at + 8 <= inLength; at += 8) m_telemetryBars.push_back(le::getU64(in + at));
            return 0;
        case drv::c_reqCommand:
        case drv::c_reqLegacyCommand: {
            const bool withCounts = request == drv::c_reqCommand;
            if (withCounts && version < drv::c_commandWithCountsFrom) return ENOTTY;
            if (inLength < 4) return EINVAL;
            const uint32_t command = le::getU32(in);
            if (command < 1 || command > 5) return EINVAL;
            if (command == drv::c_cmdStart) start_i();
            if (command == drv::c_cmdStop) stop_i();
            if (withCounts && outLength >= 16) {
                le::putU64(out, m_produced);
                le::putU64(out + 8, m_dropped);
            }
            return 0;
        }
        case drv::c_reqPoll:
            if (m_state == State::Running) emit_i(c_poll, 0, 0, 0);
            return 0;
        case drv::c_reqContinuousData: {
            if (outLength < 4) return EINVAL;
            // Whole records only; what does not fit stays queued for the next request.
            std::vector<uint8_t> block;
            size_t at = 0;
            while (m_queue.size() - at >= pwr::c_recordHeaderSize) {
                const size_t size = pwr::c_recordHeaderSize + m_queue[at + 13] + (m_queue[at + 14] << 8);
                if (block.size() + size > outLength - 4u) break;
                block.insert(block.end(), m_queue.begin() + static_cast<long>(at),
                             m_queue.begin() + static_cast<long>(at + size));
                at += size;
            }
            m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<long>(at));
            le::putU32(out, static_cast<uint32_t>(block.size()));
            std::copy(block.begin(), block.end(), out + 4);
            return 0;
        }
        case drv::c_reqImmediate:
            return immediate_i(in, inLength, out, outLength);
        default:
            return ENOTTY;
    }
}

int SimulatedDriver::configure_i(const uint8_t* in, size_t length, bool continuous) {
    const uint64_t version = m_profile.version;
    std::vector<Message> messages;
    if (length > 0) {
        const size_t top = version >= drv::c_pollingIntervalFrom ? 4 : 2;
        if (length < top) return EINVAL;
        const size_t count = le::getU16(in);
        const uint16_t polling = top == 4 ? le::getU16(in + 2) : 0;
        const size_t header = drv::driverInfoHeaderSize(version);
        const size_t descriptor = drv::ioDescriptorSize(version);
        size_t at = top;
        for (size_t i = 0; i < count; ++i) {
            if (length - at < header) return EINVAL;
            const uint8_t* h = in + at;
            Message m;
            m.tracepointMask = le::getU64(h);
            m.notifierMask = le::getU64(h + 8);
            m.cpuSelection = le::getU16(h + 16);
            m.pluginId = static_cast<uint8_t>(le::getU16(h + 18));
            m.metricId = static_cast<uint8_t>(le::getU16(h + 20));
            m.msgId = static_cast<uint8_t>(le::getU16(h + 22));
            const size_t n = le::getU16(h + 24);
            m.triggers = h[26];
            m.intervalMs = header == 29 ? le::getU16(h + 27) : 0;
            at += header;
            if ((length - at) / descriptor < n) return EINVAL;
            for (size_t d = 0; d < n; ++d, at += descriptor) {
                m.descriptors.push_back(pwr::hx_driver_io_descriptor::decode(in + at, descriptor));
            }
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

std::string SimulatedDriver::registerKey_i(const pwr::hx_driver_io_descriptor& d, uint16_t cpu) const {
    namespace a = pwr::io_arm;
    auto name = m_collectorNames.find(d.collection_type);
    const std::string kind = name != m_collectorNames.end() ? name->second : "#" + std::to_string(d.collection_type);
    if (kind == "MSR") return "MSR:" + std::to_string(cpu) + ":" + hex(d.field(a::c_msrAddress, 8));
    if (kind == "PCI")
        return "PCI:" + std::to_string(d.field(a::c_pciBus, 4)) + "." + std::to_string(d.field(a::c_pciDevice, 4)) +
               "." + std::to_string(d.field(a::c_pciFunction, 4)) + "." + hex(d.field(a::c_pciOffset, 4));
    if (kind == "MMIO") return "MMIO:" + hex(d.field(a::c_mmioAddress, 8));
    if (kind == "IPC")
        return "IPC:" + hex(d.field(a::c_ipcCommand, 2)) + "." + hex(d.field(a::c_ipcSubCommand, 2)) + "." +
               hex(d.field(a::c_ipcAddress, 8));
    if (kind == "CONFIGDB") return "CONFIGDB:" + hex(d.field(a::c_configdbAddress, 4));
    if (kind == "TELEM")
        return std::string("TELEM:") + (d.field(a::c_telemUnit, 1) ? "PMC" : "PUNIT") + "." +
               hex(d.field(a::c_telemId, 2));
    if (kind == "PMT")
        return "PMT:" + hex(d.field(a::c_pmtGuid, 4)) + "." + std::to_string(d.field(a::c_pmtEndpoint, 2)) + "." +
               std::to_string(d.field(a::c_pmtSampleId, 4));
    if (kind == "PCH-MAILBOX") return "PCH-MAILBOX:" + hex(d.field(a::c_pchMailbox, 4));
    if (kind == "MAILBOX") return "MAILBOX:" + hex(d.field(a::c_mbCommand, 8));
    return kind;
}

uint64_t SimulatedDriver::readRegister_i(const std::string& key) {
    auto written = m_written.find(key);
    if (written != m_written.end()) return written->second;
    auto it = m_profile.registers.find(key);
    if (it == m_profile.registers.end() && key.compare(0, 4, "MSR:") == 0) {
        it = m_profile.registers.find("MSR:*:" + key.substr(key.find(':', 4) + 1));
    }
    if (it == m_profile.registers.end()) return 0;
    SimRegister& r = it->second;
    if (!r.sequence.empty()) {
        const uint64_t v = r.sequence[std::min(r.next, r.sequence.size() - 1)];
        if (r.next < r.sequence.size()) ++r.next;
        return v;
    }
    return r.value + static_cast<uint64_t>(r.perSecond * static_cast<double>(steadyNs() - m_createdNs) / 1e9);
}

uint64_t SimulatedDriver::registerValue(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return readRegister_i(key);
}

int SimulatedDriver::immediate_i(const uint8_t* in, size_t length, uint8_t* out, uint32_t outLength) {
    const size_t header = drv::driverInfoHeaderSize(m_profile.version);
    const size_t size = drv::ioDescriptorSize(m_profile.version);
    if (length < header + size || le::getU16(in + drv::c_descriptorCountOffset) != 1) return EINVAL;
    uint16_t cpu = le::getU16(in + 16);
    if (cpu == c_anyCpu || cpu == c_allCpus) cpu = 0;
    if (cpu >= m_lastStamp.size()) return EINVAL;
    const pwr::hx_driver_io_descriptor d = pwr::hx_driver_io_descriptor::decode(in + header, size);
    if (m_collectorNames.count(d.collection_type) == 0) return EINVAL;
    const std::string key = registerKey_i(d, cpu);
    if (d.access_type == pwr::hx_driver_io_descriptor::c_read) {
        if (d.counter_size_in_bytes == 0 || d.counter_size_in_bytes > 8 || outLength < d.counter_size_in_bytes) {
            return EINVAL;
        }
        le::put(out, readRegister_i(key), d.counter_size_in_bytes);
        return 0;
    }
    const uint64_t mask = d.write_mask;
    m_written[key] = (readRegister_i(key) & ~mask) | (d.write_value & mask);
    return 0;
}

uint64_t SimulatedDriver::now_i() {
    if (m_profile.version >= drv::c_nanoClockFrom) return pwr::getTimevalNano();
    static pwr::HXTSCClock tsc;
    return tsc.getTime();
}

void SimulatedDriver::emitMessage_i(const Message& message, uint16_t cpu) {
    std::vector<uint8_t> payload;
    for (const pwr::hx_driver_io_descriptor& d : message.descriptors) {
        if (d.access_type == pwr::hx_driver_io_descriptor::c_write) continue;
        const size_t width = std::min<size_t>(d.counter_size_in_bytes, 8);
        le::append(payload, readRegister_i(registerKey_i(d, cpu)), width);
        payload.resize(payload.size() + (d.counter_size_in_bytes - width), 0);
    }
    if (payload.size() > 0xFFFF) payload.resize(0xFFFF);
    const uint64_t stamp = std::max(now_i(), m_lastStamp[cpu]);
    m_lastStamp[cpu] = stamp;
    std::vector<uint8_t> record;
    pwr::appendRecord(record, stamp, cpu, message.pluginId, message.metricId, message.msgId, payload.data(),
                      static_cast<uint16_t>(payload.size()));
    if (m_queue.size() + record.size() > m_profile.queueLimit) {
        ++m_dropped;
        return;
    }
    m_queue.insert(m_queue.end(), record.begin(), record.end());
    ++m_produced;
}

void SimulatedDriver::emitOnCpus_i(const Message& message, int eventCpu) {
    const auto cpus = static_cast<uint16_t>(m_lastStamp.size());
    if (message.cpuSelection == c_allCpus) {
        for (uint16_t cpu = 0; cpu < cpus; ++cpu) emitMessage_i(message, cpu);
    } else if (message.cpuSelection == c_anyCpu) {
        emitMessage_i(message, static_cast<uint16_t>(eventCpu));
    } else if (message.cpuSelection < cpus) {
        emitMessage_i(message, message.cpuSelection);
    }
}

void SimulatedDriver::emit_i(uint8_t trigger, uint64_t tracepointBit, uint64_t notifierBit, int eventCpu) {
    for (const Message& m : m_messages) {
        if ((m.triggers & trigger) == 0) continue;
        if (trigger == c_tracepoint && (m.tracepointMask & tracepointBit) == 0) continue;
        if (trigger == c_notifier && (m.notifierMask & notifierBit) == 0) continue;
        // A polled message with an interval of its own follows its own timer only.
        if (trigger == c_poll && m.intervalMs != 0) continue;
        emitOnCpus_i(m, eventCpu);
    }
    m_wake.notify_all();
}

void SimulatedDriver::start_i() {
    m_queue.clear();
    m_produced = 0;
    m_dropped = 0;
    m_state = State::Running;
    m_startNs = steadyNs();
    emit_i(c_begin, 0, 0, 0);
    if (m_profile.selfPaced && !m_pacing && !m_pacer.joinable()) {
        m_pacing = true;
        m_pacer = std::thread(&SimulatedDriver::pacer_i, this);
    }
}

void SimulatedDriver::stop_i() {
    if (m_state != State::Running) return;
    emit_i(c_end, 0, 0, 0);
    m_state = State::Draining;
    m_pacing = false;
}

// Samples on the driver's own timer: context switches and scripted events at the
// base period, polled messages at that period only in continuous mode (the engine
// polls in file mode), and polled messages with an interval of their own at it.
void SimulatedDriver::pacer_i() {
    using Clock = std::chrono::steady_clock;
    const auto& tracepoints = m_profile.names[pwr::HX_NAME_ID_TRACEPOINT];
    const auto& notifiers = m_profile.names[pwr::HX_NAME_ID_NOTIFIER];
    auto bit = [](const std::map<std::string, uint16_t>& names, const std::string& name) -> uint64_t {
        auto it = names.find(name);
        return it == names.end() ? 0 : 1ull << (it->second % 64);
    };
    const uint64_t contextSwitch = bit(tracepoints, "CONTEXT-SWITCH");
    std::vector<bool> firedTp(m_profile.tracepoints.size()), firedNt(m_profile.notifiers.size());
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto begin = Clock::now();
    auto basePeriod = [&] {
        const uint64_t us =
            m_intervalUs != 0 ? m_intervalUs : m_pollingMs != 0 ? m_pollingMs * 1000ull : m_profile.pacingUs;
        return std::chrono::microseconds(std::max<uint64_t>(us, 100));
    };
    auto ownPeriod = [](const Message& m) { return std::chrono::milliseconds(m.intervalMs); };
    auto nextBase = begin + basePeriod();
    std::vector<Clock::time_point> due;
    while (m_pacing) {
        if (due.size() != m_messages.size()) {
            due.clear();
            for (const Message& m : m_messages) due.push_back(begin + ownPeriod(m));
        }
        auto wake = nextBase;
        for (size_t i = 0; i < m_messages.size(); ++i) {
            if ((m_messages[i].triggers & c_poll) != 0 && m_messages[i].intervalMs != 0) wake = std::min(wake, due[i]);
        }
        if (m_wake.wait_until(lock, wake, [&] { return !m_pacing; }) || m_state != State::Running) break;
        const auto now = Clock::now();
        for (size_t i = 0; i < m_messages.size(); ++i) {
            const Message& m = m_messages[i];
            if ((m.triggers & c_poll) == 0 || m.intervalMs == 0 || due[i] > now) continue;
            emitOnCpus_i(m, 0);
            due[i] += ownPeriod(m);
        }
        m_wake.notify_all();
        if (now < nextBase) continue;
        nextBase += basePeriod();
        if (m_continuous) emit_i(c_poll, 0, 0, 0);
        if (contextSwitch != 0) {
            for (size_t cpu = 0; cpu < m_lastStamp.size(); ++cpu) emit_i(c_tracepoint, contextSwitch, 0, static_cast<int>(cpu));
        }
        const uint64_t elapsedUs = (steadyNs() - m_startNs) / 1000;
        for (size_t i = 0; i < m_profile.tracepoints.size(); ++i) {
            const SimEvent& e = m_profile.tracepoints[i];
            if (firedTp[i] || e.afterUs > elapsedUs) continue;
            firedTp[i] = true;
            emit_i(c_tracepoint, bit(tracepoints, e.name), 0, e.cpu);
        }
        for (size_t i = 0; i < m_profile.notifiers.size(); ++i) {
            const SimEvent& e = m_profile.notifiers[i];
            if (firedNt[i] || e.afterUs > elapsedUs) continue;
            firedNt[i] = true;
            emit_i(c_notifier, 0, bit(notifiers, e.name), e.cpu);
        }
    }
}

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

std::vector<SimulatedDriver::Request> SimulatedDriver::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

uint64_t SimulatedDriver::producedRecords() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_produced;
}

uint64_t SimulatedDriver::droppedRecords() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

}  // namespace hxsim
