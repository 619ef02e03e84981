/*
 * Turns a logical processor's two frequency counters into P-state residencies per interval and an
 * average frequency for the run. The first sample sets the baseline; a later one scales the
 * nominal frequency by the ratio of the counter deltas, picks a bin and publishes active and idle
 * ticks on the metric held in CPUState. The node keeps the first and the latest counters, so
 * getPStateResidencies gives the run's average only once the last sample has been handled.
 */
#include "cpu_c_p_state/cpu_thread_node.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "cpu_c_p_state/cpu_state.h"
#include "cpu_c_p_state/payload.h"
#include "messages/metric.h"
#include "system/top_tree.h"

using pwr::PW_LOG_WARNING;

namespace {

// The P-state bin of frequency `f`: 0 is the highest available frequency.
uint32_t binOf(const std::vector<int>& frequencies, int f) {
    // Expects ascending frequencies behind a leading 0, and rounds up to the next listed one. With
    // 0, 800, 1600, 2400 and f = 1500, k stops at 2 and the bin is 4 - 1 - 2 = 1. A value above
    // 2400 gets bin 0; k never goes below 1, so the placeholder is not chosen.
    const size_t n = frequencies.size();
    if (n < 2) {
        return static_cast<uint32_t>(n);
    }
    size_t k = n - 1;
    while (k >= 2 && frequencies[k - 1] >= f) {
        --k;
    }
    return static_cast<uint32_t>(n - 1 - k);
}

}  // namespace

// The settings are copied once, so the state must hold them before the node is built. An index
// still at c_noMsgId turns into -1 here, which the range checks of the methods reject.
CPUThreadNode::CPUThreadNode(const pwr::TNode* tnode, CPUNode* parent, const CStateMap& cstateMap, CPUState& state)
    : CPUNode(tnode, parent, cstateMap, state),
      m_aperfIndex(static_cast<int32_t>(state.m_aperfIndex)),
      m_mperfIndex(static_cast<int32_t>(state.m_mperfIndex)),
      m_maxNonTurboFreq(state.m_maxNonTurboFreq),
      m_aperfScaling(state.m_aperfScaling),
      m_mperfScaling(state.m_mperfScaling) {}

int CPUThreadNode::handleFreqSample_i(const hx_driver_msg* msg, bool firstAfterReset) {
    // Only counters within the three slots the node keeps are used; the plug-in checked the payload length.
    if (m_aperfIndex < 0 || m_aperfIndex > 2 || m_mperfIndex < 0 || m_mperfIndex > 2) {
        return 0;
    }
    const auto a = static_cast<size_t>(m_aperfIndex);
    const auto b = static_cast<size_t>(m_mperfIndex);
    const uint64_t aperf = payloadU64(msg, a);
    const uint64_t mperf = payloadU64(msg, b);
    // A zero timestamp means no sample yet: the counters are kept as the start of the run's
    // average and nothing is published.
    if (m_prevSampleTsc == 0) {
        m_firstFreqCounts[a] = aperf;
        m_firstFreqCounts[b] = mperf;
    } else {
        const uint64_t tscDelta = msg->tsc - m_prevSampleTsc;
        const uint64_t dB = m_mperfScaling * (mperf - m_prevFreqCounts[b]);
        const uint64_t dA = m_aperfScaling * (aperf - m_prevFreqCounts[a]);
        // The cap at the interval's length keeps tscDelta - active from wrapping below zero.
        const uint64_t active = std::min(toTicks(dB, tickRatio()), tscDelta);
        // Without reference cycles the interval has no frequency: it is all idle, in the latest bin.
        if (dB != 0) {
            // With a nominal frequency of 2000, dA = 300 and dB = 200 give 3000; with dA = 100 the
            // result is 1000.
            const double frequency = static_cast<double>(m_maxNonTurboFreq) * static_cast<double>(dA) /
                                     static_cast<double>(dB);
            const float asFloat = static_cast<float>(frequency);
            // Converting an out-of-range float to int is undefined, so such values become the
            // largest int and land in bin 0.
            const int f = std::isfinite(asFloat) && asFloat < static_cast<float>(std::numeric_limits<int>::max())
                              ? static_cast<int>(asFloat)
                              : std::numeric_limits<int>::max();
            m_pstateIndex = binOf(m_state.m_availFreqs, f);
        }
        if (!publishFrequency_i(msg->tsc, m_pstateIndex, active, tscDelta - active, firstAfterReset)) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: Thread %d could NOT publish frequency at TSC %llu\n",
                       m_tnode->getID(), static_cast<unsigned long long>(msg->tsc));
        }
    }
    // Stored only after the deltas are taken, since they need the previous values.
    m_prevFreqCounts[a] = aperf;
    m_prevFreqCounts[b] = mperf;
    m_prevSampleTsc = msg->tsc;
    return 0;
}

bool CPUThreadNode::publishFrequency_i(uint64_t tsc, uint32_t pstateIndex, uint64_t active, uint64_t inactive,
                                       bool firstAfterReset) {
    pwr::Metric* metric = m_state.m_pstateMetric.get();
    if (metric == nullptr) {
        return false;
    }
    const uint64_t duration = active + inactive;
    // An interval that ends at the first sample after a reset is not split into active and idle;
    // its whole length is reported as "Unknown".
    if (firstAfterReset) {
        if (!publishTicks_i(metric, m_state.unknownStateDesc(), tsc, duration, duration)) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: cpu p-state metric couldn't set active P-state value at TSC %llu\n",
                       static_cast<unsigned long long>(tsc));
        }
        addPlatformIdleNote(metric);
        return true;
    }
    const int n = static_cast<int>(m_state.m_availFreqs.size());
    // Descriptors are keyed by list position, so this undoes the reversal of binOf: with n = 4,
    // bin 1 gives key 2. Key n, one past the list, is the idle state.
    const auto activeDesc = m_state.m_pstateDescs.find(n - 1 - static_cast<int>(pstateIndex));
    const auto idleDesc = m_state.m_pstateDescs.find(n);
    if (activeDesc == m_state.m_pstateDescs.end() || idleDesc == m_state.m_pstateDescs.end()) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: cpu p-state metric plugin didn't have valid data descriptor(s)!\n");
        return false;
    }
    // A refused value is only logged, so the idle part is still published and the caller sees
    // false only for a missing metric or descriptor.
    if (!publishTicks_i(metric, activeDesc->second, tsc, active, duration)) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: cpu p-state metric couldn't set active P-state value at TSC %llu\n",
                   static_cast<unsigned long long>(tsc));
    }
    if (!publishTicks_i(metric, idleDesc->second, tsc, inactive, duration)) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: cpu p-state metric couldn't set inactive P-state value at TSC %llu\n",
                   static_cast<unsigned long long>(tsc));
    }
    return true;
}

void CPUThreadNode::getPStateResidencies(const uint64_t&, const uint64_t&) {
    if (m_prevSampleTsc == 0) {
        return;
    }
    // The thread's intervals end at its own last sample (nothing was measured
    // after it); the run still gives the thread its average frequency.
    if (!m_state.m_avgFreqTableEnabled || m_aperfIndex < 0 || m_aperfIndex > 2 || m_mperfIndex < 0 ||
        m_mperfIndex > 2) {
        return;
    }
    // Spans the first to the last sample; after a single sample both counts are equal and no
    // average is stored.
    const uint64_t cycles = m_prevFreqCounts[m_mperfIndex] - m_firstFreqCounts[m_mperfIndex];
    // A reference counter that never advanced gives no average.
    if (cycles == 0) {
        return;
    }
    const double average = static_cast<double>(m_maxNonTurboFreq) *
                           static_cast<double>(m_prevFreqCounts[m_aperfIndex] - m_firstFreqCounts[m_aperfIndex]) /
                           static_cast<double>(cycles);
    m_state.m_avgFreqByCpu[static_cast<uint32_t>(m_tnode->getID())] =
        average < static_cast<double>(std::numeric_limits<uint32_t>::max()) ? static_cast<uint32_t>(average)
                                                                           : std::numeric_limits<uint32_t>::max();
}
