// Per-core throttling status from each core's thermal status register, for two
// features that read the same kind of register with their own address and
// status bits: the general and the thermal throttling status. One instance per
// enabled feature does the work; records go to the instance of their metric id,
// and the log bits every record carries are handed to the other instance, whose
// own read-and-clear reads would otherwise never see them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core_throttling_status/core_throttling_status_instance.h"
#include "plugins/metric_plugin.h"

class CoreThrottlingStatus : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "9c1d47ab-3e6f-4b52-8d71-2a5f0c6e14d9";

    CoreThrottlingStatus();
    ~CoreThrottlingStatus() override;

    void handleBroadcastOption(const std::string& option) override;
    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& inputs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& pairs, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // The instance of a metric id, when one exists (for tests).
    const CoreThrottlingStatusInstance* instance(int metricId) const;
    CoreThrottlingReportingMode mode() const { return m_mode; }

private:
    CoreThrottlingStatusInstance* getFeatureInstance_i(int metricId);

    std::map<int, std::unique_ptr<CoreThrottlingStatusInstance>> m_instances;
    std::map<std::string, int> m_featureIds;
    std::vector<std::string> m_pendingOptions;
    CoreThrottlingReportingMode m_mode = CoreThrottlingReportingMode::Instant;
};
