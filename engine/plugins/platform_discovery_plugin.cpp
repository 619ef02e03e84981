/*
 * Supplies default topology hooks that leave their arguments untouched and report 0.
 */
#include "plugins/platform_discovery_plugin.h"

int PlatformDiscoveryPlugin::discoverTopology(pwr::SystemMetadata&) {
    return 0;
}

int PlatformDiscoveryPlugin::discoverTopologyPostCollection(const std::deque<pwr::HXClockSync>&) {
    return 0;
}
