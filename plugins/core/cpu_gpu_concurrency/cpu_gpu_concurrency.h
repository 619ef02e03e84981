// CPU / integrated-GPU concurrency: three activity counters (GPU and CPU
// active together, some CPU core active, GPU active) become, per interval and
// CPU package, the time in which both, only the CPU, only the GPU or neither
// were active. The configuration defines the messages; the plug-in learns the
// position of each counter from the stored message metadata.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/pending_reset.h"
#include "plugins/metric_plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
}  // namespace pwr

class CPUGPUConcurrency : public MetricPlugin {
public:
    CPUGPUConcurrency();
    ~CPUGPUConcurrency() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Another read of a result starts again from a baseline.
    void beginResultRead() override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    const pwr::Metric* metric() const { return m_metric.get(); }

private:
    struct Shares {
        uint64_t both = 0;
        uint64_t cpuOnly = 0;
        uint64_t gpuOnly = 0;
        uint64_t neither = 0;
    };

    static void computeDeltas(std::vector<uint64_t>& deltas, const std::vector<uint64_t>& current,
                              const std::vector<uint64_t>& previous, unsigned count);
    int setDataForContainer(pwr::DataElement& element, uint64_t value, uint64_t tsc, uint64_t duration);
    Shares shares_i(const std::vector<uint64_t>& deltas, uint64_t duration) const;
    int publish_i(const hx_driver_msg& msg, const Shares& shares, uint8_t reason, uint64_t duration);

    std::unique_ptr<pwr::Metric> m_metric;
    std::vector<uint64_t> m_previous;
    uint64_t m_lastTsc = 0;
    std::map<std::string, uint32_t> m_counterPositions;
    std::map<std::string, const pwr::DataDescriptor*> m_counterStates;
    kit::PendingReset m_pendingReset{Plugin::RESET_SYSTEM_STATE};
    std::unique_ptr<pwr::DataElement> m_element;
    const pwr::DataDescriptor* m_neither = nullptr;
    const pwr::DataDescriptor* m_unknown = nullptr;
    bool m_firstInterval = true;
};
