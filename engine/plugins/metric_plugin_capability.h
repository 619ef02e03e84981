// A feature of a metric plug-in: its configuration-file tag, the CPUs it is
// meant for and its number within the plug-in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "plugins/plugin_capability.h"
#include "system/platform_metadata.h"

namespace pwr {

class MetricPluginCapability : public PluginCapability {
public:
    MetricPluginCapability(const std::string& name, const std::string& description,
                           const std::string& configurationPrefix, uint8_t metricId);
    MetricPluginCapability(const std::string& name, const std::string& description,
                           const std::string& configurationPrefix, uint8_t metricId, const std::string& groupName);

    const std::string& getConfigurationPrefix() const { return m_configurationPrefix; }
    const std::pair<CPUMetadata, CPUMetadata>& getCpuRange() const { return m_cpuRange; }
    uint8_t getMetricId() const { return m_metricId; }

    // Family and model equal and, when both are set, stepping equal.
    static bool sameCpuIdentity(const CPUMetadata& a, const CPUMetadata& b);

private:
    void init_i(const std::string& configurationPrefix, uint8_t metricId, const CPUMetadata& cpu,
                const std::string& groupName);

    std::string m_configurationPrefix;
    std::pair<CPUMetadata, CPUMetadata> m_cpuRange;
    uint8_t m_metricId = 0;
};

// Orders metric capabilities by name, then by configuration prefix.
struct CapNameConfigPrefixCmp {
    bool operator()(const MetricPluginCapability* a, const MetricPluginCapability* b) const;
};

}  // namespace pwr
