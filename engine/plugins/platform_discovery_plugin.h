// Base of the platform-discovery plug-ins: they identify the machine (CPU,
// chipset, topology) into the system metadata.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "plugins/plugin.h"

namespace pwr {
struct EmulationSpecifiers;
struct HXClockSync;
}  // namespace pwr

class PlatformDiscoveryPlugin : public Plugin {
public:
    explicit PlatformDiscoveryPlugin(const std::string& uuid) : Plugin(uuid) {}

    virtual int discoverPlatformDetails(pwr::SystemMetadata& system, const pwr::EmulationSpecifiers& emulation) = 0;
    virtual int discoverAdvancedPlatformDetails(pwr::SystemMetadata& system,
                                                const std::vector<std::pair<std::string, std::string>>& initValues) = 0;
    // The defaults discover nothing and answer 0.
    virtual int discoverTopology(pwr::SystemMetadata& system);
    virtual int discoverTopologyPostCollection(const std::deque<pwr::HXClockSync>& syncs);
};
