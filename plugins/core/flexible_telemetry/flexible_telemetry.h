// Flexible telemetry: counters that the per-platform configuration describes
// as the operations of a message, read as one array of 32-bit values per
// sample. Three features (EDRAM residency and temperature, component maximum
// temperatures, voltage-regulator power states) that the hardware cannot
// collect together; the message id of each configuration message chooses the
// component that decodes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flexible_telemetry/flex_telem.h"
#include "kit/pending_reset.h"
#include "plugins/metric_plugin.h"

class FlexibleTelemetry : public MetricPlugin {
public:
    FlexibleTelemetry();
    ~FlexibleTelemetry() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // Makes the component of a message id (0-19 residency, 20-39 thermal, 40-59 power states).
    void flexTelemFactory(int msgId, const std::vector<std::string>& counterNames);
    // True when no word of `features` but `feature` itself excludes the plug-in's features.
    bool isMutuallyExclusive(const std::string& feature, const std::vector<std::string>& features) const;

    const FlexTelem* component(uint32_t msgId) const;

    // Re-arms the once-per-process exclusion line, so that a test can see it again.
    static void rearmExclusionLine();

private:
    std::map<uint32_t, std::unique_ptr<FlexTelem>> m_components;
    std::set<std::string> m_exclusiveFeatures;
    kit::PendingReset m_pendingReset;
};
