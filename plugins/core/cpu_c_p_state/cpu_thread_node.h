// Logical-processor node of the C/P-state plug-in: the average frequency of
// each P-state sampling interval from the APERF/MPERF counters, sorted into a
// P-state bin and published as active and idle residency per interval, and
// the average frequency over the whole collection.
#pragma once

#include <cstdint>

#include "cpu_c_p_state/cpu_node.h"

class CPUThreadNode : public CPUNode {
public:
    CPUThreadNode(const pwr::TNode* tnode, CPUNode* parent, const CStateMap& cstateMap, CPUState& state);

    void getPStateResidencies(const uint64_t& start, const uint64_t& end) override;
    bool publishFrequency_i(uint64_t tsc, uint32_t pstateIndex, uint64_t active, uint64_t inactive,
                            bool firstAfterReset);
    uint32_t getPStateIndex() const { return m_pstateIndex; }

protected:
    int handleFreqSample_i(const hx_driver_msg* msg, bool firstAfterReset) override;

private:
    uint64_t m_firstFreqCounts[3] = {0, 0, 0};
    uint64_t m_prevFreqCounts[3] = {0, 0, 0};
    int32_t m_aperfIndex;
    int32_t m_mperfIndex;
    float m_maxNonTurboFreq;
    uint32_t m_pstateIndex = 0;
    uint32_t m_aperfScaling;
    uint32_t m_mperfScaling;
};
