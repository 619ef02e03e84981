// One node of the CPU topology tree of the C/P-state plug-in (package, module,
// die, core or logical processor). Every C-state sample of a logical processor
// reaches its node and each ancestor; a node reads only its own level's
// residency counters and publishes the level's C-state residencies as a traced
// timeline, as per-interval samples (polled) or as totals reported at the end
// (accumulated), handling late online and offline-at-end.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "messages/data_element.h"
#include "plugins/hx_driver_msg.h"

class CPUState;
namespace pwr {
class DataDescriptor;
class EntityHandle;
class Metric;
class TNode;
}  // namespace pwr

// (C-state number, position of its u64 counter in the C-state payload); a
// negative position marks the level's inferred state.
using CStateMap = std::vector<std::pair<int, int>>;
// (C-state number, ticks) of one interval, in the order the states are published.
using Residencies = std::vector<std::pair<int, uint64_t>>;

class CPUNode {
public:
    CPUNode(const pwr::TNode* tnode, CPUNode* parent, const CStateMap& cstateMap, CPUState& state);
    virtual ~CPUNode();
    CPUNode(const CPUNode&) = delete;
    CPUNode& operator=(const CPUNode&) = delete;

    // Closes the node's last interval at `end`.
    virtual void finalizeCStateResidencies(const uint64_t& start, const uint64_t& end);
    virtual void getPStateResidencies(const uint64_t& start, const uint64_t& end);

    // `firstTsc` is the first TSC the plug-in ever dispatched; 1 when the sample only set a baseline.
    uint64_t handleSample(const hx_driver_msg* msg, uint64_t firstTsc, bool firstAfterReset);
    void getCStateResidencies(const uint64_t& start, const uint64_t& end) { finalizeCStateResidencies(start, end); }
    // The node (and, by propagation, its ancestors) is online from `tsc`.
    void setOnlineTimestamp(uint64_t tsc);
    // The node is offline from `tsc`; ancestors are offline when all their children are.
    void setOfflineTimestamp(uint64_t tsc);
    bool isOnline() const { return m_onlineTsc > m_offlineTsc; }

    const pwr::TNode* getTNode() const { return m_tnode; }
    CPUNode* getParent() const { return m_parent; }
    const std::vector<CPUNode*>& getChildren() const { return m_children; }
    uint64_t getOnlineTsc() const { return m_onlineTsc; }
    uint64_t getOfflineTsc() const { return m_offlineTsc; }
    uint64_t getLastStateTsc() const { return m_lastStateTsc; }
    // The node's entity, resolved at first use.
    const pwr::EntityHandle* entity() { return m_entity != nullptr ? m_entity : resolveEntity_i(); }

protected:
    virtual int handleIdleSample_i(const hx_driver_msg* msg, bool firstAfterReset);
    virtual int handleFreqSample_i(const hx_driver_msg* msg, bool firstAfterReset);
    // Residencies of the interval since the previous sample; true when the sample only set the baseline.
    virtual bool updateSleepResidencies_i(const hx_driver_msg* msg, bool& allActive,
                                          Residencies& residencies, uint64_t& totalIdle);
    int handleSleepSample_i(const hx_driver_msg* msg, bool firstAfterReset);

    // Copies the level's descriptors from the run state.
    void loadLevelDescriptors_i();
    const pwr::EntityHandle* resolveEntity_i();
    const pwr::DataDescriptor* getDataDescriptorForCState_i(int cstate) {
        if (!m_levelDescriptors.empty() && cstate >= 0 && static_cast<size_t>(cstate) < m_descriptorByCState.size()) {
            return m_descriptorByCState[static_cast<size_t>(cstate)];
        }
        return findDataDescriptorForCState_i(cstate);
    }
    // getDataDescriptorForCState_i for a deep state or before the descriptors are loaded.
    const pwr::DataDescriptor* findDataDescriptorForCState_i(int cstate);
    // The highest C-state of the level's descriptors, -1 without any.
    int deepestCState_i();
    pwr::Metric* tracedMetric_i() const;
    pwr::Metric* sampledMetric_i() const;
    // Publishes the state descriptor on the traced metric at `tsc`; false when refused or missing.
    bool publishState_i(pwr::Metric* metric, const pwr::DataDescriptor* state, uint64_t tsc);
    // Publishes `ticks` of a state on the sampled metric.
    bool publishTicks_i(pwr::Metric* metric, const pwr::DataDescriptor* state, uint64_t tsc, uint64_t ticks,
                        uint64_t duration);
    void publishUnknown_i(pwr::Metric* metric, uint64_t tsc);
    // The baseline of the counters; an inferred entry keeps a 0 placeholder.
    void takeBaseline_i(const hx_driver_msg* msg);
    const uint64_t* counters_i(const hx_driver_msg* msg) const;
    std::string nodeName_i() const;

    const pwr::TNode* m_tnode;
    CPUNode* m_parent;
    const pwr::EntityHandle* m_entity = nullptr;
    std::vector<uint64_t> m_prevCounts;
    const CStateMap* m_cstateMap;
    uint64_t m_lastStateTsc = 0;
    uint64_t m_pendingActiveTicks = 0;
    uint64_t m_firstTsc = 0;
    uint64_t m_lastTsc = 0;
    uint32_t m_cstateMsgId;
    uint64_t m_prevSampleTsc = 0;
    std::map<int, const pwr::DataDescriptor*> m_levelDescriptors;
    // The descriptors of the shallow C-states by number, as in m_levelDescriptors;
    // a sample looks its states up here, deeper ones in the map.
    std::array<const pwr::DataDescriptor*, 16> m_descriptorByCState{};
    std::unique_ptr<pwr::DataElement> m_element;
    // The residencies of the sample being handled; kept to reuse its memory.
    Residencies m_residencies;
    uint64_t m_onlineTsc = 0;
    uint64_t m_offlineTsc = 0;
    std::vector<CPUNode*> m_children;
    CPUState& m_state;
};

class CPUModuleNode : public CPUNode {
public:
    using CPUNode::CPUNode;
};

// The platform-idle note added before a metric's table once the run saw a reset.
void addPlatformIdleNote(pwr::Metric* metric);
