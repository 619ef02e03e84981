// Wakelock samples of the `.pwr` writer: each sample of a kernel (class 14)
// or user (class 15) wakelock metric becomes a lock and an unlock record,
// and the application that holds a user wakelock is named once by an APK
// record. The entity's attributes carry the mask, flag, process and thread.
#include "base/log.h"
#include "data/attribute.h"
#include "data/process.h"
#include "entity/entity_handle.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "pwrwriter_plugin/dralo_log.h"
#include "pwrwriter_plugin/dralo_writer.h"

using pwr::PW_LOG_WARNING;

namespace {

// These numbers go into the state byte of the records. The lock record carries one of the wakeLock
// values and the unlock record one of the wakeUnlock values.
enum WakelockState : std::uint16_t {
    wakeLock = 0,
    wakeUnlock = 1,
    wakeLockTimeout = 2,
    wakeLockInitial = 3,
    wakeUnlockAll = 4,
};
// Flag of a user wakelock whose entity has no "User Wakelock Flag" attribute.
constexpr std::uint16_t wakeFull = 1;
constexpr std::uint8_t c_kernelWakelock = 14;
constexpr std::uint8_t c_userWakelock = 15;

}  // namespace

// Accepts a sample of exactly one element with an entity. The sample's timestamp is the end of the
// hold and the element's duration its length; the metric's container id picks the store and its
// legacy type the kind of wakelock.
int DraloWriter::handleWakelockSampleNonGeneric(const pwr::Metric* metric) {
    const pwr::Metric::DataPoint& data = metric->getData();
    if (data.elements.size() != 1 || data.elements[0]->getEntity() == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid wakelock Sample.\n");
        return 1;
    }
    const pwr::DataElement& element = *data.elements[0];
    if (element.hasValue()) {
        const pwr::DataHandle* handle = nullptr;
        // The type is tested before the conversion to a handle. A "Released" sample describes no
        // hold, so it succeeds without records and does not mark the run as having data. Elements
        // without a value, or with another one, go on to the helper.
        if (element.getValue()->getType() == pwr::DataType::HANDLE && element.getValue()->toHandle(handle) == 0 &&
            handle != nullptr && handle->getName() == "Released") {
            return 0;
        }
    }
    return handleWakelockSampleNonGenericHelper(metric->getMetricContainerId(), metric->getLegacyMetricType(),
                                                element.getEntity(), data.timestamp, element.getDuration());
}

// Splits one hold into two records: with TSC 1000 and duration 300 the lock is at 700 and the
// unlock at 1000; with duration 1500 the lock is at 0. The attributes are read first because they
// decide the states and ids that both records share. Any failure ends the sample with 1 before
// setHasData is reached.
int DraloWriter::handleWakelockSampleNonGenericHelper(std::uint64_t metricId, std::uint8_t tableClass,
                                                      const pwr::EntityHandle* entity, std::uint64_t tsc,
                                                      std::uint64_t duration) {
    // A copy in the type that %llu expects, since std::uint64_t may be a different type of the
    // same size.
    const unsigned long long tscOut = tsc;
    // Name and id together form the key, so each wakelock has its own time sequence. The check is
    // made on the end of the hold, not on its computed start.
    const std::string key = getNameIdKey("WAKELOCK_" + entity->getName(), entity->getId());
    if (checkTscMonotonicity(tsc, key) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid TSC value.'%s' TSC: %llu\n", key.c_str(), tscOut);
        return 1;
    }
    // A duration longer than the TSC would wrap the lock's start past its end: it starts at 0.
    const std::uint64_t lockTsc = duration > tsc ? 0 : tsc - duration;
    // These defaults stand when an attribute is missing: plain lock and unlock, the full flag, ids
    // of 0 and no timeout.
    std::uint16_t lockState = wakeLock;
    std::uint16_t unlockState = wakeUnlock;
    std::uint16_t wakeFlag = wakeFull;
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t timeoutTsc = 0;
    for (const auto& pair : *entity) {
        if (pair.first == nullptr) {
            continue;
        }
        const pwr::DataHandle* handle = nullptr;
        // Type 5 holds a name and value pair, 4 a thread and 3 a process. The loop only collects
        // from them, so their order does not change the lock and unlock records; if one is
        // repeated, the last wins.
        switch (static_cast<int>(pair.first->getAttributeType())) {
        case 5: {
            if (pair.second.toHandle(handle) != 0 || handle == nullptr) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get wakelock data handle for info attribute. TSC: "
                           "%llu\n",
                           tscOut);
                return 1;
            }
            // The handle is of a general type, and the cast gives null when the attribute holds
            // something other than a pair.
            const auto* info = dynamic_cast<const pwr::NameValuePair*>(handle);
            if (info == nullptr) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get data for info attribute\n");
                return 1;
            }
            const std::string& name = pair.first->getName();
            if (name == "User Wakelock Flag") {
                wakeFlag = static_cast<std::uint16_t>(info->getValue());
            } else if (name == "Wakelock Mask") {
                // Mask 2 changes the lock, 3 the lock and 4 the unlock; 7 combines 3 and 4. For
                // example, 7 gives a lock state of 3 and an unlock state of 4. Other masks keep
                // the defaults.
                switch (info->getValue()) {
                case 2:
                    lockState = wakeLockTimeout;
                    // The timeout is the end of the hold. Only kernel records carry it; the user
                    // record has no such field.
                    timeoutTsc = tsc;
                    break;
                case 3:
                    lockState = wakeLockInitial;
                    break;
                case 4:
                    unlockState = wakeUnlockAll;
                    break;
                case 7:
                    lockState = wakeLockInitial;
                    unlockState = wakeUnlockAll;
                    break;
                default:
                    break;
                }
            } else if (name == "APK") {
                // The pair's value is the uid and its info name the package. This happens inside
                // the loop, so a new package is named in the metric's store ahead of the lock that
                // refers to its uid.
                if (writeAPKMetadataNonGeneric(tsc, info->getValue(), info->getInfoName(), metricId) != 0) {
                    DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to write APK metadata sample. '%s' current TSC: "
                               "%llu\n",
                               info->getInfoName().c_str(), tscOut);
                    return 1;
                }
                uid = info->getValue();
            }
            break;
        }
        case 4: {
            if (pair.second.toHandle(handle) != 0 || handle == nullptr) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get wakelock data for thread attribute handle. "
                           "TSC: %llu\n",
                           tscOut);
                return 1;
            }
            const auto* thread = dynamic_cast<const pwr::Thread*>(handle);
            if (thread == nullptr) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Dralo writer plugin: Unable to retrieve data handle. TSC: "
                           "%llu\n",
                           tscOut);
                return 1;
            }
            tid = static_cast<std::uint32_t>(thread->getTid());
            // The thread is handled before the records that mention its tid are written; if that
            // fails, neither of them is.
            if (handleThreadInfo(thread, true) != 0) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to handle thread information. TSC: %llu\n", tscOut);
                return 1;
            }
            break;
        }
        case 3: {
            if (pair.second.toHandle(handle) != 0 || handle == nullptr) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get wakelock data handle for process attribute. "
                           "TSC: %llu\n",
                           tscOut);
                return 1;
            }
            const auto* process = dynamic_cast<const pwr::Process*>(handle);
            if (process == nullptr) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Dralo writer plugin: Unable to retrieve data handle. TSC: "
                           "%llu\n",
                           tscOut);
                return 1;
            }
            pid = static_cast<std::uint32_t>(process->getPid());
            if (handleProcessInfo(process, true) != 0) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to handle process information. TSC: %llu\n",
                           tscOut);
                return 1;
            }
            // A process cannot hold a lock before it started. With a start of 800, a hold ending
            // at 1000 after 300 would begin at 700 and is refused. A lock start cut to 0 passes
            // only for a process whose start time is 0.
            if (lockTsc < process->getStartTime()) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid wakelock locking process start time for wakelock: "
                           "'%s'. Process pid: %d. Process start TSC: %llu > Wakelock lock TSC: %llu!\n",
                           key.c_str(), process->getPid(), static_cast<unsigned long long>(process->getStartTime()),
                           static_cast<unsigned long long>(lockTsc));
                return 1;
            }
            break;
        }
        default:
            break;
        }
    }
    const std::string& name = entity->getName();
    if (tableClass == c_userWakelock) {
        // The lock goes first, so within the store it stands before its unlock. Both calls get the
        // same name, ids and flag and differ in time and state.
        if (writeUserWakelockSampleNonGeneric(lockTsc, name, uid, pid, tid, 0, lockState, wakeFlag, metricId) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write lock state for user wakelock '%s' TSC: %llu\n",
                       key.c_str(), tscOut);
            return 1;
        }
        if (writeUserWakelockSampleNonGeneric(tsc, name, uid, pid, tid, 0, unlockState, wakeFlag, metricId) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write unlock state for user wakelock '%s' TSC: %llu\n",
                       key.c_str(), tscOut);
            return 1;
        }
    } else if (tableClass == c_kernelWakelock) {
        // Kernel records have no uid or flag but take the timeout, which is 0 unless the mask was
        // 2. The lock and unlock records carry the same timeout.
        if (writeKernelWakelockSampleNonGeneric(lockTsc, name, pid, tid, timeoutTsc, lockState, metricId) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write lock state for wakelock '%s' TSC: %llu\n",
                       key.c_str(), tscOut);
            return 1;
        }
        if (writeKernelWakelockSampleNonGeneric(tsc, name, pid, tid, timeoutTsc, unlockState, metricId) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write unlock state for wakelock '%s' TSC: %llu\n",
                       key.c_str(), tscOut);
            return 1;
        }
    }
    // Set only once the writes above have succeeded. Without it fini would drop the assembled file
    // as one without data.
    m_impl.setHasData();
    return 0;
}

// Writes one record per uid and remembers the package in m_packageNames. The same uid and package
// again is a success without a record; the same uid with another package is a conflict that
// returns 1 and keeps the first name.
int DraloWriter::writeAPKMetadataNonGeneric(std::uint64_t tsc, std::uint32_t uid, const std::string& package,
                                            std::uint64_t metricId) {
    const auto found = m_packageNames.find(uid);
    if (found != m_packageNames.end()) {
        if (found->second == package) {
            return 0;
        }
        DRALO_WARN("WARNING: DraloWriterPlugin:    APK name conflict! Previously processed APK name '%s' for uid '%d' "
                   "does not match current APK name '%s' with same uid. TSC: %llu\n",
                   found->second.c_str(), static_cast<int>(uid), package.c_str(), static_cast<unsigned long long>(tsc));
        return 1;
    }
    m_packageNames[uid] = package;
    dralo::Bytes record;
    if (!dralo::apkRecord(record, tsc, uid, package)) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    User wakelock package name too long, TSC: %llu\n",
                   static_cast<unsigned long long>(tsc));
        return 1;
    }
    // Any failure code of writeRecord becomes 1, so callers see only 0 or 1.
    return writeRecord(metricId, record) == 0 ? 0 : 1;
}

// A name of 80 or more characters is refused, not cut, and nothing reaches the store. The state
// loses no bits in the cast, as its values run from 0 to 4.
int DraloWriter::writeKernelWakelockSampleNonGeneric(std::uint64_t tsc, const std::string& name, std::uint32_t pid,
                                                     std::uint32_t tid, std::uint64_t timeoutTsc, std::uint16_t state,
                                                     std::uint64_t metricId) {
    dralo::Bytes record;
    if (!dralo::kernelWakelockRecord(record, tsc, name, pid, tid, timeoutTsc, static_cast<std::uint8_t>(state))) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Kernel wakelock name too long, TSC: %llu\n",
                   static_cast<unsigned long long>(tsc));
        return 1;
    }
    return writeRecord(metricId, record) == 0 ? 0 : 1;
}

// The unnamed parameter is not used, and the callers here pass 0 for it. The flag arrives with 16
// bits but only its low 8 are written, and names follow the same limit as those of kernel
// wakelocks.
int DraloWriter::writeUserWakelockSampleNonGeneric(std::uint64_t tsc, const std::string& name, std::uint32_t uid,
                                                   std::uint32_t pid, std::uint32_t tid, std::uint32_t,
                                                   std::uint16_t state, std::uint16_t wakeFlag,
                                                   std::uint64_t metricId) {
    dralo::Bytes record;
    if (!dralo::userWakelockRecord(record, tsc, name, uid, pid, tid, static_cast<std::uint8_t>(state),
                                   static_cast<std::uint8_t>(wakeFlag))) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    User wakelock name too long, TSC: %llu\n",
                   static_cast<unsigned long long>(tsc));
        return 1;
    }
    return writeRecord(metricId, record) == 0 ? 0 : 1;
}
