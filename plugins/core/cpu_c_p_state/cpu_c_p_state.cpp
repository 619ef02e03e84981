/*
 * Sets up the collection of hardware-measured C-state and P-state residency and clears the
 * plug-in's state between runs. initializeCollection picks the path by feature name. The C-state
 * path changes counter-enable registers on each logical CPU immediately, during set-up, and queues
 * messages that write the values again after a counter reset and put the old ones back at the end.
 * The P-state path touches no hardware and merely stores the configured bit field and scaling
 * factors as metadata. Messages and metadata are appended as raw pointers that the caller then
 * owns. beginRun_i does its clearing once per run, guarded by m_runOpen, which each set-up closes
 * again.
 */
#include "cpu_c_p_state/cpu_c_p_state.h"

#include <cmath>
#include <list>
#include <map>

#include "base/log.h"
#include "data/conversions.h"
#include "kit/text.h"
#include "operations/core_operations.h"
#include "operations/input_msg.h"
#include "operations/tp_operation.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/system_metadata.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

constexpr uint32_t c_counterResetFromDriver = 0x20400;  // 2.4.0

// The mask comes from the configuration and stays 0 until a usable value is found. The map gets an
// entry only for a CPU whose register was actually changed, so the restore at the end leaves the
// others alone.
struct EnableRegister {
    unsigned long address;
    const char* name;
    uint64_t mask = 0;
    std::map<int, uint64_t> before;  // logical CPU -> value before the set-up
};

struct WakeupTracepoint {
    const char* name;
    int msgId;
    const char* tracepoint;
    uint32_t payloadSize;
};

// All of these messages share one metric id, so the message id is what tells their records apart
// and has to stay unique. A payload size of 0, as for WORKQUEUE, asks for no payload bytes.
const WakeupTracepoint c_wakeupTracepoints[] = {
    {"IRQ", 100, "IRQ-ENTRY", 4},          {"TIMER", 101, "TIMER-ENTRY", 8},
    {"HRTIMER", 102, "HRTIMER-ENTRY", 8},  {"SCHED", 103, "SCHED-WAKEUP", 8},
    {"IPI", 104, "IPI", 4},                {"PROCESS_FORK", 105, "PROCESS-FORK", 24},
    {"PROCESS_EXIT", 106, "PROCESS-EXIT", 8}, {"WORKQUEUE", 107, "WORKQUEUE-START", 0},
};

void setThreadScope(MSROperation& op) { op.set("TYPE", std::string("THREAD")); }

std::unique_ptr<MSROperation> registerOperation(unsigned long address) {
    auto op = std::make_unique<MSROperation>(address);
    setThreadScope(*op);
    return op;
}

// Reads the register on `cpu` at once: the operation's bytes, little-endian, zero-extended.
bool readNow(MSROperation& op, const std::string& cpu, uint64_t& value) {
    // On a failed read `value` keeps what the caller put there, so the result must be checked
    // before it is used.
    if (pwr::Operation::dispatchRead(&op, cpu) != 0) {
        return false;
    }
    const std::vector<uint8_t>& bytes = op.valueBuffer();
    // The smallest of three limits: the size the operation declares, the 8 bytes that fit the
    // result, and the bytes really in the buffer. A short buffer thus leaves the upper bytes zero
    // instead of being read past its end.
    const size_t n = std::min<size_t>({op.getSize(), 8, bytes.size()});
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        // The byte is widened before the shift, since shifting a promoted int by 32 or more would
        // be undefined. Example: the bytes 0x22, 0x01 give 0x22 | 0x01 << 8 = 0x122.
        value |= uint64_t{bytes[i]} << (8 * i);
    }
    return true;
}

bool writeNow(MSROperation& op, const std::string& cpu, uint64_t value) {
    // The write is dispatched only when the operation has accepted the value; otherwise it could
    // send out an earlier setting.
    return op.set("VALUE", std::to_string(value)) == 0 && pwr::Operation::dispatchWrite(&op, cpu) == 0;
}

}  // namespace

// A message that writes `value` back to the register whenever the driver
// signals a counter reset; null for a driver that cannot deliver the notifier.
pwr::InputMsg* programCounterReset_i(uint64_t address, uint32_t driverVersion, uint64_t value,
                                     const std::string& name, const std::string& cpu, uint8_t pluginId) {
    // Versions are packed as major << 16 | minor << 8 | patch, so plain integer comparison orders
    // them: 0x20400 is 2.4.0, and 2.3.9 (0x20309) is refused. The caller treats the null result as
    // "no message" and carries on.
    if (driverVersion < c_counterResetFromDriver) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: older driver (%u.%u.%u) found, not scheduling COUNTER-RESET notifier\n",
                   driverVersion >> 16, (driverVersion >> 8) & 0xFF, driverVersion & 0xFF);
        return nullptr;
    }
    const std::string messageName = name + "_RESET-ANY-THREAD_" + cpu;
    auto message = std::make_unique<pwr::InputMsg>(messageName);
    auto op = std::make_unique<MSROperation>(address);
    if (op->set("VALUE", std::to_string(value)) != 0) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: couldn't set value to write for RESET operation for cpu %s!\n", cpu.c_str());
        return nullptr;
    }
    op->setName(messageName);
    setThreadScope(*op);
    message->setPluginId(pluginId);
    message->setMetricId(0);
    // The operation is a write that runs on a notifier and not at a sampling point, so it takes
    // effect each time COUNTER-RESET is signalled during the collection.
    message->addWriteTrigger("NOTIFIER");
    message->getTrigger().notifierNames.insert("COUNTER-RESET");
    // Any other text leaves the message's CPU at its default, and the message is still returned.
    if (cpu == "ALL" || cpu == "ANY" || pwr::isNumber(cpu)) {
        message->setCPU(cpu);
    }
    // Ownership moves in two steps: the operation goes to the message, then the message to the
    // caller. Until then the unique_ptrs free both on the early return above.
    message->addOperation(op.release());
    return message.release();
}

bool FrequencyPluginRequirement::isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                                                const pwr::RequirementSettings&) const {
    // Missing CPU metadata fails the requirement without a log line; the error below is for
    // metadata that is present but has a zero frequency.
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        return false;
    }
    // Zero marks a frequency that could not be read. One zero among the three is enough to refuse
    // the P-state metric.
    if (cpu->lfmFreqMHz != 0.0f && cpu->hfmFreqMHz != 0.0f && cpu->busFreqMHz != 0.0f) {
        return true;
    }
    PW_LOG(PW_LOG_ERROR,
           "ERROR: CANNOT collect %s metric because invalid low, high and bus frequency values (%.2f, %.2f, %.2f) were "
           "read from system.\nIf all values are 0, this error may have occurred because the driver necessary to read "
           "these values (either Halvorix driver\nor kernel MSR driver) is not installed correctly (see Release Notes "
           "regarding Halvorix driver installation). If one or more\nfrequency value is 0 (and driver is installed) "
           "then the platform configuration has not set these values as required.\n",
           "hw-cpu-pstate", static_cast<double>(cpu->lfmFreqMHz), static_cast<double>(cpu->hfmFreqMHz),
           static_cast<double>(cpu->busFreqMHz));
    return false;
}

CPUCPState::CPUCPState()
    : MetricPlugin(c_uuid), m_wakeupMsgIds(WAKEUP_SLOTS, c_noMsgId), m_nameMsgIds(NAME_SLOTS, c_noMsgId) {
    // The metric ids given here, 0 for C-states and 3 for P-states, are used again when metadata
    // records are written and when getOrgMsgTag names a record. They have to be changed together.
    auto cstate = std::make_unique<pwr::MetricPluginCapability>(
        "hw-cpu-cstate", "CPU C-state (Package, Core, etc.) Cx residency (hardware measured)", "HW-CPU-CSTATE", 0,
        "cpu-cstate");
    auto pstate = std::make_unique<pwr::MetricPluginCapability>(
        "hw-cpu-pstate", "CPU Per-logical-processor P-state residency (hardware measured)", "HW-CPU-PSTATE-PER-THREAD",
        3, "cpu-pstate");
    for (auto* capability : {cstate.get(), pstate.get()}) {
        for (const char* group : {"cpu-hw", "cpu", "sys"}) {
            capability->groupNames().insert(group);
        }
    }
    // Clears the continuous flag alone and keeps the other default flags. The P-state capability
    // keeps its flag.
    cstate->setFlags(cstate->getFlags() & ~pwr::PluginCapability::c_flagContinuous);
    pstate->addRequirement(std::make_shared<FrequencyPluginRequirement>());
    // release() empties the unique_ptr, so every change to a capability has to be made before this
    // point.
    addCapability(cstate.release());
    addCapability(pstate.release());
}

CPUCPState::~CPUCPState() = default;

void CPUCPState::beginRun_i() {
    // Makes repeated calls harmless: the first call of a run clears everything, later ones return
    // without touching data already gathered. The state is cleared again only after m_runOpen has
    // gone back to false.
    if (m_runOpen) {
        return;
    }
    m_runOpen = true;
    for (auto& map : m_cstateMaps) {
        map.clear();
    }
    m_coreC0C1Summed = true;
    for (auto& ids : m_levelNodeIds) {
        ids.clear();
    }
    m_nodes.clear();
    m_ownedNodes.clear();
    m_fixedCounterCores = false;
    for (auto& map : m_tnodesById) {
        map.clear();
    }
    for (auto& map : m_tnodesByUniqueId) {
        map.clear();
    }
    m_topologyChanges.clear();
    m_firstTsc = 0;
    m_lastTsc = 0;
    // Refills the slots with the "no message" id at their full size, as the constructor does. A
    // plain clear() would leave vectors without the slots that are indexed by position.
    m_wakeupMsgIds.assign(WAKEUP_SLOTS, c_noMsgId);
    m_nameMsgIds.assign(NAME_SLOTS, c_noMsgId);
    m_pstateHasPerfStatus = false;
    m_pendingReset.clear();
    m_state.clear();
    m_helper = CPUCPHelper();
    m_threadNodes.clear();
    m_threadTNodes.clear();
    m_shortRecordWarned = false;
}

int CPUCPState::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                     const KeyValues& initValues, const pwr::SystemMetadata& system,
                                     const FeatureMetadata& feature) {
    // A new collection: a run of an earlier one that never reached its
    // finalizeReports (a collection that failed) is over too, so the next
    // reports are made afresh for this collection's writer stream.
    m_runOpen = false;
    const std::string& name = feature.featureName;
    // A substring match, so longer feature names that contain "cpu-cstate" take this path too. It
    // is tested before "cpu-pstate".
    if (kit::contains(name, "cpu-cstate")) {
        // Kept apart from the return code: a register that cannot be read or written does not fail
        // the collection. The set-up still returns 0, and the flag is passed on to
        // storeInferredStates_i.
        bool fixedCountersFailed = false;
        if (configureCState_i(msgs, metadata, fixedCountersFailed, name, initValues, system) != 0) {
            return -1;
        }
        if (storeInferredStates_i(metadata, initValues, fixedCountersFailed) != 0) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: No inferred c-states?!\n");
        }
        return 0;
    }
    if (kit::contains(name, "cpu-pstate")) {
        return configurePState_i(msgs, metadata, name, initValues, system);
    }
    PW_LOGS(PW_LOG_ERROR) << "ERROR: unknown metric switch " << name << " passed to cpu c/p state metric plugin!"
                          << std::endl;
    return -1;
}

int CPUCPState::configureCState_i(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                  bool& fixedCountersFailed, const std::string& feature, const KeyValues& initValues,
                                  const pwr::SystemMetadata& system) {
    // The order counts twice: index 0 and 1 are tied to the key names below, and on each CPU the
    // fixed-counter control is written before the global one.
    EnableRegister registers[2] = {{0x38D, "IA32_FIXED_CTR_CTL", 0, {}}, {0x38F, "IA32_PERF_GLOBAL_CTR_CTL", 0, {}}};
    int matches = 0;
    for (const auto& [key, value] : initValues) {
        EnableRegister* target = kit::contains(key, "IA32-FIXED-CTR-MASK")         ? &registers[0]
                                 : kit::contains(key, "IA32-PERF-GLOBAL-CTR-MASK") ? &registers[1]
                                                                                   : nullptr;
        if (target == nullptr) {
            continue;
        }
        ++matches;
        // The first non-zero mask wins; a later key of the same kind is counted but not used. A
        // value that parses as 0 leaves room for the next one.
        if (target->mask == 0) {
            target->mask = pwr::extractNumber<unsigned long long>(value, false);
        }
    }
    // The two masks are needed together. With neither key present the register work is skipped and
    // the set-up goes on; with one of them missing or zero it fails before any register is
    // touched.
    if (matches != 0 && (registers[0].mask == 0 || registers[1].mask == 0)) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: only one of IA32-FIXED-CTR-MASK and IA32-PERF-GLOBAL-CTR-MASK specified! fixed = 0x%llx, "
                   "global = 0x%llx\n",
                   static_cast<unsigned long long>(registers[0].mask),
                   static_cast<unsigned long long>(registers[1].mask));
        return -1;
    }
    if (matches != 0) {
        const pwr::CPUMetadata* cpuMetadata = system.getCPUMetadata();
        std::list<pwr::TNode*> threads;
        if (cpuMetadata != nullptr) {
            cpuMetadata->getCPUTopology().getAllThreads(threads);
        }
        const auto pluginId = static_cast<uint8_t>(getId());
        // Without CPU metadata the thread list stays empty and the loop does nothing, so the
        // failure has to be noted here or the set-up would look successful.
        bool failed = cpuMetadata == nullptr;
        for (const pwr::TNode* thread : threads) {
            const int cpu = thread->getID();
            const std::string cpuText = std::to_string(cpu);
            for (EnableRegister& reg : registers) {
                auto op = registerOperation(reg.address);
                uint64_t value = 0;
                if (!readNow(*op, cpuText, value)) {
                    PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: reading addr 0x%lx on cpu %d!\n",
                               reg.address, cpu);
                    failed = true;
                    break;
                }
                uint64_t enabled = value;
                // Writes only when a wanted bit is missing and keeps the bits already set. With
                // the mask 0x3, a register at 0x30 becomes 0x33 and 0x30 is remembered; one that
                // reads 0x33 is left as it is.
                if ((value & reg.mask) != reg.mask) {
                    enabled = value | reg.mask;
                    if (!writeNow(*op, cpuText, enabled)) {
                        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                                   "WARNING: writing value 0x%llx to addr 0x%lx on cpu %d!\n",
                                   static_cast<unsigned long long>(enabled), reg.address, cpu);
                        failed = true;
                        break;
                    }
                    // Recorded only after the write succeeded, so the restore never covers a
                    // register that was not changed.
                    reg.before[cpu] = value;
                }
                // Queued even if the register already had its bits, because a counter reset
                // concerns that value as well. A null result, from an older driver, just means
                // there is no such message.
                if (pwr::InputMsg* reset =
                        programCounterReset_i(reg.address, system.driverVersion, enabled, reg.name, cpuText, pluginId)) {
                    msgs.push_back(reset);
                }
            }
            // The breaks above leave only the loop over the two registers; this one ends the walk
            // over the CPUs at the first failure.
            if (failed) {
                break;
            }
        }
        if (failed) {
            // The registers enabled so far keep their enabled values and their
            // counter-reset notifiers; without a completed walk nothing is restored.
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: cpu-cstate metric plugin couldn't enable fixed-ctr!\n");
            fixedCountersFailed = true;
        } else {
            for (const EnableRegister& reg : registers) {
                for (const auto& [cpu, value] : reg.before) {
                    const std::string name = std::string(reg.name) + "_" + std::to_string(cpu);
                    auto message = std::make_unique<pwr::InputMsg>(name);
                    message->setPluginId(pluginId);
                    message->setMetricId(0);
                    // The old value is written back when the collection finishes, one message for
                    // each changed register and CPU.
                    message->addWriteTrigger("FINI");
                    message->setCPU(std::to_string(cpu));
                    auto op = registerOperation(reg.address);
                    op->set("VALUE", std::to_string(value));
                    op->setName(name);
                    message->addOperation(op.release());
                    msgs.push_back(message.release());
                }
            }
        }
    }

    // Unlike the choice of path, this compares the full name, so a variant whose name merely
    // contains "cpu-cstate" gets no wake-up tracepoints. A maxDetail of 0 leaves them out as well.
    if (system.maxDetail != 0 && feature == "hw-cpu-cstate") {
        for (const WakeupTracepoint& tp : c_wakeupTracepoints) {
            auto message = std::make_unique<pwr::InputMsg>(tp.name);
            message->setPluginId(getId());
            message->setMetricId(2);
            message->setMsgId(tp.msgId);
            message->addReadTrigger("TRACEPOINT");
            message->getTrigger().tracepointNames.insert(tp.tracepoint);
            auto op = std::make_unique<TPOperation>(tp.name);
            op->setSize(tp.payloadSize);
            message->addOperation(op.release());
            msgs.push_back(message.release());
        }
        for (const auto& [key, value] : initValues) {
            // The text of the interrupt table is stored unparsed under metric id 0, the C-state
            // metric, while the tracepoint messages above use metric id 2.
            if (key == "/proc/interrupts") {
                auto record = std::make_unique<pwr::MetricMetadata>(getId(), 0);
                record->addValue("INTERRUPTS", value);
                metadata.push_back(record.release());
            }
        }
    }
    return 0;
}

int CPUCPState::configurePState_i(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                  const std::string&, const KeyValues& initValues, const pwr::SystemMetadata&) {
    // Two negative values are kept apart: -1 means the key was not given, -2 that it was given but
    // parsed as negative. The second must count as present, so that it reaches the range check and
    // is reported there as invalid.
    long long low = -1;
    long long high = -1;
    std::string aperfScaling;
    std::string mperfScaling;
    std::string availableFrequencies;
    for (const auto& [key, value] : initValues) {
        if (kit::contains(key, "PERF-STATUS-BITS_LOW")) {
            // Holds on to the first non-negative number; after an invalid one a later matching key
            // may still supply the value. The scaling factors below work the other way round: the
            // last match replaces the earlier ones.
            if (low < 0) {
                low = pwr::extractNumber<long>(value, false);
                low = low < 0 ? -2 : low;
            }
        } else if (kit::contains(key, "PERF-STATUS-BITS_HIGH")) {
            if (high < 0) {
                high = pwr::extractNumber<long>(value, false);
                high = high < 0 ? -2 : high;
            }
        } else if (kit::contains(key, "APERF-SCALING-FACTOR")) {
            aperfScaling = value;
        } else if (kit::contains(key, "MPERF-SCALING-FACTOR")) {
            mperfScaling = value;
        } else if (kit::contains(key, "scaling_available_frequencies")) {
            availableFrequencies = value;
        }
    }
    const bool haveLow = low != -1;
    const bool haveHigh = high != -1;
    // A shift without an upper end, or the reverse, does not describe a field, so the P-state
    // set-up fails instead of assuming the missing half.
    if (haveLow != haveHigh) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: Only one of PERF-STATUS-BITS_CONSTANT_{LOW, HIGH} specified! bits low = %lld, bits high = "
                   "%lld\n",
                   low, high);
        return -1;
    }
    // A field must lie within the 64-bit register, low bit first.
    if (haveLow && (low < 0 || high < 0 || high > 63 || low > high)) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: Invalid PERF-STATUS-BITS_CONSTANT_{LOW, HIGH} range! bits low = %lld, bits high = %lld\n",
                   low, high);
        return -1;
    }
    // With no bit field and no scaling factor there is nothing to store, and that is not an error.
    // A list of available frequencies on its own does not create a record.
    if (!haveLow && aperfScaling.empty() && mperfScaling.empty()) {
        return 0;
    }
    auto record = std::make_unique<pwr::MetricMetadata>(getId(), 3);
    if (haveLow) {
        const long long bits = high - low + 1;
        // Bits 8 to 15 give bits = 8, the mask 255 and the shift 8, to be applied after shifting
        // down. The full range 0 to 63 is handled apart, because shifting a 64-bit value by 64 is
        // undefined.
        const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
        record->addValue("PERF-STATUS-MASK", std::to_string(mask));
        record->addValue("PERF-STATUS-SHIFT", std::to_string(low));
    }
    if (!aperfScaling.empty()) {
        record->addValue("APERF-SCALING-FACTOR", aperfScaling);
    }
    if (!mperfScaling.empty()) {
        record->addValue("MPERF-SCALING-FACTOR", mperfScaling);
    }
    if (!availableFrequencies.empty()) {
        record->addValue("AVAIL-FREQS-LIST", availableFrequencies);
    }
    metadata.push_back(record.release());
    return 0;
}

int CPUCPState::getDynamicHelpDisplayType(const KeyValues&, const pwr::SystemMetadata&, const FeatureMetadata&) {
    return 0;
}

void CPUCPState::getOrgMsgTag(const hx_driver_msg* msg, std::string& out) const {
    // For a null message or a metric id other than 0 and 3, `out` keeps the text the caller passed
    // in.
    if (msg == nullptr) {
        return;
    }
    if (msg->metricId == 0) {
        out = "TPS";
    } else if (msg->metricId == 3) {
        out = "TPF";
    }
}
