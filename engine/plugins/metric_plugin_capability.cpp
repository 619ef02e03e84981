/*
 * Fills in a metric capability and defines how capabilities are ordered. Both constructors end in
 * init_i with the all-zero CPU, which it widens, so a capability built here covers the range from
 * 0, 0, 0 to 255, 255, 255.
 */
#include "plugins/metric_plugin_capability.h"

#include <tuple>

namespace pwr {

namespace {

const CPUMetadata c_anyCpu(0, 0, 0);
const CPUMetadata c_highestCpu(255, 255, 255);

}  // namespace

MetricPluginCapability::MetricPluginCapability(const std::string& name, const std::string& description,
                                               const std::string& configurationPrefix, uint8_t metricId)
    : MetricPluginCapability(name, description, configurationPrefix, metricId, std::string()) {}

MetricPluginCapability::MetricPluginCapability(const std::string& name, const std::string& description,
                                               const std::string& configurationPrefix, uint8_t metricId,
                                               const std::string& groupName)
    : PluginCapability(name, description, true), m_cpuRange(c_anyCpu, c_anyCpu) {
    init_i(configurationPrefix, metricId, c_anyCpu, groupName);
}

bool MetricPluginCapability::sameCpuIdentity(const CPUMetadata& a, const CPUMetadata& b) {
    if (a.family != b.family || a.model != b.model) {
        return false;
    }
    // Stepping 0 matches any other: 0 and 4 agree, 3 and 4 do not. As 3 and 4 each match 0, this
    // is no true equality and cannot serve as a container key.
    return a.stepping == 0 || b.stepping == 0 || a.stepping == b.stepping;
}

void MetricPluginCapability::init_i(const std::string& configurationPrefix, uint8_t metricId, const CPUMetadata& cpu,
                                    const std::string& groupName) {
    m_configurationPrefix = configurationPrefix;
    m_metricId = metricId;
    m_cpuRange.first = cpu;
    // Family 0 with model 0 opens the range whatever the stepping; another CPU gives a range of
    // just itself.
    m_cpuRange.second = sameCpuIdentity(cpu, c_anyCpu) ? c_highestCpu : cpu;
    if (!groupName.empty()) {
        groupNames().insert(groupName);
    }
}

bool CapNameConfigPrefixCmp::operator()(const MetricPluginCapability* a, const MetricPluginCapability* b) const {
    // Two capabilities with equal name and prefix count as duplicates in a set ordered by this,
    // even at different addresses.
    return std::tie(a->getName(), a->getConfigurationPrefix()) < std::tie(b->getName(), b->getConfigurationPrefix());
}

}  // namespace pwr
