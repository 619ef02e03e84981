// The processor discovery plug-in of Linux: identification and frequencies of
// its base, the topology of every logical processor before a collection
// (CPUID, else sysfs, else /proc/cpuinfo) and, after it, the processors the
// kernel driver saw come online, asked through the driver interface.
#pragma once

#include <deque>
#include <vector>

#include "cpu_discovery_plugin/cpu_discovery_plugin.h"
#include "plugins/driver_interface.h"

namespace pwr {
class TopologyChange;
}

class LinuxCPUDiscoveryPlugin : public CPUDiscoveryPlugin {
public:
    explicit LinuxCPUDiscoveryPlugin(DriverInterface& driver);

    // 0, or 1 (with a FATAL line) when no source describes the topology.
    int discoverTopology(pwr::SystemMetadata& system) override;
    // 0, or 1 when the changes cannot be read or a processor cannot join the tree.
    int discoverTopologyPostCollection(const std::deque<pwr::HXClockSync>& syncs) override;

    // Adds the processors that came online during the collection to the CPU
    // entry's topology tree; 0 or 1.
    int getPostCollectionTopology(unsigned long coresPerModule, const std::deque<pwr::HXClockSync>& syncs);
    // Appends the changes the driver recorded during the collection, on the
    // reference clock and in time order; 0 (also for a driver too old to keep
    // them) or -1.
    int getTopologyChanges_i(std::vector<pwr::TopologyChange>& changes, unsigned long coresPerModule,
                             const std::deque<pwr::HXClockSync>& syncs);

private:
    DriverInterface& m_driver;
};
