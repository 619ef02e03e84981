/*
 * Resets the run's shared state and fills the parts that are built on demand. Construction and the
 * start of a run both go through clear(), so the slot vectors have their full size before a
 * message id is stored. The frequency list and the "Unknown" descriptor come afterwards and last
 * until the next clear().
 */
#include "cpu_c_p_state/cpu_state.h"

#include "data/data_descriptor.h"
#include "kit/pending_reset.h"

const char* const c_CPStatesString = "cpu-c-p";

CPUState::CPUState() { clear(); }

void CPUState::clear() {
    m_wakeupMsgIds.assign(WAKEUP_SLOTS, c_noMsgId);
    m_nameMsgIds.assign(NAME_SLOTS, c_noMsgId);
    m_availFreqs.clear();
    m_maxNonTurboFreq = m_busFreq = m_lowFreq = m_freqStep = 0.0f;
    m_collectionStartTsc = 0;
    m_aperfIndex = m_mperfIndex = c_noMsgId;
    m_hasCStateMsg = m_hasPStateMsg = m_cstateTraced = m_cstatePolled = false;
    m_coreActiveTime = 0;
    m_pstateMetric.reset();
    for (auto& metric : m_tracedCStateMetrics) {
        metric.reset();
    }
    for (auto& metric : m_sampledCStateMetrics) {
        metric.reset();
    }
    for (auto& totals : m_idleTotals) {
        totals.clear();
    }
    m_wakeupsMetric.reset();
    m_abortsMetric.reset();
    m_sys = nullptr;
    m_perfStatusMask = m_perfStatusShift = 0;
    m_aperfScaling = m_mperfScaling = 1;
    m_cstateMsgId = m_perfStatusIndex = c_noMsgId;
    m_maxDetail = false;
    m_appVersion = 0;
    m_avgFreqByCpu.clear();
    m_levelDescMaps.clear();
    m_unknownStateDesc = nullptr;
    m_avgFreqTableEnabled = false;
    m_pstateDescs.clear();
    m_inferredStates.assign(c_topLevels, -1);
    m_irqNameMap.clear();
    m_irqAttribute = m_timerIRQNameAttribute = nullptr;
    m_cstatePayloadBytes = 0;
}

void CPUState::setAvailFreqsList(const std::vector<int>& list) {
    // A list of 800, 1600 is stored as 0, 800, 1600, so real frequencies start at index 1; an
    // empty list adds nothing. Entries are appended, so clear() has to come between two runs.
    if (!list.empty() && list.front() != 0) {
        m_availFreqs.push_back(0);
    }
    m_availFreqs.insert(m_availFreqs.end(), list.begin(), list.end());
}

bool CPUState::hasRecordedReset() { return kit::resetsRecorded(); }

const pwr::DataDescriptor* CPUState::unknownStateDesc() {
    // Callers share one pointer until clear() drops it.
    if (m_unknownStateDesc == nullptr) {
        m_unknownStateDesc = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Unknown", ""));
    }
    return m_unknownStateDesc;
}
