// The CPU C-state and P-state metric plug-in: hardware-measured C-state
// residencies per package, module, core and die, per-logical-processor P-state
// residencies and average frequencies, and, with max detail, the causes of
// wakeups from idle and core concurrency. It enables the fixed counters for a
// collection (restoring them at its end), learns its message layouts from the
// metadata records, builds one node per topology node and routes each record
// to the node of its logical processor and every ancestor.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cpu_c_p_state/cpu_node.h"
#include "cpu_c_p_state/cpu_state.h"
#include "environment/plugin_environment.h"
#include "kit/pending_reset.h"
#include "plugins/metric_plugin.h"
#include "system/topology_change.h"
#include "utils/plugin_requirements.h"

namespace pwr {
class MsgMetadata;
}  // namespace pwr

// "hw-cpu-pstate" needs the low, high and bus frequencies of the processor.
class FrequencyPluginRequirement : public pwr::PluginRequirement {
public:
    FrequencyPluginRequirement() : pwr::PluginRequirement("Freq", false) {}
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                        const pwr::RequirementSettings& settings) const override;
};

// Carries the sample being dispatched to the nodes and the per-node,
// per-message-kind "first after reset" flags; drives the end-of-run visit.
class CPUCPHelper {
public:
    void setTopology(const std::map<const pwr::TNode*, CPUNode*>& nodes);
    void setReset(const hx_driver_msg* msg);
    void setCurrent(const hx_driver_msg* msg) { m_current = msg; }
    // Dispatch of the current message to a node and each of its ancestors, the node first.
    void dispatchUp(CPUNode* node);
    // End-of-run visit (only ENTER acts).
    void operator()(const pwr::TNode* tnode, pwr::TopTree::NodeVisitType visit);
    void setFlags(bool cstates, bool pstates) {
        m_cstates = cstates;
        m_pstates = pstates;
    }
    uint64_t firstTsc() const { return m_firstTsc; }
    uint64_t lastTsc() const { return m_lastTsc; }

private:
    std::map<const pwr::TNode*, CPUNode*> m_nodes;
    std::map<const pwr::TNode*, std::map<id_config_t, bool>> m_resetFlags;
    size_t m_pendingFlags = 0;
    const hx_driver_msg* m_current = nullptr;
    uint64_t m_firstTsc = 0;
    uint64_t m_lastTsc = 0;
    bool m_cstates = false;
    bool m_pstates = false;
};

class CPUCPState : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "3b925830-5316-11e4-916c-0800200c9a66";

    CPUCPState();
    ~CPUCPState() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int getDynamicHelpDisplayType(const KeyValues& initValues, const pwr::SystemMetadata& system,
                                  const FeatureMetadata& feature) override;
    void getOrgMsgTag(const hx_driver_msg* msg, std::string& out) const override;

    // Read access for tests and the report code.
    const CPUState& state() const { return m_state; }
    const CStateMap& cstateMap(pwr::top_node_type level) const { return m_cstateMaps[level]; }
    bool coreC0C1Summed() const { return m_coreC0C1Summed; }
    const std::vector<uint32_t>& wakeupMsgIds() const { return m_wakeupMsgIds; }
    CPUNode* nodeForCpu(int cpu) const;

private:
    // Clears the state of the previous run when a new one starts.
    void beginRun_i();

    // Collection set-up.
    int configureCState_i(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                          bool& fixedCountersFailed, const std::string& feature, const KeyValues& initValues,
                          const pwr::SystemMetadata& system);
    int configurePState_i(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                          const std::string& feature, const KeyValues& initValues, const pwr::SystemMetadata& system);
    int storeInferredStates_i(std::vector<pwr::Metadata*>& metadata, const KeyValues& initValues,
                              bool fixedCountersFailed);

    // Metadata.
    int processCStateMetaMsg_i(const pwr::MsgMetadata* msg);
    int processWakeupMetaMsg_i(const pwr::MsgMetadata* msg);
    int processPStateMetaMsg_i(const pwr::MsgMetadata* msg);
    int extractInferredAndInterrupts_i(const KeyValues& values);
    void extractPStateValues_i(const KeyValues& values);
    int extractInferredStates_i(const std::string& text);
    int extractInitIRQMappings_i(const std::string& text);

    // Report set-up.
    void initTopology_i(const pwr::SystemMetadata& system);
    int buildTopTree_i(const pwr::SystemMetadata& system);
    int initCStateResidencyReport_i();
    int initPStateResidencyReport_i();
    int initWakeupsReport_i();
    void buildAvailFreqs_i(const pwr::SystemMetadata& system);

    // Dispatch and finalisation.
    // Payload bytes the nodes read from a C-state record.
    uint32_t cstatePayloadBytes_i() const;
    void applyTopologyChange_i(const pwr::TopologyChange& change);
    void finalizeCStateResidencies_i();
    void finalizeWakeups_i();
    void finalizePStateResidencies_i();

    std::array<CStateMap, c_topLevels> m_cstateMaps;
    bool m_coreC0C1Summed = true;
    std::array<std::vector<uint32_t>, c_topLevels> m_levelNodeIds;
    std::map<const pwr::TNode*, CPUNode*> m_nodes;
    std::vector<std::unique_ptr<CPUNode>> m_ownedNodes;
    // The core nodes are hyper-threaded cores that take C0 from the fixed counter.
    bool m_fixedCounterCores = false;
    std::array<std::map<int, const pwr::TNode*>, c_topLevels> m_tnodesById;
    std::array<std::map<int, const pwr::TNode*>, c_topLevels> m_tnodesByUniqueId;
    std::deque<pwr::TopologyChange> m_topologyChanges;
    uint64_t m_firstTsc = 0;
    uint64_t m_lastTsc = 0;
    std::vector<uint32_t> m_wakeupMsgIds;
    std::vector<uint32_t> m_nameMsgIds;
    bool m_pstateHasPerfStatus = false;
    kit::PendingReset m_pendingReset;

    CPUState m_state;
    CPUCPHelper m_helper;
    // Thread node and TNode by logical CPU number, for the per-record look-up.
    std::vector<CPUNode*> m_threadNodes;
    std::vector<const pwr::TNode*> m_threadTNodes;
    bool m_runOpen = false;
    // The short-record warning is written once per run.
    bool m_shortRecordWarned = false;
};
