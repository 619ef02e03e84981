// The engine's manager of the platform-discovery plug-ins: runs their
// identification, advanced-detail and topology steps, names the platform from
// the configuration files and lists the plug-ins' capabilities for the usage text.
#pragma once

#include <deque>
#include <set>

#include "managers/manager.h"

namespace pwr {
class PlatformDiscoveryPluginCapability;
struct EmulationSpecifiers;
struct HXClockSync;
}  // namespace pwr

class PlatformDiscoveryManager : public Manager {
public:
    // Capabilities of the registered discovery plug-ins, ordered by address;
    // every step visits the plug-ins in this order.
    using CapabilitySet = std::set<pwr::PlatformDiscoveryPluginCapability*>;

    // Runs the plug-ins' identification, then turns the specifier values they
    // published into the system's platform-specifier text; unsupported values
    // are dropped. 0, or 1 when a plug-in fails, a look-up fails or a required
    // component has no supported value.
    int discoverPlatformDetails(pwr::HXConfigFileParser* parser, pwr::SystemMetadata& system,
                                const pwr::EmulationSpecifiers& emulation);
    // Executes the INIT messages of each plug-in's configuration tag and hands
    // the values read to the plug-in. 0, or 1 when a plug-in fails.
    int discoverAdvancedPlatformDetails(pwr::HXConfigFileParser* parser, pwr::SystemMetadata& system);
    int discoverTopology(pwr::SystemMetadata& system);
    int discoverTopologyPostCollection(const std::deque<pwr::HXClockSync>& syncs);

    // One usage option per capability suitable for the system; hidden ones only with `showHidden`.
    void getUsage(std::ostringstream& out, const pwr::HXConfigFileParser* parser, const pwr::SystemMetadata& system,
                  const std::string& platformName, bool showHidden, nlohmann::json* json) const override;

    CapabilitySet getPlatformDiscoveryPluginCapabilities_i() const;
    // Puts a fresh generic entry under platform type 0.
    static void createGenericPlatformMetadata_i(pwr::SystemMetadata& system);

private:
    // Names every non-generic entry's values; 0 or 1 as discoverPlatformDetails.
    static int namePlatformEntries_i(pwr::HXConfigFileParser* parser, pwr::SystemMetadata& system);
};
