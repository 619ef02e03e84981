// Conditions of the core plug-ins on the engine's kernel driver: present,
// recent enough for a continuous collection, and offering a named collector
// (any collector, or a telemetry-aggregator collector).
#pragma once

#include <string>

#include "utils/plugin_requirements.h"

class HXKernelCollectorRequirement : public pwr::PluginRequirement {
public:
    explicit HXKernelCollectorRequirement(const std::string& name = "");
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                        const pwr::RequirementSettings& settings) const override;

private:
    std::string m_collectorName;
};

class AggrTelemRequirement : public pwr::PluginRequirement {
public:
    explicit AggrTelemRequirement(bool checkCollectors);
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                        const pwr::RequirementSettings& settings) const override;

private:
    bool m_checkCollectors;
};
