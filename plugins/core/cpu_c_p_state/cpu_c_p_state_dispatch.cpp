// Run time of the CPU C/P-state plug-in: records are checked, topology changes
// applied as records pass their time, and each record handed to the node of
// its logical processor and every ancestor; at the end the nodes close their
// residencies and the metrics are finalised, with the accumulated C-state
// totals and the average-frequency table.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "cpu_c_p_state/cpu_c_p_state.h"
#include "cpu_c_p_state/cpu_core_node.h"
#include "cpu_c_p_state/payload.h"
#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "messages/metric.h"
#include "messages/table_message.h"

using pwr::PW_LOG_WARNING;

namespace {

// Payload bytes the nodes read from a record; 0 when they read none. A message
// id may stand for several roles in a damaged result: the record must hold the
// longest layout of them all.
uint32_t neededPayload(const hx_driver_msg& msg, const CPUState& state, const std::vector<uint32_t>& wakeupIds,
                       uint32_t cstateBytes) {
    switch (msg.metricId) {
    case 0:
        // The core nodes take a name message by its id; the other levels take
        // every record of the C-state message's id as a C-state sample.
        if ((msg.msgId == state.m_nameMsgIds[NAME_PROCESSES] || msg.msgId == state.m_nameMsgIds[NAME_IRQS]) &&
            msg.msgId != state.m_cstateMsgId) {
            // A name record passes at any length. If its id is also the C-state message's, the
            // condition fails and the full counter length is required, because other levels would
            // read it as counters.
            return 0;
        }
        return cstateBytes;
    case 3: {
        // An index above 2 means no length is demanded of the record here, so it passes the check
        // whatever its size.
        if (state.m_aperfIndex > 2 || state.m_mperfIndex > 2) {
            return 0;
        }
        // The payload is an array of 8-byte words, so the higher index decides the length: indexes
        // 0 and 1 need 8 * (1 + 1) = 16 bytes.
        return 8 * (std::max(state.m_aperfIndex, state.m_mperfIndex) + 1);
    }
    default: {
        // The core nodes take the records of every other metric by message id:
        // wakeups, forks and exits (the scheduler wakeup is also routed by its second word).
        static const std::pair<size_t, uint32_t> c_layouts[] = {{WAKEUP_IRQ, 4},   {WAKEUP_HRTIMER, 8},
                                                                {WAKEUP_TIMER, 8}, {WAKEUP_SCHED, 8},
                                                                {WAKEUP_PROCESS_FORK, 8}, {WAKEUP_PROCESS_EXIT, 8}};
        // Every slot is compared without stopping at the first match, since one id may fill
        // several. An id in both WAKEUP_IRQ and WAKEUP_HRTIMER needs max(4, 8) = 8 bytes; an id in
        // no slot needs 0.
        uint32_t bytes = 0;
        for (const auto& [slot, length] : c_layouts) {
            if (msg.msgId == wakeupIds[slot]) {
                bytes = std::max(bytes, length);
            }
        }
        return bytes;
    }
    }
}

}  // namespace

// Keeps its own copy of the map, but the node pointers in it are borrowed, so the nodes must
// outlive their use here. Flags and their count are cleared together because m_pendingFlags must
// equal the number of flags that are true.
void CPUCPHelper::setTopology(const std::map<const pwr::TNode*, CPUNode*>& nodes) {
    m_nodes = nodes;
    m_resetFlags.clear();
    m_pendingFlags = 0;
    for (const auto& entry : nodes) {
        m_resetFlags[entry.first];
    }
}

// Raises the flag at every node, but only for the message kind of the given record. Each node then
// lowers its own flag in dispatchUp when its first record of that kind arrives.
void CPUCPHelper::setReset(const hx_driver_msg* msg) {
    const id_config_t key{msg->pluginId, msg->metricId, msg->msgId};
    for (const auto& entry : m_nodes) {
        bool& flag = m_resetFlags[entry.first][key];
        // Only a change from false to true is counted. With two nodes, a first reset brings the
        // count to 2, and a second one before any dispatch leaves it at 2.
        m_pendingFlags += flag ? 0 : 1;
        flag = true;
    }
}

// Walks from the node to the root over the parent links, handing the same record to each. A null
// node makes no pass at all, so neither a sample nor the first and last timestamps are recorded
// for it.
void CPUCPHelper::dispatchUp(CPUNode* node) {
    if (m_current == nullptr) {
        return;
    }
    for (; node != nullptr; node = node->getParent()) {
        // Zero stands for "not set yet". The value is fixed by the first dispatched record of the
        // run and passed to every node as the common start of the measured time.
        if (m_firstTsc == 0) {
            m_firstTsc = m_current->tsc;
        }
        bool firstAfterReset = false;
        // The two map look-ups are skipped while no flag is raised, which keeps the usual path per
        // record cheap.
        if (m_pendingFlags != 0) {
            const id_config_t key{m_current->pluginId, m_current->metricId, m_current->msgId};
            bool& flag = m_resetFlags[node->getTNode()][key];
            firstAfterReset = flag;
            // Each node clears its flag separately. After a reset, the first record from one
            // thread clears the flags of that thread and its core; a later record from the sibling
            // thread is still the first for the sibling, but no longer for the core.
            if (flag) {
                flag = false;
                --m_pendingFlags;
            }
        }
        node->handleSample(m_current, m_firstTsc, firstAfterReset);
        m_lastTsc = m_current->tsc;
    }
}

// Called for nodes of the topology tree when the run ends. Acting on ENTER alone closes each node
// once, before its children; tree nodes without a node object are passed over.
void CPUCPHelper::operator()(const pwr::TNode* tnode, pwr::TopTree::NodeVisitType visit) {
    if (visit != pwr::TopTree::ENTER) {
        return;
    }
    const auto found = m_nodes.find(tnode);
    if (found == m_nodes.end() || found->second == nullptr) {
        return;
    }
    // Both calls get the time span of the dispatched records, so records that process() dropped do
    // not widen it.
    if (m_cstates) {
        found->second->finalizeCStateResidencies(m_firstTsc, m_lastTsc);
    }
    if (m_pstates) {
        found->second->getPStateResidencies(m_firstTsc, m_lastTsc);
    }
}

// The counters of the level maps, and the fixed counter's word where the cores
// have a C-state map and take C0 from that counter: they read it even when no
// operation of the message names a counter.
uint32_t CPUCPState::cstatePayloadBytes_i() const {
    const uint32_t bytes = m_state.cstatePayloadBytes();
    // A word at index n ends at byte 8 * (n + 1). Taking the maximum keeps the longer requirement
    // when the level maps already reach beyond the fixed counter.
    if (m_fixedCounterCores && !m_cstateMaps[pwr::TOP_CORE].empty()) {
        return std::max<uint32_t>(bytes, 8 * (c_fixedCounterIndex + 1));
    }
    return bytes;
}

// Returns null for a negative number or one past the end of the table, so callers may pass numbers
// straight from a record and must test the result.
CPUNode* CPUCPState::nodeForCpu(int cpu) const {
    return cpu >= 0 && static_cast<size_t>(cpu) < m_threadNodes.size() ? m_threadNodes[static_cast<size_t>(cpu)]
                                                                         : nullptr;
}

uint8_t CPUCPState::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    // The reset is only noted with its time. It takes effect in process(), when a record's
    // timestamp is used to take it from m_pendingReset.
    m_pendingReset.record(reason, tsc);
    return 0;
}

// Order matters: pending topology changes are applied before the online test, and all tests that
// drop a record come before the helper sees it. Dropped records return 0 like handled ones, so
// they do not stop the run.
int CPUCPState::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    // These bounds cover every record that arrives, including those dropped below; the helper
    // keeps separate ones for dispatched records only.
    if (m_firstTsc == 0) {
        m_firstTsc = msg->tsc;
    }
    m_lastTsc = msg->tsc;
    const uint8_t reason = m_pendingReset.take(msg->tsc);
    // Only the front is examined, so the queue must be in time order. A change with the same
    // timestamp as the record is applied first: with changes at 100 and 200, a record at 200 sees
    // both.
    while (!m_topologyChanges.empty() && m_topologyChanges.front().tsc <= msg->tsc) {
        applyTopologyChange_i(m_topologyChanges.front());
        m_topologyChanges.pop_front();
    }
    CPUNode* node = nodeForCpu(msg->cpuidx);
    if (node == nullptr) {
        // The flag is static, so this warning appears once per process, not once per run.
        static bool warned = false;
        if (!std::exchange(warned, true)) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: Discarding samples for logical processor %d, which is not in the topology; the first "
                       "was msg %d at TSC %llu\n",
                       msg->cpuidx, msg->msgId, static_cast<unsigned long long>(msg->tsc));
        }
        return 0;
    }
    // The processor counts as online only if its online timestamp is strictly later than its
    // offline one; equal values mean offline.
    if (node->getOnlineTsc() <= node->getOfflineTsc()) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: C/P-state sample received at TSC = %llu for a core marked offline. Discarding sample.\n",
                   static_cast<unsigned long long>(msg->tsc));
        return 0;
    }
    // The record itself is discarded for these two reasons, but the topology changes due by its
    // time have already been applied.
    if (reason == RESET_STATE_4 || reason == RESET_STATE_5) {
        return 0;
    }
    // Records read back from a result file are outside input: the nodes index
    // only payloads long enough for what they read.
    if (msg->payloadLength < neededPayload(*msg, m_state, m_wakeupMsgIds, cstatePayloadBytes_i())) {
        if (!std::exchange(m_shortRecordWarned, true)) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: Dropping record of metric %d, msg %d at TSC %llu with a payload of %u bytes, too short "
                       "for its layout\n",
                       msg->metricId, msg->msgId, static_cast<unsigned long long>(msg->tsc),
                       static_cast<unsigned>(msg->payloadLength));
        }
        return 0;
    }
    // The helper stores the bare pointer, so the message must stay valid until dispatchUp returns.
    m_helper.setCurrent(msg);
    if (reason == RESET_SYSTEM_STATE) {
        m_helper.setReset(msg);
    }
    // A scheduler wakeup is credited to the processor named in its second word, not to the one
    // that recorded it. The length check has ensured the 8 bytes this read needs. If that number
    // is outside the topology, the null node makes dispatchUp do nothing.
    int target = msg->cpuidx;
    if (msg->metricId == 2 && msg->msgId == m_wakeupMsgIds[WAKEUP_SCHED]) {
        target = static_cast<int>(payloadU32(msg, 4));
    }
    // Every node below a package has its node object, whose parent is the node object of its parent.
    m_helper.dispatchUp(nodeForCpu(target));
    return 0;
}

void CPUCPState::applyTopologyChange_i(const pwr::TopologyChange& change) {
    CPUNode* node = nodeForCpu(change.logicalProcId);
    if (node == nullptr) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: Discarding topology change at TSC %llu for logical processor %d, which is not in the "
                   "topology.\n",
                   static_cast<unsigned long long>(change.tsc), change.logicalProcId);
        return;
    }
    switch (change.type) {
    case pwr::TopologyChange::ONLINE:
        node->setOnlineTimestamp(change.tsc);
        break;
    case pwr::TopologyChange::OFFLINE:
    // A processor being prepared to come online is stamped as offline too, so its samples are held
    // back until an ONLINE change carries a later timestamp.
    case pwr::TopologyChange::ONLINE_PREPARE:
        node->setOfflineTimestamp(change.tsc);
        break;
    default:
        // A change of no known type changes nothing.
        break;
    }
}

// The tree walk must come first: it lets the nodes close their residencies, which the metric
// finalisation afterwards writes out. Accumulated state is not cleared here.
int CPUCPState::finalizeReports() {
    for (const auto& [uniqueId, tnode] : m_tnodesByUniqueId[pwr::TOP_PACKAGE]) {
        if (tnode == nullptr) {
            break;
        }
        pwr::dfs_i(tnode, m_helper);
    }
    if (m_state.m_hasCStateMsg) {
        finalizeCStateResidencies_i();
        if (m_state.m_cstateTraced) {
            finalizeWakeups_i();
        }
    }
    if (m_state.m_hasPStateMsg) {
        finalizePStateResidencies_i();
    }
    m_runOpen = false;
    return 0;
}

// Handles one of three modes, with traced taking precedence over polled. Those two only close
// metrics already filled during the run; otherwise the rows are built here from the accumulated
// idle totals.
void CPUCPState::finalizeCStateResidencies_i() {
    if (m_state.m_cstateTraced) {
        for (int level = 1; level < c_topLevels; ++level) {
            pwr::Metric* metric = m_state.m_tracedCStateMetrics[level].get();
            if (metric != nullptr && !metric->isEmpty() && metric->finalize() != 0) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't finalize traced c-state metric container at "
                           "level %d\n",
                           level);
            }
        }
        return;
    }
    if (m_state.m_cstatePolled) {
        for (int level = 1; level < c_topLevels; ++level) {
            pwr::Metric* metric = m_state.m_sampledCStateMetrics[level].get();
            if (metric != nullptr && !metric->isEmpty() && metric->finalize() != 0) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't finalize sampled c-state metric container at "
                           "level %d\n",
                           level);
            }
        }
        return;
    }
    for (int level = 1; level < c_topLevels; ++level) {
        const CPUState::DescMap descs = m_state.getLevelDescMapFor(static_cast<pwr::top_node_type>(level));
        std::vector<std::pair<int, const IdleVal*>> rows;
        for (const auto& entry : m_state.m_idleTotals[level]) {
            rows.emplace_back(entry.first, &entry.second);
        }
        // Each row is written with its lastTsc as timestamp, so sorting puts the data in time
        // order. The stable sort keeps the container's order for equal times. The rows point into
        // m_idleTotals, which must not change meanwhile.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.second->lastTsc < b.second->lastTsc; });
        pwr::Metric* metric = m_state.m_sampledCStateMetrics[level].get();
        if (metric == nullptr) {
            continue;
        }
        for (const auto& row : rows) {
            const IdleVal& totals = *row.second;
            if (totals.entity == nullptr) {
                continue;
            }
            pwr::DataElement element(totals.entity, nullptr);
            // The min prevents unsigned wrap-around: first 500 and last 300 give 300 - 300 = 0,
            // not a huge span.
            const uint64_t delta = totals.lastTsc - std::min(totals.firstTsc, totals.lastTsc);
            uint64_t cumulated = 0;
            for (const auto& [cstate, ticks] : totals.residency) {
                const auto descriptor = descs.find(cstate);
                // A state without a descriptor is left out of the sum as well, so it takes nothing
                // from the time available to the others.
                if (descriptor == descs.end() || descriptor->second == nullptr) {
                    PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                               "WARNING: cpu c-state metric plugin couldn't find a valid descriptor for idle state %d!\n",
                               cstate);
                    continue;
                }
                element.setDescriptor(descriptor->second);
                uint64_t residency = ticks;
                // Keeps the sum of an entity's states within its time span, so delta - cumulated
                // cannot wrap. With a delta of 1000 and ticks of 700 and 400, the second is cut to
                // 300, and any later state gets 0.
                if (residency + cumulated > delta) {
                    PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                               "WARNING: Total residency (%llu) for %s is GREATER than the TSC delta (%llu); capping "
                               "residency for state %d!\n",
                               static_cast<unsigned long long>(residency + cumulated),
                               totals.entity->getName().c_str(), static_cast<unsigned long long>(delta), cstate);
                    residency = delta - cumulated;
                }
                element.setValue(static_cast<unsigned long>(residency));
                if (metric->setData(totals.lastTsc, element, delta) != 0) {
                    PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                               "WARNING: cpu-cstate metric plugin couldn't set data value for level %d, state %d\n",
                               level, cstate);
                }
                cumulated += residency;
            }
        }
        // Unlike the traced and polled metrics, this one is finalised even when no row was set.
        if (metric->finalize() != 0) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: cpu c-state metric plugin couldn't finalize snapshot c-state table for level %d\n",
                       level);
            return;
        }
    }
}

// Called for traced runs only. The two metrics are independent: a failure in one is logged and the
// other is still finalised.
void CPUCPState::finalizeWakeups_i() {
    pwr::Metric* wakeups = m_state.m_wakeupsMetric.get();
    if (wakeups != nullptr && !wakeups->isEmpty() && wakeups->finalize() != 0) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: cpu c-state metric plugin couldn't finalize wakeups metric container!\n");
    }
    pwr::Metric* aborts = m_state.m_abortsMetric.get();
    if (aborts != nullptr && !aborts->isEmpty() && aborts->finalize() != 0) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: cpu c-state metric plugin couldn't finalize aborts metric container!\n");
    }
}

void CPUCPState::finalizePStateResidencies_i() {
    pwr::Metric* metric = m_state.m_pstateMetric.get();
    if (metric == nullptr) {
        return;
    }
    if (m_state.m_avgFreqTableEnabled) {
        const std::string title = "CPU P-State Average Frequency (excluding CPU idle time)";
        pwr::TableMessage table(title, nullptr);
        table.addField("CPU ID", pwr::DataType::STRING, false);
        table.addField("Average (MHz)", pwr::DataType::STRING, false);
        table.createTable();
        // The first push, made before any field is set, hands over the table's layout; rows follow
        // only if it succeeds. The same table object is then reused, its two fields overwritten
        // for each row.
        if (metric->addStaticTableRowInfo(&table) != 0) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: cpu p-state metric plugin couldn't push %s table to writer stream!\n", title.c_str());
        } else {
            for (const auto& [uniqueId, tnode] : m_tnodesByUniqueId[pwr::TOP_THREAD]) {
                table.setFieldValue(0, "CPU/" + tnode->getFullyQualifiedName());
                // Averages are keyed by the thread's getID(), not by the unique id that orders
                // this loop. A thread without an average still gets a row, showing N/A.
                const auto average = m_state.m_avgFreqByCpu.find(static_cast<uint32_t>(tnode->getID()));
                table.setFieldValue(1, average == m_state.m_avgFreqByCpu.end() ? std::string("N/A")
                                                                                : std::to_string(average->second));
                metric->addStaticTableRowInfo(&table);
            }
        }
    }
    // The average table above is written even if the metric holds no residency data; only the
    // finalisation depends on that.
    if (!metric->isEmpty() && metric->finalize() != 0) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: cpu p-state metric plugin couldn't finalize p-state table!\n");
    }
}
