// A discovery source of a platform-discovery plug-in and the configuration
// tag of the messages the platform discovery manager runs for it.
#pragma once

#include <string>

#include "plugins/plugin_capability.h"

namespace pwr {

class PlatformDiscoveryPluginCapability : public PluginCapability {
public:
    PlatformDiscoveryPluginCapability(const std::string& name, const std::string& description, bool continuous,
                                      const std::string& configurationTag)
        : PluginCapability(name, description, continuous), m_configurationTag(configurationTag) {}

    const std::string& getConfigurationTag() const { return m_configurationTag; }

private:
    std::string m_configurationTag;
};

}  // namespace pwr
