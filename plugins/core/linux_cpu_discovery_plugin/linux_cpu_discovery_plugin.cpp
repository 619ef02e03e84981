/*
 * Gathers the processor topology at two moments: before a collection through getCPUTopology_i, and
 * after it from the changes the kernel driver recorded. The later path asks the driver for one
 * fixed-size reply, decodes it, puts it in order and appends it to the CPU entry's change list.
 * The new ONLINE changes then become nodes of the topology tree. Other changes stay in the list
 * and leave the tree as it is.
 */
#include "linux_cpu_discovery_plugin/linux_cpu_discovery_plugin.h"

#include <cerrno>
#include <cstring>

#include "base/clock_source.h"
#include "base/log.h"
#include "driver/driver_protocol.h"
#include "linux_topology_files.h"
#include "plugins/platform_discovery_plugin_capability.h"
#include "system/platform_metadata.h"
#include "system/topology_change.h"
#include "topology_change_reply.h"

namespace {

const char* const c_uuid = "5a95ec50-5cbc-11e5-a837-0800200c9a66";
const char* const c_configFileTag = "CPU-DETAILS";
// The last driver that keeps no topology changes.
constexpr uint64_t c_lastDriverWithoutChanges = 0x200030001;

}  // namespace

// The driver is kept by reference, so it must outlive the plug-in.
LinuxCPUDiscoveryPlugin::LinuxCPUDiscoveryPlugin(DriverInterface& driver)
    : CPUDiscoveryPlugin(c_uuid), m_driver(driver) {
    addCapability(new pwr::PlatformDiscoveryPluginCapability(
        "LinTopPlug", "Parse \"/proc/cpuinfo\" file to retrieve CPU topology", true, c_configFileTag));
}

int LinuxCPUDiscoveryPlugin::discoverTopology(pwr::SystemMetadata& system) {
    pwr::CPUMetadata& cpu = cpuMetadataOf_i(system);
    // The reserved field is passed as the number of cores per module, here and after the
    // collection alike.
    if (getCPUTopology_i(cpu, cpu.reserved) != 0) {
        PW_LOG(pwr::PW_LOG_FATAL, "FATAL: ERROR retrieving CPU Topology\n");
        return 1;
    }
    return 0;
}

// The changes of one call are decoded, converted and ordered on their own, so
// the changes of an earlier collection are neither converted twice nor added again.
int LinuxCPUDiscoveryPlugin::getTopologyChanges_i(std::vector<pwr::TopologyChange>& changes,
                                                  unsigned long coresPerModule,
                                                  const std::deque<pwr::HXClockSync>& syncs) {
    // The bound is inclusive: 0x200030001 returns success without a request, 0x200030002 is asked.
    if (m_driver.getDriverVersion() <= c_lastDriverWithoutChanges) {
        return 0;
    }
    // Zero-filled, so bytes the driver leaves unwritten decode as zeros.
    std::vector<uint8_t> reply(c_topologyChangeReplySize, 0);
    if (m_driver.doIOCTL(static_cast<int>(pwr::driver::c_reqTopologyChanges), nullptr, 0, reply.data(),
                         reply.size()) != 0) {
        // Saved before the log stream runs, since its calls may change errno.
        const int error = errno;
        PW_LOGS(pwr::PW_LOG_WARNING) << "ioctl error while requesting topology changes"
                                     << ": errnum=" << error << ": " << std::strerror(error) << std::endl;
        return -1;
    }
    std::string uuid;
    if (!m_driver.getClockSourceUUID(uuid)) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't retieve a clock source from the driver interface\n");
        uuid.clear();
    }
    std::vector<pwr::TopologyChange> fresh;
    const int decoded = decodeTopologyChanges(reply.data(), reply.size(), coresPerModule, fresh);
    if (decoded == 0) {
        orderTopologyChanges(fresh, uuid, syncs);
    }
    // Changes decoded before an error are kept as well; the caller learns of the error from the
    // return value.
    changes.insert(changes.end(), fresh.begin(), fresh.end());
    return decoded;
}

int LinuxCPUDiscoveryPlugin::discoverTopologyPostCollection(const std::deque<pwr::HXClockSync>& syncs) {
    return getPostCollectionTopology(cpuMetadata().reserved, syncs);
}

int LinuxCPUDiscoveryPlugin::getPostCollectionTopology(unsigned long coresPerModule,
                                                       const std::deque<pwr::HXClockSync>& syncs) {
    pwr::CPUMetadata& cpu = cpuMetadata();
    std::vector<pwr::TopologyChange>& changes = cpu.topologyChanges();
    // Marks where this call's changes begin, so changes from earlier collections are not added to
    // the tree a second time. If the request fails or the decoding stops early, the loop below is
    // not reached and no node is added.
    const size_t known = changes.size();
    if (getTopologyChanges_i(changes, coresPerModule, syncs) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING,
               "WARNING: couldn't retrieve list of topology changes -- CPU topology info may be incorrect!\n");
        return 1;
    }
    for (size_t i = known; i < changes.size(); ++i) {
        const pwr::TopologyChange& change = changes[i];
        if (change.type != pwr::TopologyChange::ONLINE) {
            continue;
        }
        // Zero means the node could not be added. Nodes added earlier in the loop remain in the
        // tree.
        if (cpu.getCPUTopology().addNode(change.logicalProcId, change.coreId, change.moduleId, change.pkgId) == 0) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "couldn't add topology node " << change << std::endl;
            return 1;
        }
    }
    return 0;
}
