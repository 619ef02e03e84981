// The wakelock metric's inputs: which message carries which kind of record
// (learnt from the message metadata), the routing of records, and each kind's
// decoding into update requests or process records.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "data/process.h"
#include "kit/conversions.h"
#include "kit/text.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/serializer.h"
#include "wakelock/wakelock.h"
#include "wakelock/wakelock_text.h"

namespace {

// Turns the wakelock metric's raw messages into calls of handleWakelockUpdate_i and entries in the
// process manager. processMetadata must see a message's metadata before its records arrive,
// because it stores the message id per kind in m_msgIds, and process finds the decoder by
// comparing ids. Log lines, dumpsys text, kernel tracepoints and wakeup sources each fill a
// WakelockRequest, while fork, exit and task-name records go to pwr::ProcessManager. Dumpsys text
// waits in m_heldDumpsys until the UID list and the process names have both been decoded. A null
// message marks the end of the data and closes the residencies.
constexpr uint32_t c_maskInitial = 3;
// The fixed prefix of an Android log line (51 characters) and its shortest fields.
constexpr size_t c_aplogMinimumSize = 61;
const char* const c_uidEntry = "UIDPKGMAP-ENTRY-";

// The pairs of a key/value payload; false when it does not decode.
bool decodePairs(const hx_driver_msg& msg, std::map<std::string, std::string>& pairs) {
    // The parser reports success as 0, so the comparison turns its status into the bool the
    // callers test.
    return pwr::parseHXKeyValuePayload(reinterpret_cast<const pwr::hx_key_value_payload*>(msg.payload()),
                                       msg.payloadLength, pairs) == 0;
}

// A stored value without the NUL that ends it.
std::string fileContent(const std::string& value) { return value.substr(0, value.find('\0')); }

// The content of the first file a file-read message carries; false, with the warning
// logged, for a payload that cannot be parsed or names no file.
bool firstFileContent(const hx_driver_msg& msg, std::string& content) {
    std::map<std::string, std::string> pairs;
    if (!decodePairs(msg, pairs)) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: ERROR parsing file payload\n");
        return false;
    }
    // An empty map has no first element, so this check must come before begin() is dereferenced
    // below.
    if (pairs.empty()) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: no path-value pairs in file payload\n");
        return false;
    }
    // The map is sorted by path, so with several files the first is the one whose path sorts
    // lowest, not the one that came first in the payload.
    content = fileContent(pairs.begin()->second);
    return true;
}

}  // namespace

void Wakelock::warnOnce_i(const std::string& what, const std::string& text) {
    // Looking up a new key inserts false, so the first call for each kind of problem gets through
    // and logs its text. Since the key is the description itself, callers must pass a constant
    // phrase and put the varying part in text.
    if (m_warned[what]) return;
    m_warned[what] = true;
    PW_LOG(pwr::PW_LOG_WARNING, "WARNING: skipping %s (further ones are skipped silently): %s\n", what.c_str(),
           text.c_str());
}

int Wakelock::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (metadata == nullptr) return 0;
    if (metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        if (metric == nullptr) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Unable to retrieve metricMetadata\n");
            return 1;
        }
        for (const auto& pair : metric->getValues()) {
            const std::string& key = pair.first;
            if (key == "APLOG_INITIAL_TIME") {
                // Base 10 is deliberate: "02000000" has to read as 2000000 ns, where base 0 would
                // take the leading zero as octal and give 524288.
                m_aplogInitialTime = std::strtoull(pair.second.c_str(), nullptr, 10);
            } else if (key == "SYS_READ_COLUMN_INDEX") {
                m_sysReadColumn = static_cast<uint32_t>(std::strtoul(pair.second.c_str(), nullptr, 0));
            } else if (const size_t at = key.find(c_uidEntry); at != std::string::npos) {
                // The UID lies between the prefix and the next underscore:
                // "UIDPKGMAP-ENTRY-1013_0" leaves "1013_0", then "1013". A key without an
                // underscore gives all of the rest.
                const std::string rest = key.substr(at + std::strlen(c_uidEntry));
                const std::string uid = rest.substr(0, rest.find('_'));
                // With base 0, "0x10" reads as 16, "12ab" as 12 and "abc" as 0. Packages are
                // appended, so several entries may share one UID.
                m_uidMap[static_cast<uint32_t>(std::strtoul(uid.c_str(), nullptr, 0))].push_back(pair.second);
            }
        }
        return 0;
    }
    if (metadata->getType() != pwr::METADATA_MSG) return 0;
    const auto* msg = dynamic_cast<const pwr::MsgMetadata*>(metadata);
    if (msg == nullptr) return 1;
    // Just the first operation decides the kind; a message without one leaves the stored ids as
    // they were.
    if (msg->getOperations().empty() || !msg->getOperations().front()) return 0;
    const pwr::OperationMetadata& operation = *msg->getOperations().front();
    const std::string& type = operation.getOperation();
    const std::string& name = operation.getName();
    const std::string& message = msg->getMsgName();
    int kind = -1;
    // The operation type is tested before its name, so a message of type APLOG whose operation is
    // named WAKELOCK counts as log text and not as a kernel tracepoint. A FILE message with none
    // of the three name parts gets no kind at all.
    if (type == "FILE") {
        if (kit::contains(message, "UIDPKGMAP")) {
            kind = KIND_UID_PACKAGES;
        } else if (kit::contains(message, "PROC-NAMES")) {
            kind = KIND_PROCESS_NAMES;
        } else if (kit::contains(message, "Wakelock-SysRead")) {
            kind = KIND_WAKEUP_SOURCES;
        }
    } else if (type == "APLOG") {
        kind = KIND_APLOG;
    } else if (type == "DUMPSYS") {
        kind = KIND_DUMPSYS;
    } else if (name == "WAKELOCK") {
        kind = KIND_KERNEL_WAKELOCK;
    } else if (name == "PROCESS_EXIT") {
        kind = KIND_PROCESS_EXIT;
    } else if (name == "PROCESS_FORK") {
        kind = KIND_PROCESS_FORK;
    }
    // Each kind keeps one id, so a later message of the same kind replaces the earlier one.
    if (kind >= 0) m_msgIds[static_cast<size_t>(kind)] = msg->getMsgID();
    return 0;
}

int Wakelock::process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        finalizeResidency_i(system.stopTsc);
        return 0;
    }
    static const Kind c_order[] = {KIND_DUMPSYS,        KIND_APLOG,         KIND_KERNEL_WAKELOCK, KIND_WAKEUP_SOURCES,
                                   KIND_UID_PACKAGES,   KIND_PROCESS_NAMES, KIND_PROCESS_FORK,    KIND_PROCESS_EXIT};
    int kind = -1;
    // The first match wins, so the order of c_order settles which decoder runs if two kinds hold
    // the same id.
    for (const Kind candidate : c_order) {
        if (m_msgIds[candidate] == static_cast<int>(msg->msgId)) {
            kind = candidate;
            break;
        }
    }
    switch (kind) {
        case KIND_DUMPSYS:
            return decideDumpsysProcessing(system, *msg);
        case KIND_APLOG:
            return processAplogMsg_i(system, *msg);
        case KIND_KERNEL_WAKELOCK:
            processTracepointMsg_i(*msg);
            return 0;
        case KIND_WAKEUP_SOURCES:
            return processSysFileReadMsg_i(system, *msg);
        case KIND_UID_PACKAGES:
            // A failed decode returns before the flag is set, so held dumpsys text goes on waiting
            // for a good UID list. Success breaks out of the switch to reach the check below it.
            if (processSysFileUidPackageMapMsg_i(*msg) != 0) return 0;
            m_uidListDecoded = true;
            break;
        case KIND_PROCESS_NAMES:
            if (processSysFileBeginProcNameMsg_i(system, *msg) != 0) return 0;
            m_processNamesDecoded = true;
            break;
        case KIND_PROCESS_FORK:
            return processTracepointProcessForkMsg_i(*msg);
        case KIND_PROCESS_EXIT:
            processTracepointProcessExitMsg_i(*msg);
            return 0;
        default:
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Unknown message received for wakelock metric processing.\n");
            return 0;
    }
    // Covers dumpsys text that came before the UID list or the names; text that comes after both
    // is handled in decideDumpsysProcessing.
    if (m_uidListDecoded && m_processNamesDecoded && !m_heldDumpsys.empty()) return processDumpsysMsg_i(system);
    return 0;
}

// A wakelock line shorter than its fixed prefix and six fields is named with its size.
void Wakelock::warnIfShort_i(const std::string& text) {
    // This only warns: a line of 52 characters is reported here, yet whether it is dropped depends
    // on the decoder's verdict. Exactly 61 characters passes.
    if (text.size() < c_aplogMinimumSize) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Warning: Aplog string = %s, size = %u, MIN REQUIRED SIZE = %u!\n",
               text.c_str(), static_cast<unsigned>(text.size()), static_cast<unsigned>(c_aplogMinimumSize));
    }
}

int Wakelock::processAplogMsg_i(const pwr::SystemMetadata& system, const hx_driver_msg& msg) {
    const std::string text = pwr::payloadText(msg.payload(), msg.payloadLength);
    pwr::AplogWakelock line;
    const pwr::AplogDecode decoded = pwr::decodeAplogWakelock(text, line);
    switch (decoded) {
        case pwr::AplogDecode::NotWakelock:
            return 0;
        case pwr::AplogDecode::NoState:
            PW_LOG(pwr::PW_LOG_WARNING,
                   "WARNING: ERROR: Aplog string = %s, does not contain WAKELOCK STATE WAKELOCK_ACQUIRE/WAKELOCK_RELEASE !\n",
                   text.c_str());
            return 1;
        case pwr::AplogDecode::Malformed:
        case pwr::AplogDecode::Ok:
            break;
    }
    // The time and its TSC come first, then the size check, then the fields.
    if (!line.hasTime) PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Aplog string = %s,does not contain Timestamp string", text.c_str());
    // A line whose time is missing or not past the log's origin keeps this value and so counts
    // from the start of the collection.
    uint64_t tsc = system.startTsc;
    // The test also keeps the unsigned subtraction below from wrapping. Nanoseconds become
    // microseconds, and MHz is ticks per microsecond: with origin 1000000, time 3000000, 2 MHz and
    // start 1000, 2000 us give 4000 ticks and a TSC of 5000.
    if (line.timeNs <= m_aplogInitialTime) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: The aplog time stamp does not satisfy the condition\n");
    } else {
        // A time far beyond the collection stays at the counter's last tick.
        const uint64_t ticks = kit::saturatingU64(static_cast<double>(m_clockFreqMHz) *
                                                  static_cast<double>((line.timeNs - m_aplogInitialTime) / 1000));
        // Comparing with the room left above tsc avoids an addition that could itself overflow.
        tsc = ticks > UINT64_MAX - tsc ? UINT64_MAX : tsc + ticks;
    }
    warnIfShort_i(text);
    if (decoded == pwr::AplogDecode::Malformed) {
        warnOnce_i("Aplog wakelock lines that do not have the expected fields", text);
        return 0;
    }
    // Numbers that do not match cost a warning each, but the line still becomes a request:
    // "COUNT=x, PID=y" logs two.
    for (unsigned i = 0; i < line.unmatchedNumbers; ++i) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Unable to retrieve the formatted string");
    }
    WakelockRequest request;
    request.name = line.name;
    request.tsc = tsc;
    uint32_t level = 0;
    // Level text that is not recognised gives flag 0.
    request.flag = pwr::wakelockLevel(line.levelText, level) ? level : 0;
    // Type 1 marks user wakelocks, from the Android log and dumpsys; the tracepoint and
    // wakeup-source decoders use 0 for kernel ones.
    request.type = 1;
    request.operation = line.operation;
    request.pid = static_cast<uint32_t>(line.pid);
    request.uid = static_cast<uint32_t>(line.uid);
    request.count = static_cast<uint32_t>(line.count);
    handleWakelockUpdate_i(request);
    return 0;
}

int Wakelock::decideDumpsysProcessing(const pwr::SystemMetadata& system, const hx_driver_msg& msg) {
    if (m_dumpsysDecoded) return 0;
    // Keying by TSC keeps the snapshots in time order, so begin() is the earliest when they are
    // decoded.
    m_heldDumpsys.emplace(uint64_t{msg.tsc}, pwr::payloadText(msg.payload(), msg.payloadLength));
    if (m_uidListDecoded && m_processNamesDecoded) return processDumpsysMsg_i(system);
    return 0;
}

int Wakelock::processDumpsysMsg_i(const pwr::SystemMetadata& system) {
    if (m_heldDumpsys.empty()) return 1;
    // The earliest snapshot gives the wakelocks held at the start, once; later
    // snapshots would only repeat them.
    const std::string earliest = m_heldDumpsys.begin()->second;
    // The text was copied out above because clearing the map destroys it.
    m_heldDumpsys.clear();
    // Set even if the snapshot turns out to list no wakelocks; from here on, later snapshots are
    // dropped on arrival.
    m_dumpsysDecoded = true;
    for (const pwr::DumpsysWakelock& lock : pwr::decodeDumpsysWakelocks(earliest)) {
        WakelockRequest request;
        request.name = lock.name;
        // The snapshot's own time is not used: a lock listed in a record at 1100 is acquired at
        // the start, 1000.
        request.tsc = system.startTsc;
        request.flag = lock.level;
        request.type = 1;
        // Operation 0 is an acquire and 1 a release.
        request.operation = 0;
        request.pid = lock.pid;
        request.uid = lock.uid;
        request.spare = UINT32_MAX;
        handleWakelockUpdate_i(request);
    }
    return 0;
}

int Wakelock::processTracepointMsg_i(const hx_driver_msg& msg) {
    pwr::KernelWakelockEvent event;
    if (!pwr::decodeKernelWakelockEvent(msg.payload(), msg.payloadLength, event)) {
        warnOnce_i("kernel wakelock records shorter than 136 bytes",
                   std::to_string(msg.payloadLength) + " bytes");
        return 0;
    }
    WakelockRequest request;
    request.name = event.name;
    // Tracepoint records already carry a TSC, so no conversion is needed as it is for log lines.
    request.tsc = msg.tsc;
    request.flag = 5;
    request.type = 0;
    request.operation = event.operation;
    request.pid = event.pid;
    request.spare = event.spare;
    // A timed wakelock counts as held for its timeout: 2 ms at 2 MHz adds 4000 ticks of residency.
    request.timeoutMs = event.timeoutMs;
    request.tag = event.processName;
    handleWakelockUpdate_i(request);
    return 0;
}

int Wakelock::processSysFileReadMsg_i(const pwr::SystemMetadata& system, const hx_driver_msg& msg) {
    std::string content;
    if (!firstFileContent(msg, content)) return 1;
    // The column index comes from the SYS_READ_COLUMN_INDEX metadata and counts from zero. With
    // index 4 on active_since, a source showing 120 is returned as held and one showing 0 is not.
    for (const std::string& name : pwr::decodeWakeupSources(content, m_sysReadColumn)) {
        WakelockRequest request;
        request.name = name;
        request.tsc = system.startTsc;
        request.flag = 5;
        request.type = 0;
        request.operation = 0;
        request.mask = c_maskInitial;
        // The same name that processSysFileBeginProcNameMsg_i registers for pid 0.
        request.tag = "swapper";
        handleWakelockUpdate_i(request);
    }
    return 0;
}

int Wakelock::processSysFileUidPackageMapMsg_i(const hx_driver_msg& msg) {
    std::string content;
    if (!firstFileContent(msg, content)) return 1;
    // These packages join those processMetadata took from the metric's entry keys, in the same
    // map.
    for (const auto& entry : pwr::decodeUidPackages(content)) {
        m_uidMap[entry.first].push_back(entry.second);
    }
    return 0;
}

int Wakelock::processSysFileBeginProcNameMsg_i(const pwr::SystemMetadata& system, const hx_driver_msg& msg) {
    std::map<std::string, std::string> pairs;
    if (!decodePairs(msg, pairs)) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't parse file payload!\n");
        return 1;
    }
    // Every pair counts here, one file per task, unlike the other file messages, where only the
    // first is read.
    for (const auto& pair : pairs) {
        uint32_t pid = 0;
        uint32_t tid = 0;
        // "/proc/4300/task/4301/comm" gives pid 4300 and tid 4301; other paths, such as
        // "/proc/self/status", are passed over without a warning.
        if (!pwr::decodeTaskPath(pair.first, pid, tid)) continue;
        std::string name = fileContent(pair.second);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // Tasks found in the snapshot are entered as if forked at the start. A failure stops the
        // loop and leaves m_processNamesDecoded unset, though the tasks entered before it remain.
        if (handleProcessFork_i(system.startTsc, pid, tid, name) != 0) return 1;
    }
    // Pid 0 has no directory under /proc, so it is added by hand.
    return handleProcessFork_i(system.startTsc, 0, 0, "swapper") != 0 ? -1 : 0;
}

int Wakelock::handleProcessFork_i(uint64_t tsc, uint32_t pid, uint32_t tid, const std::string& name) {
    pwr::ProcessManager& processes = pwr::ProcessManager::instance();
    // The process is created before the thread that refers to its pid; if that fails, no thread is
    // created.
    if (processes.create(pwr::ProcessDescription(static_cast<int>(pid), tsc, -1, name)) != 0) return 1;
    return processes.create(pwr::ThreadDescription(static_cast<int>(tid), tsc, static_cast<int>(pid), name)) != 0 ? 1
                                                                                                                  : 0;
}

int Wakelock::processTracepointProcessForkMsg_i(const hx_driver_msg& msg) {
    uint32_t pid = 0;
    uint32_t tid = 0;
    std::string name;
    // The record holds pid and tid in its first eight bytes and then the name: 54 11 00 00 is pid
    // 4436.
    if (!pwr::decodeProcessFork(msg.payload(), msg.payloadLength, pid, tid, name)) {
        warnOnce_i("process fork records shorter than 8 bytes", std::to_string(msg.payloadLength) + " bytes");
        return 0;
    }
    return handleProcessFork_i(msg.tsc, pid, tid, name);
}

int Wakelock::processTracepointProcessExitMsg_i(const hx_driver_msg& msg) {
    uint32_t pid = 0;
    uint32_t tid = 0;
    if (!pwr::decodeProcessExit(msg.payload(), msg.payloadLength, pid, tid)) {
        warnOnce_i("process exit records shorter than 8 bytes", std::to_string(msg.payloadLength) + " bytes");
        return 0;
    }
    return handleProcessExit_i(msg.tsc, pid, tid);
}

int Wakelock::handleProcessExit_i(uint64_t tsc, uint32_t pid, uint32_t tid) {
    // With the switch set, exits leave the process manager untouched, so a description from an
    // earlier fork stays available.
    if (m_processExitSwitch) return 0;
    pwr::ProcessManager& processes = pwr::ProcessManager::instance();
    // An unknown pid only causes a warning, and the thread's end is still recorded below, since
    // either may be known without the other.
    if (processes.addProcessEndTime(static_cast<int>(pid), tsc) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING,
               "WARNING: process with pid=%d was not seen before, but exit notification was received for it.\n",
               static_cast<int>(pid));
    }
    if (processes.addThreadEndTime(static_cast<int>(tid), tsc) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING,
               "WARNING: Thread with tid=%d was not seen before, but exit notification was received for it.\n",
               static_cast<int>(tid));
    }
    return 0;
}
