// One throttling-status feature: the per-core read messages of its thermal
// status register, and the "Throttled"/"Not Throttled" value of every core at
// every reading. In instant mode a core is throttled when a selected status
// bit is set in the reading; in interval mode also when it was set at the
// previous reading or latched in a log bit in between, which the driver clears
// as it reads (read-and-clear). Log bits that the other feature's reads of the
// same register cleared are handed over by the plug-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/pending_reset.h"
#include "plugins/metric_plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
class TNode;
}  // namespace pwr

enum class CoreThrottlingReportingMode : uint8_t { Instant = 0, Interval = 1 };

class CoreThrottlingStatusInstance {
public:
    using Mode = CoreThrottlingReportingMode;

    // The eight log bits 1, 3, ..., 15 of the register.
    static constexpr uint64_t c_allLogsMask = 0xAAAA;
    static constexpr uint64_t c_throttled = 1;
    static constexpr uint64_t c_notThrottled = 0;
    // Drivers from 2.16.11 clear the masked bits of a register as they read it.
    static constexpr uint32_t c_readAndClearDriver = 0x2100B;

    CoreThrottlingStatusInstance(int pluginId, int metricId, const std::string& name, const std::string& title);
    ~CoreThrottlingStatusInstance();
    CoreThrottlingStatusInstance(const CoreThrottlingStatusInstance&) = delete;
    CoreThrottlingStatusInstance& operator=(const CoreThrottlingStatusInstance&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& inputs, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& pairs, const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const hx_driver_msg* msg);
    int finalizeReports();
    void reset(Plugin::ResetReason reason, uint64_t tsc);
    void addLogBitsReadElsewhere(const hx_driver_msg& msg);

    void setMode(Mode mode) { m_mode = mode; }
    Mode mode() const { return m_mode; }
    uint64_t statusMask() const { return m_statusMask; }
    const pwr::Metric* metric() const { return m_metric.get(); }

    // Applies "core-throttling-mode=<instant|interval>" to `mode`; other options are ignored.
    static void handleModeOption(const std::string& option, Mode& mode);
    // The mask of a comma-separated list of status bits among 0, 2, 4, 10, 12, 14; 0 when any piece is not one.
    static uint64_t parseStatusBits(const std::string& text);
    static uint64_t getThrottlingMask(uint64_t statusMask, Mode mode);
    static bool isThrottled(uint64_t value, uint64_t statusMask, Mode mode, bool throttledBefore);
    // The first child of the core with a non-negative id; all ones when none.
    static uint32_t getFirstThreadOfCore_i(const pwr::TNode& core);

private:
    struct CoreState {
        std::unique_ptr<pwr::DataElement> element;  // null for a core without an entity
        bool baselineSeen = false;
        bool throttledAtLastSample = false;
        uint64_t logBitsReadElsewhere = 0;
    };

    pwr::InputMsg* buildReadMessage_i(uint64_t address, uint32_t cpu, int coreIndex);
    void createCoreElements_i(const std::vector<pwr::TNode*>& cores);
    void declareEntityDescriptorCombinations_i();
    bool isUsableSample_i(const hx_driver_msg* msg) const;
    int coreOfCpu_i(uint16_t cpu) const;
    int reportCoreThermStatus_i(CoreState& core, const hx_driver_msg& msg);
    int setThrottled_i(CoreState& core, bool throttled, uint64_t tsc, bool noDuration);

    std::unique_ptr<pwr::Metric> m_metric;
    const pwr::DataDescriptor* m_throttledDescriptor = nullptr;
    std::vector<CoreState> m_cores;
    std::vector<int> m_cpuToCore;
    kit::PendingReset m_pendingReset;
    Mode m_mode = Mode::Instant;
    int m_pluginId;
    int m_metricId;
    std::string m_name;
    std::string m_upperName;
    std::string m_title;
    uint64_t m_statusMask = 0;
};
