// The continuous road of the collector manager: one call per period waits,
// ticks every collector and moves each collector's new records into the
// Controller's main buffer, taking its stores over when the collector runs on
// the reference clock and copying them with converted time stamps otherwise.
// The call whose wait meets the end stops each collector before its tick and
// answers the end after pulling the last results.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/log.h"
#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "managers/collector_manager.h"
#include "plugins/collection_data.h"
#include "plugins/collector_plugin.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_tag = "collectormanager";
constexpr unsigned long c_bufferWindow = 1048576;
constexpr int c_debugLevelRecords = 4;

// Turns a constructor's thrown message into null, which the pull reports as an ordinary failure.
// Other exception types still pass through to the caller.
std::unique_ptr<pwr::HXBuffer> makeCollectorBuffer() {
    try {
        return std::make_unique<pwr::HXBuffer>(std::make_unique<pwr::HXExtensibleBackingStore>(c_bufferWindow), 1,
                                               0);
    } catch (const char*) {
        return nullptr;
    }
}

}  // namespace

int CollectorManager::collectContinuous(pwr::HXBuffer& mainBuffer, unsigned startDelay, unsigned duration,
                                        const std::vector<std::string>& program,
                                        const std::deque<pwr::HXClockSync>& clockSyncs, pwr::SystemMetadata& system,
                                        pwr::TCPClientSocket* clientSocket) {
    // Launch and delay belong to the first call. The flag is set before the launch, so a further
    // call after a failed launch goes straight to the wait instead of trying the program again.
    if (!m_continuousStarted) {
        m_continuousStarted = true;
        m_programPid = -1;
        if (!program.empty()) {
            // The program is started ahead of the delay, so it is already running while the start
            // delay passes.
            m_programPid = forkAndExec_i(program);
            if (m_programPid < 0) {
                PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: ERROR executing command!\n");
                return c_waitError;
            }
        }
        if (startDelay != 0) {
            PW_LOG(PW_LOG_FATAL, "Delaying collection for %u seconds\n", startDelay);
            unsigned left = startDelay;
            // A signal cuts sleep short and makes it return the seconds left: a delay of 10
            // interrupted after 3 goes on with 7.
            while (left > 0) {
                left = sleep(left);
            }
        }
    }
    // Microseconds become whole milliseconds: 50000 gives 50, while 500 would divide to 0 and is
    // raised to 1. A quantum of 0 stays 0, so a tiny period is not mistaken for no period.
    const unsigned periodMs = system.continuousQuantumUs == 0 ? 0 : std::max(1u, system.continuousQuantumUs / 1000);
    unsigned result = timedWaitPID_i(m_programPid, duration, 0, false, false, periodMs, clientSocket);
    for (;;) {
        if (result == c_waitError) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: Couldn't call timedwait\n");
            break;
        }
        // The end of the collection falls between two of the driver's samples:
        // each collector is stopped before its last tick, which takes its
        // readings of the end, so the last results run up to the end instead of
        // stopping at the driver's previous sample.
        const bool lastPeriod = result == c_collectionOver;
        bool ticked = true;
        for (const auto& thread : m_threads) {
            if (thread->getState() == pwr::HXThread::STOPPING) {
                continue;
            }
            // The stop must be signalled ahead of the tick below; in the other order the last tick
            // would miss the readings taken at the stop.
            if (lastPeriod && thread->signal(CollectorActor::c_stop, true, true) != 0) {
                PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: Couldn't stop a collector for its last readings!\n");
                ticked = false;
                break;
            }
            if (thread->signal(CollectorActor::c_tick, true, true) != 0) {
                PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: Couldn't ask collector to perform continuous poll!\n");
                ticked = false;
                break;
            }
        }
        // A failed signal skips the pull, and a failed pull ends the loop. Either way control
        // reaches endProgram_i and the error answer.
        if (!ticked || !pullContinuousResults_i(mainBuffer, clockSyncs, system)) {
            break;
        }
        // A period that passed without a client command has been ticked and pulled, but the caller
        // is not told: its records stay in the main buffer and the wait starts again. If a PULL
        // arrives during the third tick, the call returns after the fourth.
        if (result == c_periodWithoutCommand) {
            result = timedWaitPID_i(m_programPid, duration, 0, false, false, periodMs, clientSocket);
            continue;
        }
        if (result == c_periodOver || result == c_collectionOver) {
            return static_cast<int>(result);
        }
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: Couldn't call timedwait\n");
        break;
    }
    // Failures inside the loop all leave through here, so the measured program does not outlive a
    // failed collection.
    endProgram_i(m_programPid);
    return c_waitError;
}

// Goes through the collectors in order with a fresh buffer for each. A failure returns at once,
// and records already moved from earlier collectors stay in the main buffer.
bool CollectorManager::pullContinuousResults_i(pwr::HXBuffer& mainBuffer,
                                               const std::deque<pwr::HXClockSync>& clockSyncs,
                                               pwr::SystemMetadata& system) {
    for (CollectorPlugin* collector : m_collectorsInUse) {
        std::unique_ptr<pwr::HXBuffer> buffer = makeCollectorBuffer();
        CollectionData data;
        if (buffer == nullptr || !collector->getContinuousResult(*buffer, data)) {
            PW_LOG(PW_LOG_ERROR, "ERROR: Couldn't retrieve continuous results\n");
            return false;
        }
        pwr::HXClockSync sync;
        // A sync from the reference clock to itself counts as no conversion, which keeps such
        // collectors on the cheaper path that copies no records.
        const bool convert = pwr::wasClockSynchronized(data.clockUUID, clockSyncs, sync) && sync.uuidA != sync.uuidB;
        // Tick stamps go through the sync, while the time values below are taken as they are.
        m_collectionStartTimestamp = convert ? pwr::convertTimestamp(sync, data.startTimestamp) : data.startTimestamp;
        m_collectionStopTimestamp = convert ? pwr::convertTimestamp(sync, data.stopTimestamp) : data.stopTimestamp;
        m_collectionStartTimeval = data.startTimeval;
        m_collectionStopTimeval = data.stopTimeval;
        system.startTsc = m_collectionStartTimestamp;
        system.stopTsc = m_collectionStopTimestamp;
        system.collectionStartTime = m_collectionStartTimeval;
        system.collectionStopTime = m_collectionStopTimeval;
        if (!convert) {
            mainBuffer.linkProviders(*buffer);
            continue;
        }
        // Asked once per collector, so the copy loop does not query the log level for each record.
        const bool logRecords = pwr::logEnabled(c_debugLevelRecords);
        std::vector<uint8_t> copy;
        for (const hx_driver_msg* msg = buffer->get_msg(); msg != nullptr; msg = buffer->get_msg()) {
            const size_t size = sizeof(hx_driver_msg) + msg->payloadLength;
            // The message is read through a const pointer into the collector's buffer, so the
            // stamp is changed in a copy of header and payload. Reusing one vector spares an
            // allocation for records that fit its capacity.
            copy.assign(reinterpret_cast<const uint8_t*>(msg), reinterpret_cast<const uint8_t*>(msg) + size);
            auto* record = reinterpret_cast<hx_driver_msg*>(copy.data());
            const uint64_t before = record->tsc;
            record->tsc = pwr::convertTimestamp(sync, before);
            if (logRecords) {
                PW_LOG(c_debugLevelRecords, "DEBUG: msg TSC before = %llu", static_cast<unsigned long long>(before));
                PW_LOG(c_debugLevelRecords, ", after = %llu\n", static_cast<unsigned long long>(record->tsc));
            }
            mainBuffer.put_msg(record, record->cpuidx);
        }
    }
    return true;
}
