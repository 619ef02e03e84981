/*
 * Turns the cumulative idle counters in driver samples into time per C-state for one node of the
 * CPU tree, and hands that time on. Each idle sample passes from handleSample through
 * handleIdleSample_i to handleSleepSample_i, where updateSleepResidencies_i subtracts the counts
 * kept from the previous sample; the first sample only sets that baseline. The result leaves in
 * one of three ways, chosen by the shared CPUState: traced transitions, polled durations per
 * interval, or totals kept in m_idleTotals. finalizeCStateResidencies then closes the time after
 * the last sample, using the online and offline times that nodes pass up to their parents.
 */
#include "cpu_c_p_state/cpu_node.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/log.h"
#include "cpu_c_p_state/cpu_state.h"
#include "cpu_c_p_state/payload.h"
#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "messages/metric.h"
#include "system/top_tree.h"
#include "writer/text_notes.h"

using pwr::PW_LOG_DEBUG;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_platformIdleNote =
    "N.B: \"Unknown\" state occurs when the system enters a platform idle state (ACPI S3 or S4)";

}  // namespace

// Called again for each affected sample, so a note that is already set is left alone; this also
// keeps a note set by other code.
void addPlatformIdleNote(pwr::Metric* metric) {
    if (metric != nullptr && metric->getPreMetricTextInfo() == nullptr) {
        metric->setPreMetricTextInfo(c_platformIdleNote);
    }
}

// Factor from counter counts to TSC ticks. Without a plug-in environment it is 1, so counts are
// taken as ticks unchanged.
float tickRatio() { return g_pluginEnvironment != nullptr ? g_pluginEnvironment->clockToBaseFreqRatio : 1.0f; }

// The map is kept by address and the parent keeps a raw pointer to this node, so the map must
// outlive the node and the node must not move or go away while its parent is in use.
CPUNode::CPUNode(const pwr::TNode* tnode, CPUNode* parent, const CStateMap& cstateMap, CPUState& state)
    : m_tnode(tnode),
      m_parent(parent),
      m_cstateMap(&cstateMap),
      m_cstateMsgId(state.m_cstateMsgId),
      m_element(std::make_unique<pwr::DataElement>(nullptr, nullptr)),
      m_state(state) {
    if (m_parent != nullptr) {
        m_parent->m_children.push_back(this);
    }
}

CPUNode::~CPUNode() = default;

// The reusable element gets its entity here, and only when one was found. A null result means that
// nothing can be published for this node yet.
const pwr::EntityHandle* CPUNode::resolveEntity_i() {
    m_entity = pwr::EntityHandle::getCPUEntityHandle(m_tnode);
    if (m_entity != nullptr) {
        m_element->setEntity(m_entity);
    }
    return m_entity;
}

std::string CPUNode::nodeName_i() const { return m_tnode->getName(); }

// A null message only logs the node's time range. Otherwise the handler's int result is
// sign-extended into the unsigned return type, so -1 comes back as 2^64 - 1 and a caller has to
// convert it back to see the failure.
uint64_t CPUNode::handleSample(const hx_driver_msg* msg, uint64_t firstTsc, bool firstAfterReset) {
    if (msg == nullptr) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_DEBUG, "DEBUG: %s has first TSC = %llu, last TSC = %llu\n",
                   nodeName_i().c_str(), static_cast<unsigned long long>(m_firstTsc),
                   static_cast<unsigned long long>(m_lastTsc));
        return 0;
    }
    // Zero stands for "not set", so the first non-zero value stays for the node's lifetime.
    if (m_firstTsc == 0) {
        m_firstTsc = firstTsc;
    }
    if (m_entity == nullptr) {
        entity();
        if (m_levelDescriptors.empty()) {
            loadLevelDescriptors_i();
        }
    }
    // Moves on for each message, including those that the handlers below ignore.
    m_lastTsc = msg->tsc;
    const int result = msg->metricId == 3 ? handleFreqSample_i(msg, firstAfterReset)
                                          : handleIdleSample_i(msg, firstAfterReset);
    return static_cast<uint64_t>(static_cast<int64_t>(result));
}

// The base node accepts only the C-state message of metric 0. Other messages return 0, which is
// not an error; a derived node overrides this to take more kinds.
int CPUNode::handleIdleSample_i(const hx_driver_msg* msg, bool firstAfterReset) {
    if (msg->metricId != 0 || msg->msgId != m_cstateMsgId) {
        return 0;
    }
    return handleSleepSample_i(msg, firstAfterReset);
}

int CPUNode::handleFreqSample_i(const hx_driver_msg*, bool) { return 0; }

void CPUNode::getPStateResidencies(const uint64_t&, const uint64_t&) {}

// Keeps the descriptors of this node's level twice: in the ordered map, and in an array indexed by
// C-state number for quick lookup while samples are handled. The array is cleared first so that no
// pointer of an earlier load stays behind.
void CPUNode::loadLevelDescriptors_i() {
    m_levelDescriptors = m_state.getLevelDescMapFor(m_tnode->getType());
    m_descriptorByCState.fill(nullptr);
    for (const auto& [cstate, descriptor] : m_levelDescriptors) {
        if (cstate >= 0 && static_cast<size_t>(cstate) < m_descriptorByCState.size()) {
            m_descriptorByCState[static_cast<size_t>(cstate)] = descriptor;
        }
    }
}

// Numbers outside the array, such as the -1 that stands for "no inferred state", fall back to the
// map. The result is null when the level has no such state, so callers must check it.
const pwr::DataDescriptor* CPUNode::findDataDescriptorForCState_i(int cstate) {
    if (m_levelDescriptors.empty()) {
        loadLevelDescriptors_i();
    }
    if (cstate >= 0 && static_cast<size_t>(cstate) < m_descriptorByCState.size()) {
        return m_descriptorByCState[static_cast<size_t>(cstate)];
    }
    const auto found = m_levelDescriptors.find(cstate);
    return found == m_levelDescriptors.end() ? nullptr : found->second;
}

// Takes the highest C-state number, which is the last key of the ordered map, or -1 when the level
// has no descriptors.
int CPUNode::deepestCState_i() {
    if (m_levelDescriptors.empty()) {
        loadLevelDescriptors_i();
    }
    return m_levelDescriptors.empty() ? -1 : m_levelDescriptors.rbegin()->first;
}

// Metrics are looked up by node type and remain owned by the state. The pointer is null when no
// such metric exists for the level, which the callers test.
pwr::Metric* CPUNode::tracedMetric_i() const { return m_state.m_tracedCStateMetrics[m_tnode->getType()].get(); }

pwr::Metric* CPUNode::sampledMetric_i() const { return m_state.m_sampledCStateMetrics[m_tnode->getType()].get(); }

// Publishes a transition: the given state is the one that ended at tsc, not the one that begins
// there. A missing metric, descriptor or entity gives false, the same as a refused value.
bool CPUNode::publishState_i(pwr::Metric* metric, const pwr::DataDescriptor* state, uint64_t tsc) {
    if (metric == nullptr || state == nullptr || entity() == nullptr) {
        return false;
    }
    m_element->setValue(*state);
    return metric->setData(tsc, *m_element, 0) == 0;
}

// Publishes an amount instead of a transition: of the duration ticks that end at tsc, the node
// spent ticks in this state.
bool CPUNode::publishTicks_i(pwr::Metric* metric, const pwr::DataDescriptor* state, uint64_t tsc, uint64_t ticks,
                             uint64_t duration) {
    if (metric == nullptr || state == nullptr || entity() == nullptr) {
        return false;
    }
    m_element->setDescriptor(state);
    m_element->setValue(static_cast<unsigned long>(ticks));
    return metric->setData(tsc, *m_element, duration) == 0;
}

// Marks the time up to tsc as unknown after a reset. The explaining note is added even if the
// value was refused.
void CPUNode::publishUnknown_i(pwr::Metric* metric, uint64_t tsc) {
    if (!publishState_i(metric, m_state.unknownStateDesc(), tsc)) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: cpu-cstate metric plugin couldn't set data value %s for %s at TSC %llu\n", "Unknown",
                   nodeName_i().c_str(), static_cast<unsigned long long>(tsc));
    }
    addPlatformIdleNote(metric);
}

// The kept counts run parallel to the C-state map. Entries with a negative payload index are
// inferred states without a counter, so their slot stays 0. A non-empty vector is also the sign,
// tested elsewhere, that the node has had its first sample.
void CPUNode::takeBaseline_i(const hx_driver_msg* msg) {
    const CStateMap& map = *m_cstateMap;
    if (m_prevCounts.size() != map.size()) {
        m_prevCounts.assign(map.size(), 0);
    }
    for (size_t i = 0; i < map.size(); ++i) {
        if (map[i].second >= 0) {
            m_prevCounts[i] = payloadU64(msg, static_cast<size_t>(map[i].second));
        }
    }
}

// Splits the time since the previous sample among the C-states. Returns true when the sample only
// set the baseline and there is no interval yet. Otherwise residencies holds the idle states and
// totalIdle their sum, while C0 is left out of both; the caller derives active time as the rest.
bool CPUNode::updateSleepResidencies_i(const hx_driver_msg* msg, bool& allActive,
                                       Residencies& residencies, uint64_t& totalIdle) {
    const CStateMap& map = *m_cstateMap;
    if (m_prevCounts.empty()) {
        allActive = false;
        takeBaseline_i(msg);
        m_prevSampleTsc = msg->tsc;
        return true;
    }
    const uint64_t tscDelta = msg->tsc - m_prevSampleTsc;
    // Ticks of the interval not yet given to a state. It bounds each later state, so the map's
    // order decides who is cut short when the counters add up to too much.
    uint64_t remaining = tscDelta;
    uint64_t sum = 0;
    const float ratio = tickRatio();
    int inferred = -1;
    bool inferredSeen = false;
    uint64_t nonC0 = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        const int cstate = map[i].first;
        const int index = map[i].second;
        // An inferred state has no counter and takes what the others leave over. If the map has
        // several, the last one gets it.
        if (index < 0) {
            if (inferredSeen) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: Multiple inferred states (C%d, C%d) for node %s?!\n",
                           inferred, cstate, nodeName_i().c_str());
            }
            inferredSeen = true;
            inferred = cstate;
            continue;
        }
        const uint64_t cur = payloadU64(msg, static_cast<size_t>(index));
        const uint64_t prev = m_prevCounts[i];
        uint64_t ticks = 0;
        // A counter that went back gives no time for this interval, since the unsigned difference
        // would be huge. Its new value still becomes the baseline below, so counting goes on from
        // there at the next sample.
        if (cur < prev) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: c-state %d appears to have counted BACKWARDS! previous value = %llu, current value = "
                       "%llu\n",
                       cstate, static_cast<unsigned long long>(prev), static_cast<unsigned long long>(cur));
        } else {
            ticks = toTicks(cur - prev, ratio);
        }
        // Keeps the sum within the interval: with 1000 ticks, C3 at 700 and C6 at 400, C3 keeps
        // 700 and C6 is cut to 300.
        ticks = std::min(ticks, remaining);
        // C0's count is not stored as a residency. It only tells how much of the interval was not
        // active, from which the inferred state is worked out.
        if (cstate == 0) {
            nonC0 = tscDelta - ticks;
        } else if (ticks > 0) {
            residencies.emplace_back(cstate, ticks);
            totalIdle += ticks;
        }
        sum += ticks;
        remaining -= ticks;
        m_prevCounts[i] = cur;
    }
    // With a C0 count, the inferred state gets the non-active time that no counter explains. For
    // 1000 ticks with C0 at 200 and C6 at 500, 800 are non-active, so the inferred state gets 300
    // and totalIdle becomes 800. When tracing, this is done only if no counted state advanced, so
    // that one measured idle period is not split in two.
    if (nonC0 > 0 && !(!residencies.empty() && m_state.m_cstateTraced)) {
        const uint64_t inferredTicks = std::max(nonC0, totalIdle) - totalIdle;
        // Without an inferred state (-1) the remainder has no descriptor, which publishing says.
        residencies.emplace_back(inferred, inferredTicks);
        totalIdle = std::min(totalIdle + inferredTicks, tscDelta);
    }
    // The counters used up the whole interval. One tick is taken from each non-zero idle state so
    // that some active time is left: 700 and 300 of 1000 become 699 and 299, with 2 ticks active.
    if (remaining == 0 && !residencies.empty()) {
        for (auto& entry : residencies) {
            if (entry.second > 0) {
                --entry.second;
                totalIdle -= totalIdle > 0 ? 1 : 0;
            }
        }
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: MSR overcounting at TSC %llu!\n",
                   static_cast<unsigned long long>(msg->tsc));
    }
    // Reached when the map supplies no C0 count and no counted state advanced: the whole interval
    // then goes to the inferred state.
    if (inferred > 0 && residencies.empty() && sum < tscDelta) {
        residencies.emplace_back(inferred, tscDelta - sum);
        totalIdle += tscDelta - sum;
    }
    allActive = totalIdle == 0;
    m_prevSampleTsc = msg->tsc;
    return false;
}

// Handles one C-state sample. Returns 1 when it only set the baseline, -1 when a traced value
// could not be published or idle time has no start, and 0 otherwise.
int CPUNode::handleSleepSample_i(const hx_driver_msg* msg, bool firstAfterReset) {
    // Must be read before updateSleepResidencies_i, which replaces m_prevSampleTsc with the time
    // of this sample.
    const uint64_t prevTsc = m_prevSampleTsc;
    const uint64_t tsc = msg->tsc;
    entity();
    if (m_cstateMap->empty()) {
        return 0;
    }
    const bool traced = m_state.m_cstateTraced;
    // The node came online after collection began and has no sample yet, so the time before that
    // is credited to its deepest state. With a start at 1000 and online at 5000, that is 4000
    // ticks. The baseline taken below keeps this from happening again.
    if (m_prevCounts.empty() && m_onlineTsc != m_state.m_collectionStartTsc && m_onlineTsc > m_state.m_collectionStartTsc) {
        const uint64_t span = m_onlineTsc - m_state.m_collectionStartTsc;
        if (!traced) {
            if (pwr::Metric* metric = sampledMetric_i()) {
                bool published = false;
                // From the deepest state up, the first one accepted gets the whole span and the
                // rest get 0 of the same duration. If the deepest is refused, the next one takes
                // the span.
                for (auto it = m_levelDescriptors.rbegin(); it != m_levelDescriptors.rend(); ++it) {
                    if (publishTicks_i(metric, it->second, m_onlineTsc, published ? 0 : span, span)) {
                        published = true;
                    } else {
                        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                                   "WARNING: cpu-cstate metric plugin couldn't set first after online data value %d "
                                   "for %s at TSC %llu\n",
                                   it->first, nodeName_i().c_str(), static_cast<unsigned long long>(m_onlineTsc));
                    }
                }
            }
        } else if (pwr::Metric* metric = tracedMetric_i()) {
            const int deepest = deepestCState_i();
            if (!publishState_i(metric, getDataDescriptorForCState_i(deepest), m_onlineTsc)) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu-cstate metric plugin couldn't set first after online data value %d for %s at "
                           "TSC %llu\n",
                           deepest, nodeName_i().c_str(), static_cast<unsigned long long>(m_onlineTsc));
            }
        }
    }
    bool allActive = false;
    // A member serves as the buffer so that its storage is reused from sample to sample; it must
    // be emptied first because the states are appended.
    Residencies& residencies = m_residencies;
    residencies.clear();
    uint64_t totalIdle = 0;
    if (updateSleepResidencies_i(msg, allActive, residencies, totalIdle)) {
        m_lastStateTsc = tsc;
        return 1;
    }
    const uint64_t tscDelta = tsc - prevTsc;
    if (tscDelta == 0) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: c-state plugin received multiple samples with the same TSC (%llu)!\n",
                   static_cast<unsigned long long>(tsc));
        return 0;
    }
    // Traced samples become transitions. An untraced sample comes here only if the previous
    // sample's time is 0, and then it may not carry idle time.
    if (prevTsc == 0 || traced) {
        pwr::Metric* metric = tracedMetric_i();
        // No idle time means no transition: nothing is published and the active period goes on
        // until a later sample shows idle time. After a reset the period is closed as unknown
        // instead.
        if (totalIdle == 0) {
            if (firstAfterReset && traced && metric != nullptr) {
                publishUnknown_i(metric, tsc);
                m_lastStateTsc = tsc;
            } else if (m_lastStateTsc == 0) {
                m_lastStateTsc = m_firstTsc;
            }
            return 0;
        }
        if (!traced) {
            PW_LOG(PW_LOG_FATAL, "FATAL: Non-traced has non-zero idle time but no prev TSC?!\n");
            return -1;
        }
        if (metric == nullptr) {
            return 0;
        }
        // What happened across a reset can't be divided among states, so the measured residencies
        // are dropped and the time up to this sample is unknown.
        if (firstAfterReset) {
            publishUnknown_i(metric, tsc);
            m_lastStateTsc = tsc;
            return 0;
        }
        // Only the amounts are known, not their order, so active time is spread evenly. From 1000
        // to 2000 with C3 at 300 and C6 at 500, active is 200 and the share 100: C0 ends at 1000,
        // C3 at 1300, C0 at 1400 and C6 at 1900. The last 100 ticks are closed by the C0 that the
        // next idle sample publishes at its own start, 2000. The division relies on non-zero idle
        // time coming with at least one residency.
        const uint64_t active = tscDelta > totalIdle ? tscDelta - totalIdle : 0;
        const uint64_t share = active / residencies.size();
        const pwr::DataDescriptor* c0 = getDataDescriptorForCState_i(0);
        auto publishC0 = [&](uint64_t at) {
            // A level without a C0 descriptor still gets its idle transitions, so this counts as
            // success.
            if (c0 == nullptr) {
                return true;
            }
            if (!publishState_i(metric, c0, at)) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't set active traced state at TSC %llu!\n",
                           static_cast<unsigned long long>(at));
                return false;
            }
            return true;
        };
        auto publishIdle = [&](int cstate, uint64_t at) {
            const pwr::DataDescriptor* state = getDataDescriptorForCState_i(cstate);
            // A state without a descriptor is skipped with a warning, and the states after it keep
            // their places in time. A refused value, in contrast, ends the sample with -1.
            if (state == nullptr) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't find a valid descriptor for idle state %d!\n",
                           cstate);
                return true;
            }
            if (!publishState_i(metric, state, at)) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't set sleep traced state at TSC %llu!\n",
                           static_cast<unsigned long long>(at));
                return false;
            }
            return true;
        };
        if (!publishC0(prevTsc)) {
            return -1;
        }
        uint64_t t = prevTsc + residencies.front().second;
        if (!publishIdle(residencies.front().first, t)) {
            return -1;
        }
        for (size_t j = 1; j < residencies.size(); ++j) {
            t += share;
            if (!publishC0(t)) {
                return -1;
            }
            t += residencies[j].second;
            if (!publishIdle(residencies[j].first, t)) {
                return -1;
            }
        }
        // The end of the last idle state, not the sample's time: finalizeCStateResidencies
        // measures the open period from here.
        m_lastStateTsc = t;
        return 0;
    }
    // Polled samples publish amounts: each state in the map gets a value for the interval, 0 if it
    // was not entered, so the states share the same duration.
    if (m_state.m_cstatePolled) {
        pwr::Metric* metric = sampledMetric_i();
        if (metric == nullptr) {
            return 0;
        }
        uint64_t active = 0;
        if (totalIdle > tscDelta) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: cpu-cstate Total idle time greater than duration! totalIdleTime = %llu, tscDelta = "
                       "%llu\n",
                       static_cast<unsigned long long>(totalIdle), static_cast<unsigned long long>(tscDelta));
        } else {
            active = tscDelta - totalIdle;
        }
        // Holds the states whose value was accepted, so that the loop over the map below fills in
        // just the others with 0.
        std::set<int> published;
        auto publish = [&](int cstate, uint64_t ticks) {
            const pwr::DataDescriptor* state = getDataDescriptorForCState_i(cstate);
            if (state == nullptr) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't find a valid descriptor for idle state %d!\n",
                           cstate);
                return;
            }
            if (!publishTicks_i(metric, state, tsc, ticks, tscDelta)) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu-cstate metric plugin couldn't set data value %d for %s at TSC %llu\n", cstate,
                           nodeName_i().c_str(), static_cast<unsigned long long>(tsc));
                return;
            }
            published.insert(cstate);
        };
        for (const auto& [cstate, ticks] : residencies) {
            // After a reset the known states get 0, and the whole interval goes to the unknown
            // state below.
            publish(cstate, firstAfterReset ? 0 : ticks);
        }
        publish(0, firstAfterReset ? 0 : active);
        for (const auto& entry : *m_cstateMap) {
            if (published.count(entry.first) == 0) {
                publish(entry.first, 0);
            }
        }
        // Once a reset has been recorded, the unknown state is published with each sample too: the
        // full interval for the first sample after a reset, otherwise 0.
        if (CPUState::hasRecordedReset()) {
            if (!publishTicks_i(metric, m_state.unknownStateDesc(), tsc, firstAfterReset ? tscDelta : 0, tscDelta)) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu-cstate metric plugin couldn't set data value %s for %s at TSC %llu\n",
                           "Unknown", nodeName_i().c_str(), static_cast<unsigned long long>(tsc));
            }
            addPlatformIdleNote(metric);
        }
        m_lastStateTsc = tsc;
        return 0;
    }
    // Neither traced nor polled: the interval is added to the node's running totals, keyed by
    // level and node ID. Looking the entry up creates it on first use, with 0 as the sign that
    // firstTsc is not set.
    IdleVal& totals = m_state.m_idleTotals[m_tnode->getType()][m_tnode->getUniqueID()];
    totals.entity = m_entity;
    if (totals.firstTsc == 0) {
        totals.firstTsc = prevTsc;
    }
    totals.lastTsc = tsc;
    // The cap keeps the unsigned subtraction from wrapping if idle time exceeds the interval;
    // active time is then 0.
    totals.residency[0] += tscDelta - std::min(totalIdle, tscDelta);
    for (const auto& [cstate, ticks] : residencies) {
        totals.residency[cstate] += ticks;
    }
    PW_LOG_TAG(c_CPStatesString, PW_LOG_DEBUG, "added for entity %s(%s, %d)\n",
               m_entity != nullptr ? m_entity->getName().c_str() : "", nodeName_i().c_str(), m_tnode->getUniqueID());
    return 0;
}

// Closes the time between the node's last known state and the end of the run. Call it once, after
// the last sample: for an offline node the totals are added to, so a second call would count the
// span twice.
void CPUNode::finalizeCStateResidencies(const uint64_t& start, const uint64_t& end) {
    if (m_cstateMap->empty()) {
        return;
    }
    entity();
    const bool traced = m_state.m_cstateTraced;
    const bool polled = !traced && m_state.m_cstatePolled;
    // The node counts as online at the end if it came online later than it last went offline.
    // Equal times take the offline path below.
    if (m_offlineTsc < m_onlineTsc) {
        // A node that never had a C-state sample has no interval to close.
        if (m_prevCounts.empty() || end <= m_lastStateTsc) {
            return;
        }
        const uint64_t remaining = end - m_lastStateTsc;
        // The node is taken as active since its last idle state ended, so a single C0 transition
        // at the end closes its timeline.
        if (traced) {
            pwr::Metric* metric = tracedMetric_i();
            const pwr::DataDescriptor* c0 = getDataDescriptorForCState_i(0);
            if (metric != nullptr && c0 != nullptr && !publishState_i(metric, c0, end)) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't set last traced data!\n");
            }
        } else if (!polled) {
            // A polled node's intervals end at its own last sample: nothing was
            // measured after it, so no interval reaches to the run's last record.
            auto& totals = m_state.m_idleTotals[m_tnode->getType()];
            // Applies to a node with a baseline but no later interval: its time since the baseline
            // is counted as active. A node with totals already keeps them, ending at its own last
            // sample.
            if (totals.count(m_tnode->getUniqueID()) == 0) {
                IdleVal value;
                value.entity = m_entity;
                value.firstTsc = m_lastStateTsc;
                value.lastTsc = end;
                value.residency[0] = remaining;
                totals.emplace(m_tnode->getUniqueID(), std::move(value));
            }
        }
        return;
    }
    // Time spent offline, or 0 if the node went offline after the end. Going offline at 8000 with
    // an end at 10000 gives 2000 ticks.
    const uint64_t span = end > m_offlineTsc ? end - m_offlineTsc : 0;
    if (traced) {
        pwr::Metric* metric = tracedMetric_i();
        // An offline node is shown in its deepest state up to the end.
        const int deepest = deepestCState_i();
        if (metric != nullptr && !publishState_i(metric, getDataDescriptorForCState_i(deepest), end)) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: cpu-cstate metric plugin couldn't set last traced after offline data value %d for %s "
                       "at TSC %llu\n",
                       deepest, nodeName_i().c_str(), static_cast<unsigned long long>(end));
        }
    } else if (polled) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: CPU hotplug not supported for sampled c-states!\n");
    } else {
        // The range is widened to the whole run, and the offline span goes to the last entry of
        // the C-state map, which exists because an empty map returned at the top.
        IdleVal& totals = m_state.m_idleTotals[m_tnode->getType()][m_tnode->getUniqueID()];
        totals.entity = m_entity;
        totals.firstTsc = start;
        totals.lastTsc = end;
        totals.residency[m_cstateMap->back().first] += span;
    }
    m_lastStateTsc = end;
}

// Sets the online time here and then in each ancestor. A leaf takes the new time at once; a node
// with children takes it only if it was offline, so the first child to wake sets it and later ones
// don't move it. That test comes before this node's own offline time is worked out again.
void CPUNode::setOnlineTimestamp(uint64_t tsc) {
    if (m_children.empty() || !isOnline()) {
        m_onlineTsc = tsc;
    }
    if (!m_children.empty()) {
        bool allOffline = true;
        uint64_t latest = 0;
        for (const CPUNode* child : m_children) {
            allOffline = allOffline && !child->isOnline();
            latest = std::max(latest, child->m_offlineTsc);
        }
        // A parent is offline only while all its children are, and since the last of them left:
        // children gone at 500 and 800 give 800, and one online child gives 0.
        m_offlineTsc = allOffline ? latest : 0;
    }
    if (m_parent != nullptr) {
        m_parent->setOnlineTimestamp(tsc);
    }
}

// The node's own time is set first and the ancestors follow from the bottom up, because each level
// is worked out from the children just below it.
void CPUNode::setOfflineTimestamp(uint64_t tsc) {
    m_offlineTsc = tsc;
    for (CPUNode* node = m_parent; node != nullptr; node = node->m_parent) {
        bool allOffline = true;
        uint64_t latest = 0;
        for (const CPUNode* child : node->m_children) {
            allOffline = allOffline && !child->isOnline();
            latest = std::max(latest, child->m_offlineTsc);
        }
        node->m_offlineTsc = allOffline ? latest : 0;
    }
}
