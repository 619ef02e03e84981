/*
 * Turns the samples of one CPU core into a time line of C-states and the reasons for its wakeups.
 * Name tables and process events fill lookup tables, and wakeup events are remembered in m_wakeup.
 * A traced C-state sample closes the interval since the previous one: updateSleepResidencies_i
 * turns counter values into idle ticks, which are laid out from m_lastStateTsc and published, and
 * updateWakeupStats_i then publishes the wakeup. Active time after the last idle state waits in
 * m_pendingActiveTicks for a later sample, so samples have to come in time order.
 */
#include "cpu_c_p_state/cpu_core_node.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/log.h"
#include "cpu_c_p_state/cpu_state.h"
#include "cpu_c_p_state/payload.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/process.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "messages/metric.h"
#include "system/top_tree.h"
#include "utils/line_reader.h"
#include "utils/serializer.h"
#include "utils/tokenizer.h"

using pwr::PW_LOG_DEBUG;
using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// Indexed by the kind of a wakeup, so the order has to follow the KIND_ values.
const char* const s_wakeup_type_names[9] = {"IRQ",   "TIMER", "TIMER",   "SCHEDULER", "IPI",
                                            "WORKQUEUE", "ABORT", "UNKNOWN", ""};

const std::string c_unknownIRQName = "unknown";

// Made with the library rather than at the first sample: the stop that ends a
// collection at the process's exit still reads samples, after the statics made
// since the collection's start are gone.
const std::vector<int> c_fixedCtrIndices = {c_fixedCounterIndex};

constexpr const char* c_unknownWakeupNote =
    "N.B: \"Unknown\" wakeups mean the CPU wakeup reason could not be attributed to a known cause";

// The 16-byte name field of a fork record, up to its first NUL and the end of the payload.
std::string forkName(const hx_driver_msg* msg) {
    // The length is compared with 8 before the subtraction, which would otherwise wrap to a huge
    // size and let 16 bytes be read. A payload of 14 bytes gives at most 6 characters, one of 8 or
    // fewer an empty name.
    const size_t available = msg->payloadLength > 8 ? std::min<size_t>(16, msg->payloadLength - 8u) : 0;
    const char* name = reinterpret_cast<const char*>(msg->payload() + 8);
    return std::string(name, strnlen(name, available));
}

// The size check has to come first, because the parser is handed the payload cast to the
// structure. Callers turn false into -1.
bool decodePairs(const hx_driver_msg* msg, std::map<std::string, std::string>& pairs) {
    if (msg->payloadLength < sizeof(pwr::hx_key_value_payload) ||
        pwr::parseHXKeyValuePayload(reinterpret_cast<const pwr::hx_key_value_payload*>(msg->payload()),
                                    msg->payloadLength, pairs) != 0) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: couldn't parse file payload!\n");
        return false;
    }
    return true;
}

}  // namespace

// Makes one counter slot for each thread below the core in the topology. updateFixedCTRValues_i
// finds a thread's slot by the cpu number stored here.
CPUCoreNode::CPUCoreNode(const pwr::TNode* tnode, CPUNode* parent, const CStateMap& cstateMap, CPUState& state)
    : CPUNode(tnode, parent, cstateMap, state),
      m_wakeupMsgIds(state.m_wakeupMsgIds),
      m_nameMsgIds(state.m_nameMsgIds),
      m_procStartTsc(state.m_collectionStartTsc) {
    for (const auto& child : *tnode) {
        if (child->getType() == pwr::TOP_THREAD) {
            per_thread_counts counts;
            counts.cpu = static_cast<uint16_t>(child->getID());
            m_threadCounts.push_back(counts);
        }
    }
}

int CPUCoreNode::handleIdleSample_i(const hx_driver_msg* msg, bool firstAfterReset) {
    if (msg->metricId == 0) {
        return handleCoreSleepSample_i(msg, firstAfterReset);
    }
    // Fork and exit messages are taken out before handleWakeupSample_i, which knows only wakeup
    // reasons and would report them as an unknown wakeup type. Both start with the process id and
    // the thread id, four bytes each; a fork's name follows at byte 8.
    if (msg->msgId == m_wakeupMsgIds[WAKEUP_PROCESS_FORK]) {
        return handleProcessForkMsg_i(msg->tsc, static_cast<int>(payloadU32(msg, 0)),
                                      static_cast<int>(payloadU32(msg, 4)), forkName(msg).c_str());
    }
    if (msg->msgId == m_wakeupMsgIds[WAKEUP_PROCESS_EXIT]) {
        return handleProcessExitMsg_i(msg->tsc, static_cast<int>(payloadU32(msg, 0)),
                                      static_cast<int>(payloadU32(msg, 4)));
    }
    return handleWakeupSample_i(msg, firstAfterReset);
}

// The name tables arrive under the same metric id as the sleep samples, so they are told apart by
// message id before anything reads the payload as counters.
int CPUCoreNode::handleCoreSleepSample_i(const hx_driver_msg* msg, bool firstAfterReset) {
    if (msg->msgId == m_nameMsgIds[NAME_PROCESSES]) {
        return handleBeginProcNameMsg_i(msg);
    }
    if (msg->msgId == m_nameMsgIds[NAME_IRQS]) {
        return handleBeginIRQNameMsg_i(msg);
    }
    if (!m_state.m_cstateTraced) {
        return handleSleepSample_i(msg, firstAfterReset);
    }
    return handleTracedSleepSample_i(msg, firstAfterReset);
}

// Returns 0 when the sample was handled or there was nothing to do, 1 when it served only as a
// baseline for the next one, and -1 when a state could not be published.
int CPUCoreNode::handleTracedSleepSample_i(const hx_driver_msg* msg, bool firstAfterReset) {
    const uint64_t tsc = msg->tsc;
    // The early returns below leave 0 here, not the active time of an earlier sample.
    m_state.m_coreActiveTime = 0;
    entity();
    if (m_cstateMap->empty()) {
        return 0;
    }
    pwr::Metric* metric = tracedMetric_i();
    // No baseline yet and an online time after the collection's start: the core was offline at
    // first. The stretch up to m_onlineTsc is published as the deepest C-state, and the time line
    // goes on from there. States are published with the time at which they end.
    if (m_prevCounts.empty() && m_onlineTsc > m_state.m_collectionStartTsc) {
        const int deepest = deepestCState_i();
        if (metric != nullptr && !publishState_i(metric, getDataDescriptorForCState_i(deepest), m_onlineTsc)) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: cpu-cstate metric plugin couldn't set first traced after online data value %d for %s "
                       "at TSC %llu (online tsc = %llu)\n",
                       deepest, nodeName_i().c_str(), static_cast<unsigned long long>(tsc),
                       static_cast<unsigned long long>(m_onlineTsc));
        }
        m_lastStateTsc = m_onlineTsc;
    }
    bool allActive = false;
    Residencies& residencies = m_residencies;
    residencies.clear();
    uint64_t totalIdle = 0;
    if (updateSleepResidencies_i(msg, allActive, residencies, totalIdle)) {
        // Zero means that the time line has no start yet. A start already set, such as m_onlineTsc
        // above, is kept.
        if (m_lastStateTsc == 0) {
            m_lastStateTsc = tsc;
        }
        return 1;
    }
    // Idle states laid end to end from the previous sample must end by this one.
    uint64_t end = m_lastStateTsc + m_pendingActiveTicks;
    for (size_t i = 0; i < residencies.size(); ++i) {
        end += residencies[i].second;
        if (end >= tsc) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: Possible overcounting of C-state MSRs detected at TSC %llu\n",
                       static_cast<unsigned long long>(tsc));
            // Cuts the state that overshoots and drops those after it. With a start at 1100,
            // residencies of 300 and 500 and a sample at 1600, the ends are 1400 and 1900; the
            // second state loses 300 and keeps 200.
            residencies[i].second -= end - tsc;
            residencies.resize(i + 1);
            break;
        }
    }
    uint64_t idle = 0;
    for (const auto& entry : residencies) {
        idle += entry.second;
    }
    // Without idle time nothing but a reset is published. m_lastStateTsc stays where it is, so a
    // run of active samples grows into one pending active stretch instead of many short ones.
    if (idle == 0) {
        if (firstAfterReset) {
            if (metric != nullptr) {
                publishUnknown_i(metric, tsc);
            }
            m_lastStateTsc = tsc;
        } else if (m_lastStateTsc == 0) {
            if (metric == nullptr) {
                return 0;
            }
            m_lastStateTsc = m_prevSampleTsc;
        }
    } else if (firstAfterReset) {
        if (metric != nullptr) {
            publishUnknown_i(metric, tsc);
        }
        m_lastStateTsc = tsc;
    } else {
        uint64_t idleEnd = m_lastStateTsc + m_pendingActiveTicks + idle;
        // Idle time that ends exactly at the sample gives up one tick for the active time. With a
        // start at 1000, 500 idle ticks and a sample at 1500, idle becomes 499 and
        // m_coreActiveTime 1 rather than 0.
        if (idleEnd == tsc) {
            --idleEnd;
            --idle;
        }
        if (idleEnd > tsc) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: At TSC = %llu, prev c-sample tsc was %llu, but idle Time is %llu -- Core C-state MSRs "
                       "overcounted?!\n",
                       static_cast<unsigned long long>(tsc), static_cast<unsigned long long>(m_lastStateTsc),
                       static_cast<unsigned long long>(idle));
            // The overshoot may be larger than the idle time itself; std::min stops the unsigned
            // value from wrapping.
            idle -= std::min(idle, idleEnd - tsc);
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: New idle = %llu, new start = %llu\n",
                       static_cast<unsigned long long>(idle), static_cast<unsigned long long>(tsc));
        }
        if (metric == nullptr) {
            return 0;
        }
        // The active stretch left over from earlier samples ends where this idle time begins, so
        // its end is known only now. With the last state ending at 1000 and 200 ticks pending, C0
        // is published at 1200. This has to come before the idle states to keep the metric in time
        // order.
        if (m_pendingActiveTicks > 0) {
            const uint64_t at = m_lastStateTsc + m_pendingActiveTicks;
            const pwr::DataDescriptor* c0 = getDataDescriptorForCState_i(0);
            if (c0 != nullptr && !publishState_i(metric, c0, at)) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't set active traced state at TSC %llu!\n",
                           static_cast<unsigned long long>(at));
                return -1;
            }
            m_lastStateTsc = at;
            m_pendingActiveTicks = 0;
        }
        // What is left between the end of the idle time and the sample is active time.
        m_state.m_coreActiveTime = tsc - std::min(tsc, m_lastStateTsc + idle);
        uint64_t t = m_lastStateTsc;
        for (size_t i = 0; i < residencies.size(); ++i) {
            if (i > 0) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: multiple IDLE seen at TSC %llu (coreActiveTime was %llu)\n",
                           static_cast<unsigned long long>(tsc),
                           static_cast<unsigned long long>(m_state.m_coreActiveTime));
            }
            // The time moves on even when the state has no descriptor and is skipped, so later
            // states keep their place. From 1200, residencies of 300 and 200 end at 1500 and 1700.
            t += residencies[i].second;
            const pwr::DataDescriptor* state = getDataDescriptorForCState_i(residencies[i].first);
            if (state == nullptr) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't find a valid descriptor for idle state %d!\n",
                           residencies[i].first);
                continue;
            }
            if (!publishState_i(metric, state, t)) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't set sleep traced state at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                return -1;
            }
        }
        m_lastStateTsc = t;
    }
    // The wakeup belongs to the end of the idle time, which m_lastStateTsc holds by now. A sample
    // without idle time counts as an abort only if allActive is set; otherwise m_wakeup is left as
    // it is for a later sample.
    if (idle > 0 || allActive) {
        updateWakeupStats_i(msg, idle == 0 || allActive, tsc, m_lastStateTsc);
    }
    // Carries the active tail over: a last state ending at 1700 and a sample at 1750 leave 50
    // ticks pending.
    m_pendingActiveTicks = tsc - std::min(tsc, m_lastStateTsc);
    return 0;
}

// Being offline changes only the debug message; the base class closes the residencies in either
// case.
void CPUCoreNode::finalizeCStateResidencies(const uint64_t& start, const uint64_t& end) {
    if (!isOnline()) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_DEBUG, "DEBUG: %s offline for %llu ticks at the end\n",
                   nodeName_i().c_str(), static_cast<unsigned long long>(end > m_offlineTsc ? end - m_offlineTsc : 0));
    }
    CPUNode::finalizeCStateResidencies(start, end);
}

// Remembers the first wakeup event only: once a kind is set, later events are ignored, since the
// core was already awake when they came. An event that is the first after a reset clears what was
// remembered and is not used itself.
int CPUCoreNode::handleWakeupSample_i(const hx_driver_msg* msg, bool firstAfterReset) {
    if (firstAfterReset) {
        m_wakeup = CPUWakeupPayload();
        return 0;
    }
    if (m_wakeup.kind != KIND_UNKNOWN) {
        return 0;
    }
    const uint32_t id = msg->msgId;
    if (id == m_wakeupMsgIds[WAKEUP_IRQ]) {
        m_wakeup.kind = KIND_IRQ;
        m_wakeup.source = static_cast<int32_t>(payloadU32(msg, 0));
    } else if (id == m_wakeupMsgIds[WAKEUP_HRTIMER] || id == m_wakeupMsgIds[WAKEUP_TIMER]) {
        // The two ids come in the opposite order to a scheduler wakeup: here the first word is the
        // process and the second the thread, which updateWakeupStats_i looks up through secondId
        // and source. For a scheduler wakeup the first word is the source core.
        m_wakeup.kind = KIND_TIMER;
        m_wakeup.secondId = static_cast<int32_t>(payloadU32(msg, 0));
        m_wakeup.source = static_cast<int32_t>(payloadU32(msg, 4));
    } else if (id == m_wakeupMsgIds[WAKEUP_SCHED]) {
        m_wakeup.kind = KIND_SCHEDULER;
        m_wakeup.source = static_cast<int32_t>(payloadU32(msg, 0));
        m_wakeup.secondId = static_cast<int32_t>(payloadU32(msg, 4));
    } else if (id == m_wakeupMsgIds[WAKEUP_IPI]) {
        m_wakeup.kind = KIND_IPI;
        m_wakeup.source = -1;
    } else if (id == m_wakeupMsgIds[WAKEUP_WORKQUEUE]) {
        m_wakeup.kind = KIND_WORKQUEUE;
    } else {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: Unknown wakeup type %d at tsc = %llu on Core %d\n",
                   static_cast<int>(id), static_cast<unsigned long long>(msg->tsc), m_tnode->getID());
        m_wakeup = CPUWakeupPayload();
    }
    return 0;
}

// Publishes why the core woke. An abort goes to its own metric at the sample's time, while other
// kinds go to the wakeups metric at wakeTsc, the end of the idle time. A case that leaves the
// descriptor null gets the plain one of its kind.
void CPUCoreNode::updateWakeupStats_i(const hx_driver_msg*, bool abort, uint64_t sampleTsc, uint64_t wakeTsc) {
    if (abort) {
        m_wakeup = CPUWakeupPayload();
        m_wakeup.kind = KIND_ABORT;
        if (m_abortDescriptor == nullptr) {
            m_abortDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("ABORT", ""));
        }
        if (m_state.m_abortsMetric != nullptr &&
            !publishState_i(m_state.m_abortsMetric.get(), m_abortDescriptor, sampleTsc)) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: cpu c-state metric plugin couldn't set ABORT at TSC %llu!\n",
                       static_cast<unsigned long long>(sampleTsc));
        }
        return;
    }
    const char* kindName = s_wakeup_type_names[m_wakeup.kind];
    const pwr::DataDescriptor* descriptor = nullptr;
    bool publish = true;
    switch (m_wakeup.kind) {
    case KIND_IRQ: {
        // The pointer starts at the fallback name, so an IRQ missing from the /proc/interrupts
        // table is still published, only without its real name.
        const std::string* name = &c_unknownIRQName;
        const auto known = m_state.m_irqNameMap.find(m_wakeup.source);
        if (known != m_state.m_irqNameMap.end()) {
            name = &known->second;
        } else {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: Wakeup caused by unknown IRQ number %d!\n",
                       m_wakeup.source);
        }
        const auto irq = static_cast<uint32_t>(m_wakeup.source);
        IRQWakeup& made = m_irqWakeups[irq];
        // Pair and descriptor are made once for an IRQ number and reused. If the name has changed,
        // for instance from the fallback to one learned later, the whole entry is replaced; its
        // null descriptor then makes the code below build a new one with the new name.
        if (made.pair == nullptr || made.name != *name) {
            made = IRQWakeup{*name, pwr::NameValuePair::create(irq, "IRQ number", *name), nullptr};
        }
        if (m_state.m_wakeupsMetric == nullptr) {
            break;
        }
        if (made.descriptor == nullptr) {
            pwr::DataDescriptorBuilder builder(kindName, "");
            if (m_state.m_irqAttribute != nullptr) {
                builder.addAttributeValue(m_state.m_irqAttribute, pwr::Data(std::to_string(m_wakeup.source)));
            }
            if (m_state.m_timerIRQNameAttribute != nullptr) {
                builder.addAttributeValue(m_state.m_timerIRQNameAttribute, pwr::Data(*name));
            }
            made.descriptor = pwr::DataDescriptor::create(builder);
        }
        descriptor = made.descriptor;
        break;
    }
    case KIND_TIMER: {
        // A process or thread the run never named stays out of the descriptor.
        const pwr::Process* process = pwr::Process::get(m_wakeup.secondId);
        const pwr::Thread* thread = pwr::Thread::get(m_wakeup.source);
        // With neither known there is nothing to attach, and the timer wakeup falls back to the
        // plain descriptor.
        if (process == nullptr && thread == nullptr) {
            break;
        }
        pwr::DataDescriptorBuilder builder(kindName, "");
        if (process != nullptr) {
            if (const pwr::Attribute* attribute = pwr::Attribute::get(pwr::ATTRIBUTE_PROCESS)) {
                builder.addAttributeValue(attribute, pwr::Data(*process));
            }
        }
        if (thread != nullptr) {
            if (const pwr::Attribute* attribute = pwr::Attribute::get(pwr::ATTRIBUTE_THREAD)) {
                builder.addAttributeValue(attribute, pwr::Data(*thread));
            }
        }
        // The attribute is shared with the IRQ case: there it holds the IRQ's name, here the path
        // of the process that owns the timer.
        if (process != nullptr && m_state.m_timerIRQNameAttribute != nullptr) {
            builder.addAttributeValue(m_state.m_timerIRQNameAttribute, pwr::Data(process->getPath()));
        }
        descriptor = pwr::DataDescriptor::create(builder);
        break;
    }
    case KIND_SCHEDULER: {
        const pwr::EntityHandle* core = pwr::EntityHandle::getCPUCoreHandle(m_wakeup.source);
        if (core == nullptr) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: cpu c-state metric plugin couldn't find src CPU for SCHED wakeup at TSC %llu\n",
                       static_cast<unsigned long long>(wakeTsc));
            // This is the one case that publishes and counts nothing. A missing source attribute,
            // by contrast, still leads to the plain descriptor.
            publish = false;
        } else if (const pwr::Attribute* attribute = pwr::Attribute::get(pwr::ATTRIBUTE_SOURCE)) {
            pwr::DataDescriptorBuilder builder(kindName, "");
            builder.addAttributeValue(attribute, pwr::Data(*core));
            descriptor = pwr::DataDescriptor::create(builder);
        }
        break;
    }
    case KIND_UNKNOWN:
        // The note is set only if the metric has no text yet, so repeated unknown wakeups do not
        // set it again and other text is not replaced.
        if (m_state.m_wakeupsMetric != nullptr && m_state.m_wakeupsMetric->getPreMetricTextInfo() == nullptr) {
            m_state.m_wakeupsMetric->setPreMetricTextInfo(c_unknownWakeupNote);
        }
        break;
    default:
        break;
    }
    if (publish && m_state.m_wakeupsMetric != nullptr) {
        if (descriptor == nullptr) {
            // A wakeup without attributes is described by its kind alone: made once per kind.
            const pwr::DataDescriptor*& plain = m_plainWakeupDescriptors[m_wakeup.kind];
            if (plain == nullptr) {
                plain = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(kindName, ""));
            }
            descriptor = plain;
        }
        // A wakeup is counted only after it was published, which keeps the counts in step with the
        // metric. The remembered payload is itself the key, so wakeups are counted by kind and by
        // their ids.
        if (publishState_i(m_state.m_wakeupsMetric.get(), descriptor, wakeTsc)) {
            ++m_wakeupCounts[m_wakeup.kind][m_wakeup];
        } else {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: cpu c-state metric plugin couldn't set wakeup data at TSC %llu\n",
                       static_cast<unsigned long long>(wakeTsc));
        }
    }
    // Makes room for the next wakeup event, which handleWakeupSample_i would ignore while a kind
    // is set.
    m_wakeup = CPUWakeupPayload();
}

// The process is created before the thread, whose description refers to it by pid. Besides fork
// messages, this serves handleBeginProcNameMsg_i for the processes that were there when the
// collection began.
int CPUCoreNode::handleProcessForkMsg_i(uint64_t tsc, int pid, int tid, const char* name) {
    pwr::ProcessManager& manager = pwr::ProcessManager::instance();
    if (manager.create(pwr::ProcessDescription(pid, tsc, -1, name)) != 0) {
        return -1;
    }
    return manager.create(pwr::ThreadDescription(tid, tsc, pid, name)) == 0 ? 0 : -1;
}

// Only the thread gets an end time; the process id of the message is not used.
int CPUCoreNode::handleProcessExitMsg_i(uint64_t tsc, int, int tid) {
    return pwr::ProcessManager::instance().addThreadEndTime(tid, tsc) == 0 ? 0 : -1;
}

// Registers each listed thread with the collection's start as its start time. A bad path or a
// failed registration ends the loop with -1, but entries before it stay registered.
int CPUCoreNode::handleBeginProcNameMsg_i(const hx_driver_msg* msg) {
    std::map<std::string, std::string> pairs;
    if (!decodePairs(msg, pairs)) {
        return -1;
    }
    for (const auto& [key, value] : pairs) {
        pwr::Tokenizer tokenizer(key, "/");
        const std::vector<std::string>& parts = tokenizer.get_all_tokens();
        // The key is the path of the name file: /proc/<pid>/task/<tid>/...
        if (parts.size() < 4) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: invalid process name path %s!\n", key.c_str());
            return -1;
        }
        // The leading slash gives no token, so /proc/120/task/125/comm has 120 at index 1 and 125
        // at index 3.
        const auto pid = static_cast<int>(std::strtoul(parts[1].c_str(), nullptr, 0));
        const auto tid = static_cast<int>(std::strtoul(parts[3].c_str(), nullptr, 0));
        PW_LOG_TAG(c_CPStatesString, PW_LOG_DEBUG, "DEBUG: path = %s, PID = %d, TID = %d, name = %s\n", key.c_str(),
                   pid, tid, value.c_str());
        if (handleProcessForkMsg_i(m_procStartTsc, pid, tid, value.c_str()) != 0) {
            return -1;
        }
    }
    // Linux does not list its idle task, process 0, under /proc, so it is added by hand.
    return handleProcessForkMsg_i(m_procStartTsc, 0, 0, "swapper");
}

int CPUCoreNode::handleBeginIRQNameMsg_i(const hx_driver_msg* msg) {
    std::map<std::string, std::string> pairs;
    if (!decodePairs(msg, pairs)) {
        return -1;
    }
    // The message carries a single file, so exactly one pair is valid. Its value is the whole text
    // of the interrupts table; the path is not looked at.
    if (pairs.size() != 1) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: invalid number (%zu) of path <-> value pairs found while parsing IRQ mappings!\n",
                   pairs.size());
        return -1;
    }
    return extractIRQMappings_i(pairs.begin()->second, m_state.m_irqNameMap);
}

// Returns how many deltas were computed, or -1 when the arguments do not fit. This version serves
// a core with one reporting thread, so only slot 0 is used. A stored 0 means no value yet: the
// current one is kept as the baseline and not counted. After 500, a value of 800 gives a delta of
// 300 and a count of 1.
int CPUCoreNode::updateFixedCTRValues_i(fixed_ctr& deltas, uint16_t cpu, const uint64_t* payload,
                                        const std::vector<int>& indices, std::vector<per_thread_counts>& threads) {
    if (indices.empty() || indices.size() > 2 || threads.empty() || threads[0].cpu != cpu) {
        return -1;
    }
    int count = 0;
    for (int i : indices) {
        const uint64_t cur = payload[i];
        uint64_t& prev = threads[0].values[i];
        if (prev != 0) {
            if (cur < prev) {
                static bool warned = false;
                // The flag is static, so the message appears once per run and not once per core.
                if (!std::exchange(warned, true)) {
                    PW_LOG(PW_LOG_ERROR,
                           "Warning: Detected HW counter value did not increment as expected (FIXED-CTR: %llu < "
                           "previous value %llu). CPU C-state residency for CC0 and CC1 will be inaccurate. CPU P-state "
                           "frequencies will be inaccurate.\n",
                           static_cast<unsigned long long>(cur), static_cast<unsigned long long>(prev));
                }
                // The counter restarted: its new value is the baseline of the next delta.
                prev = cur;
                // Nothing is counted for this interval, so a caller that expects one delta sees 0
                // and takes a new baseline.
                continue;
            }
            deltas.deltas[i] = cur - prev;
            ++count;
        }
        prev = cur;
    }
    return count;
}

HTCPUCoreNode::HTCPUCoreNode(const pwr::TNode* tnode, CPUNode* parent, const CStateMap& cstateMap, CPUState& state,
                             bool useFixedCounters)
    : CPUCoreNode(tnode, parent, cstateMap, state), m_useFixedCounters(useFixedCounters) {}

// Keeps a value for each of two threads whose counters cover the same core time. With 1000 stored
// for one thread and 5000 for the other, a sample of 1300 from the first gives a delta of 300 and
// moves the values to 1300 and 5300. A following 5450 from the second then adds only 150.
int HTCPUCoreNode::updateFixedCTRValues_i(fixed_ctr& deltas, uint16_t cpu, const uint64_t* payload,
                                          const std::vector<int>& indices, std::vector<per_thread_counts>& threads) {
    if (indices.empty() || indices.size() > 2 || threads.empty()) {
        return -1;
    }
    if (threads.size() == 1) {
        return CPUCoreNode::updateFixedCTRValues_i(deltas, cpu, payload, indices, threads);
    }
    // Assumes the second slot if the first does not match, so the next check is needed to reject a
    // cpu that is in neither.
    const size_t selfIndex = threads[0].cpu == cpu ? 0 : 1;
    if (threads[selfIndex].cpu != cpu) {
        return -1;
    }
    per_thread_counts& self = threads[selfIndex];
    per_thread_counts& other = threads[1 - selfIndex];
    int count = 0;
    for (int i : indices) {
        uint64_t prev = self.values[i];
        const uint64_t cur = payload[i];
        // The first value of this thread has no earlier one to compare with. It becomes the
        // baseline below, and the count stays as it is.
        if (prev == 0) {
            if (cur == 0) {
                static bool warned = false;
                if (!std::exchange(warned, true)) {
                    PW_LOG(PW_LOG_ERROR, "Warning: Zero FIXED counter value (%llu) found!\n",
                           static_cast<unsigned long long>(cur));
                    PW_LOG(PW_LOG_ERROR, "Warning: CPU C/P state results will be inaccurate!\n");
                }
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: Fixed counters were zero -- results may be inaccurate!\n");
            }
        } else {
            if (cur < prev) {
                // A counter that went backwards gives a delta of 0 instead of a wrapped one. It is
                // still counted, so the caller carries on with the interval.
                prev = cur;
            }
            deltas.deltas[i] = cur - prev;
            ++count;
            // The sibling's next delta must not count this span again; a
            // sibling that has not reported yet has no value to advance.
            if (other.values[i] != 0) {
                other.values[i] += deltas.deltas[i];
            }
        }
        self.values[i] = cur;
    }
    return count;
}

// Splits the time since the previous sample into idle states, in the order of the C-state map.
// Returns true when the sample could only serve as a baseline. False means that the results can be
// used; after a failed counter update it comes with no residencies, which the caller treats as no
// idle time.
bool HTCPUCoreNode::updateSleepResidencies_i(const hx_driver_msg* msg, bool& allActive,
                                             Residencies& residencies, uint64_t& totalIdle) {
    const CStateMap& map = *m_cstateMap;
    totalIdle = 0;
    fixed_ctr fixedDeltas;
    if (m_useFixedCounters) {
        // The value is put in slot 0 and its delta is read from deltas[0] further down, while the
        // update uses the index in c_fixedCtrIndices. The three agree only as long as
        // c_fixedCounterIndex is 0.
        const uint64_t fixedValues[3] = {payloadU64(msg, c_fixedCounterIndex), 0, 0};
        const int n = updateFixedCTRValues_i(fixedDeltas, msg->cpuidx, fixedValues, c_fixedCtrIndices, m_threadCounts);
        if (n < 0) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: cpu c-state metric plugin couldn't update fixed ctr values!\n");
            return false;
        }
        // The count is 0 at a thread's first sample, and the sizes differ until the residency
        // counters have been stored once.
        if (n != 1 || m_prevCounts.size() != map.size()) {
            // The next interval starts at this sample for the residency counters as for the
            // time, else it would count their increase since an earlier sample.
            takeBaseline_i(msg);
            m_prevSampleTsc = msg->tsc;
            return true;
        }
    } else if (m_prevCounts.size() != map.size()) {
        takeBaseline_i(msg);
        m_prevSampleTsc = msg->tsc;
        return true;
    }
    const uint64_t tscDelta = msg->tsc - m_prevSampleTsc;
    allActive = false;
    // Each counted state takes its ticks out of this, so together they cannot exceed the interval.
    // If the counters overshoot, states later in the map are the ones cut short.
    uint64_t remaining = tscDelta;
    const float ratio = tickRatio();
    int inferred = -1;
    bool inferredSeen = false;
    uint64_t nonC0 = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        const int cstate = map[i].first;
        const int index = map[i].second;
        uint64_t ticks = 0;
        // A negative index marks a state without a counter of its own. Its share can be worked out
        // only after the loop, when the others are known.
        if (index < 0) {
            if (inferredSeen) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: Multiple inferred c-states are NOT supported -- your results will be inaccurate!\n");
            }
            inferredSeen = true;
            inferred = cstate;
            continue;
        }
        if (cstate == 0) {
            // C0 gets at least one tick if the interval has any, since the core had to run to take
            // the sample. The rest of the interval is the time to be explained by idle states.
            ticks = std::min(std::max<uint64_t>(toTicks(fixedDeltas.deltas[0], ratio), 1), remaining);
            nonC0 = tscDelta - ticks;
        } else {
            const uint64_t cur = payloadU64(msg, static_cast<size_t>(index));
            ticks = std::min(toTicks(cur - m_prevCounts[i], ratio), remaining);
            m_prevCounts[i] = cur;
            if (ticks > 0) {
                residencies.emplace_back(cstate, ticks);
                totalIdle += ticks;
            }
        }
        remaining -= ticks;
    }
    // Gives the state without a counter the idle time that no counter explains. In an interval of
    // 1000 with 300 ticks of C0 and 500 counted as C6, it gets 700 - 500 = 200. With traced
    // C-states this is done only if no counted state was seen.
    if (nonC0 > 0 && !(!residencies.empty() && m_state.m_cstateTraced)) {
        // Taking the larger value first makes the difference 0, not a wrapped number, when the
        // counters claim more than the time outside C0.
        const uint64_t inferredTicks = std::max(nonC0, totalIdle) - totalIdle;
        residencies.emplace_back(inferred, inferredTicks);
        totalIdle = std::min(totalIdle + inferredTicks, tscDelta);
    }
    if (residencies.empty()) {
        // Without idle time, the sample is marked all active only if its own thread is recorded as
        // active. Idle time makes the records of all threads out of date, so they are dropped.
        const auto known = m_threadActive.find(uint16_t{msg->cpuidx});
        allActive = known != m_threadActive.end() && known->second;
    } else {
        m_threadActive.clear();
    }
    m_prevSampleTsc = msg->tsc;
    return false;
}

// Reads the text of /proc/interrupts into a map from IRQ number to name. Returns -1 if the header
// is unusable, which is found out before any name is stored; unusable rows are merely skipped.
int extractIRQMappings_i(const std::string& text, std::map<int, std::string>& names) {
    size_t start = 0;
    bool header = true;
    size_t cpus = 0;
    // The comparison includes the end, so an empty text still runs once and fails as a missing
    // header. A last line without a newline sets start past the end, which stops the loop.
    while (start <= text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos) {
            stop = text.size();
        }
        const std::string line = pwr::LineReader::trim(text.substr(start, stop - start));
        start = stop + 1;
        pwr::Tokenizer tokenizer(line, " \t");
        const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
        if (header) {
            if (tokens.empty()) {
                PW_LOGS(PW_LOG_ERROR) << "Couldn't extract num cpus from header line " << line
                                      << " of /proc/interrupts file!" << std::endl;
                return -1;
            }
            for (const std::string& token : tokens) {
                int cpu = 0;
                if (std::sscanf(token.c_str(), "CPU%d", &cpu) != 1) {
                    PW_LOGS(PW_LOG_ERROR) << "Invalid token " << token << " found in header line " << line
                                          << " of /proc/interrupts file!" << std::endl;
                    return -1;
                }
            }
            // Counts the columns instead of taking the highest CPU number: a header of CPU0 CPU2
            // CPU3 means three counts in each row.
            cpus = tokens.size();
            header = false;
            PW_LOG_TAG(c_CPStatesString, PW_LOG_DEBUG, "OK, extracted # cpus = %zu from line %s\n", cpus, line.c_str());
            continue;
        }
        if (tokens.empty()) {
            continue;
        }
        const std::string& first = tokens.front();
        // Accepts only digits followed by a colon, which leaves out rows such as NMI: or LOC:. The
        // size check rejects a lone colon, which the search for a non-digit would let through.
        if (first.size() < 2 || first.back() != ':' ||
            first.find_first_not_of("0123456789") != first.size() - 1) {
            continue;
        }
        // A row needs the number, one count per CPU, the interrupt chip and at least one more
        // token to have a name.
        if (tokens.size() <= cpus + 2) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_DEBUG, "Invalid line %s found in /proc/interrupts file!\n",
                       line.c_str());
            continue;
        }
        std::string name;
        // Joins all that follows the chip. With two CPUs, the row "19: 5 7 IO-APIC 19-fasteoi
        // ahci" is read from index 4 and gives "19-fasteoi ahci".
        for (size_t i = cpus + 2; i < tokens.size(); ++i) {
            name += (name.empty() ? "" : " ") + tokens[i];
        }
        pwr::LineReader::trim(name);
        pwr::LineReader::strip(name, ',');
        const int irq = std::atoi(first.c_str());
        // A later row or a later table replaces the name of the same number; names not mentioned
        // again stay in the map.
        names[irq] = name;
        PW_LOG_TAG(c_CPStatesString, PW_LOG_DEBUG, "IRQ #: %d ==> %s\n", irq, name.c_str());
    }
    return 0;
}
