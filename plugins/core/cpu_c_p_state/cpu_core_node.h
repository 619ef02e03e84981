// Core nodes of the C/P-state plug-in. A core keeps its own traced timeline
// (the active period that ended at the previous sample, then its idle states
// back to back), attributes each idle period to the first wakeup cause seen
// after it and publishes it, registers processes and IRQ names from the name
// messages, and, on a hyper-threaded machine, takes core C0 from the fixed
// counter that both logical processors of the core read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cpu_c_p_state/cpu_node.h"

namespace pwr {
class DataDescriptor;
class NameValuePair;
}  // namespace pwr

struct CPUWakeupPayload {
    uint32_t kind = 7;
    int32_t source = -1;
    int32_t secondId = -1;
    bool operator<(const CPUWakeupPayload& o) const { return source < o.source; }
};

// Fixed-counter values of one logical processor of a core (0: not reported yet).
struct per_thread_counts {
    uint16_t cpu = 0;
    uint64_t values[3] = {0, 0, 0};
};
struct fixed_ctr {
    uint64_t deltas[3] = {0, 0, 0};
};

// Payload position of the fixed counter that gives a hyper-threaded core's C0.
constexpr int c_fixedCounterIndex = 0;

// Wakeup kinds.
enum WakeupKind : uint32_t {
    KIND_IRQ = 0,
    KIND_TIMER = 2,
    KIND_SCHEDULER = 3,
    KIND_IPI = 4,
    KIND_WORKQUEUE = 5,
    KIND_ABORT = 6,
    KIND_UNKNOWN = 7,
    KIND_COUNT = 10,
};

class CPUCoreNode : public CPUNode {
public:
    CPUCoreNode(const pwr::TNode* tnode, CPUNode* parent, const CStateMap& cstateMap, CPUState& state);

    void finalizeCStateResidencies(const uint64_t& start, const uint64_t& end) override;

    // The number of fixed-counter deltas computed, or -1.
    virtual int updateFixedCTRValues_i(fixed_ctr& deltas, uint16_t cpu, const uint64_t* payload,
                                       const std::vector<int>& indices, std::vector<per_thread_counts>& threads);
    // Publishes and counts the recorded wakeup of the idle period that ended at `wakeTsc`, or an ABORT.
    void updateWakeupStats_i(const hx_driver_msg* msg, bool abort, uint64_t sampleTsc, uint64_t wakeTsc);
    int handleProcessForkMsg_i(uint64_t tsc, int pid, int tid, const char* name);
    int handleProcessExitMsg_i(uint64_t tsc, int pid, int tid);

    const std::map<CPUWakeupPayload, int>& wakeupCounts(uint32_t kind) const { return m_wakeupCounts[kind]; }

protected:
    int handleIdleSample_i(const hx_driver_msg* msg, bool firstAfterReset) override;
    int handleCoreSleepSample_i(const hx_driver_msg* msg, bool firstAfterReset);
    int handleTracedSleepSample_i(const hx_driver_msg* msg, bool firstAfterReset);
    int handleWakeupSample_i(const hx_driver_msg* msg, bool firstAfterReset);
    int handleBeginProcNameMsg_i(const hx_driver_msg* msg);
    int handleBeginIRQNameMsg_i(const hx_driver_msg* msg);

    std::vector<uint32_t> m_wakeupMsgIds;
    std::vector<uint32_t> m_nameMsgIds;
    std::map<CPUWakeupPayload, int> m_wakeupCounts[KIND_COUNT];
    CPUWakeupPayload m_wakeup;
    uint64_t m_procStartTsc;
    const pwr::DataDescriptor* m_abortDescriptor = nullptr;
    // What an IRQ number's wakeups were last published with: the IRQ's name, its
    // name-value pair and the wakeup descriptor (made on first use), all made
    // again when the IRQ's name changes.
    struct IRQWakeup {
        std::string name;
        const pwr::NameValuePair* pair = nullptr;
        const pwr::DataDescriptor* descriptor = nullptr;
    };
    std::map<uint32_t, IRQWakeup> m_irqWakeups;
    // The descriptor of each wakeup kind published without attributes.
    const pwr::DataDescriptor* m_plainWakeupDescriptors[KIND_COUNT] = {};
    std::vector<per_thread_counts> m_threadCounts;
};

class HTCPUCoreNode : public CPUCoreNode {
public:
    HTCPUCoreNode(const pwr::TNode* tnode, CPUNode* parent, const CStateMap& cstateMap, CPUState& state,
                  bool useFixedCounters);

    int updateFixedCTRValues_i(fixed_ctr& deltas, uint16_t cpu, const uint64_t* payload,
                               const std::vector<int>& indices, std::vector<per_thread_counts>& threads) override;

protected:
    bool updateSleepResidencies_i(const hx_driver_msg* msg, bool& allActive,
                                  Residencies& residencies, uint64_t& totalIdle) override;

private:
    std::map<uint16_t, bool> m_threadActive;
    bool m_useFixedCounters;
};

// Parses an interrupt table in the layout of the Linux /proc/interrupts file into
// `names` (IRQ number to name); 0, or -1 for a bad header.
int extractIRQMappings_i(const std::string& text, std::map<int, std::string>& names);
