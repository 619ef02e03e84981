// The state of one run of the CPU C/P-state plug-in, shared by the plug-in and
// its node objects: message ids and payload positions learnt from the
// metadata, P-state constants and frequencies, mode flags, the metrics and
// descriptors of the reports and the per-node totals of the accumulated mode.
// The plug-in owns one and clears it when a run starts, so a second
// collection or post-processing in the same process starts from nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "messages/metric.h"
#include "system/top_tree.h"

namespace pwr {
class Attribute;
class DataDescriptor;
class EntityHandle;
class SystemMetadata;
}  // namespace pwr

extern const char* const c_CPStatesString;

// Totals of one node in the accumulated mode: residency ticks by C-state (0 = active).
struct IdleVal {
    const pwr::EntityHandle* entity = nullptr;
    uint64_t firstTsc = 0;
    uint64_t lastTsc = 0;
    std::map<int, uint64_t> residency;
};

// Positions of the wakeup message ids by kind and of the two name messages.
enum WakeupMsgSlot : size_t {
    WAKEUP_IRQ = 0,
    WAKEUP_HRTIMER = 1,
    WAKEUP_TIMER = 2,
    WAKEUP_SCHED = 3,
    WAKEUP_IPI = 4,
    WAKEUP_WORKQUEUE = 5,
    WAKEUP_PROCESS_FORK = 8,
    WAKEUP_PROCESS_EXIT = 9,
    WAKEUP_SLOTS = 10,
};
enum NameMsgSlot : size_t { NAME_PROCESSES = 0, NAME_IRQS = 1, NAME_SLOTS = 2 };

constexpr uint32_t c_noMsgId = 0xFFFFFFFFu;
constexpr int c_topLevels = 8;

class CPUState {
public:
    using DescMap = std::map<int, const pwr::DataDescriptor*>;

    CPUState();
    CPUState(const CPUState&) = delete;
    CPUState& operator=(const CPUState&) = delete;

    // Back to the values of a new run; the metrics of the previous run are deleted.
    void clear();

    DescMap& getLevelDescMapFor(pwr::top_node_type level) { return m_levelDescMaps[level]; }
    // Appends the list, led by a 0 placeholder when its first entry is not 0.
    void setAvailFreqsList(const std::vector<int>& list);
    // Whether the engine recorded any collection reset for the run.
    static bool hasRecordedReset();
    // The "Unknown" state descriptor, created on first use.
    const pwr::DataDescriptor* unknownStateDesc();
    // Bytes a C-state payload needs for the highest counter position of the level maps.
    uint32_t cstatePayloadBytes() const { return m_cstatePayloadBytes; }
    void setCStatePayloadBytes(uint32_t bytes) { m_cstatePayloadBytes = bytes; }

    std::vector<uint32_t> m_wakeupMsgIds;
    std::vector<uint32_t> m_nameMsgIds;
    std::vector<int> m_availFreqs;
    float m_maxNonTurboFreq = 0.0f;
    float m_busFreq = 0.0f;
    float m_lowFreq = 0.0f;
    float m_freqStep = 0.0f;
    uint64_t m_collectionStartTsc = 0;
    uint32_t m_aperfIndex = c_noMsgId;
    uint32_t m_mperfIndex = c_noMsgId;
    bool m_hasCStateMsg = false;
    bool m_hasPStateMsg = false;
    bool m_cstateTraced = false;
    bool m_cstatePolled = false;
    uint64_t m_coreActiveTime = 0;
    std::unique_ptr<pwr::Metric> m_pstateMetric;
    std::array<std::unique_ptr<pwr::Metric>, c_topLevels> m_tracedCStateMetrics;
    std::array<std::unique_ptr<pwr::Metric>, c_topLevels> m_sampledCStateMetrics;
    std::array<std::map<int, IdleVal>, c_topLevels> m_idleTotals;
    std::unique_ptr<pwr::Metric> m_wakeupsMetric;
    std::unique_ptr<pwr::Metric> m_abortsMetric;
    const pwr::SystemMetadata* m_sys = nullptr;
    uint64_t m_perfStatusMask = 0;
    uint64_t m_perfStatusShift = 0;
    uint32_t m_aperfScaling = 1;
    uint32_t m_mperfScaling = 1;
    uint32_t m_cstateMsgId = c_noMsgId;
    uint32_t m_perfStatusIndex = c_noMsgId;
    bool m_maxDetail = false;
    uint32_t m_appVersion = 0;
    std::unordered_map<uint32_t, uint32_t> m_avgFreqByCpu;
    std::map<int, DescMap> m_levelDescMaps;
    const pwr::DataDescriptor* m_unknownStateDesc = nullptr;
    bool m_avgFreqTableEnabled = false;
    DescMap m_pstateDescs;
    // The inferred C-state of each level, -1 when none.
    std::vector<int> m_inferredStates;
    // IRQ number to name, from the interrupt table.
    std::map<int, std::string> m_irqNameMap;
    // The wakeup attributes of the run (the identity registry of a run owns them).
    const pwr::Attribute* m_irqAttribute = nullptr;
    const pwr::Attribute* m_timerIRQNameAttribute = nullptr;

private:
    uint32_t m_cstatePayloadBytes = 0;
};
