/*
 * Collects the entities of the CPU topology and finds the ones that need a longer name than their
 * own. The entity list goes to a resolver and the package ids to a renamer. A name passes through
 * the resolver first and the renamer second, and is stored if it comes out different. A lookup
 * without a stored entry falls back to the entity's own name, so it also works before the first
 * reset and without CPU metadata.
 */
#include "entity/topology_entity_names.h"

#include <list>

#include "collector_interface/device_name_resolver.h"
#include "collector_interface/package_device_renamer.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"

namespace halvorix {

namespace {

// The cast gives null for a null entry as well as for one of another type, so callers need a
// single test.
const pwr::CPUMetadata* cpuEntry(const pwr::SystemMetadata& system) {
    return dynamic_cast<const pwr::CPUMetadata*>(system.getPlatformMetadata(pwr::PLATFORM_CPU));
}

}  // namespace

std::vector<const pwr::EntityHandle*> topologyEntities(const pwr::SystemMetadata& system) {
    std::vector<const pwr::EntityHandle*> entities;
    const pwr::CPUMetadata* cpu = cpuEntry(system);
    if (cpu == nullptr) return entities;
    std::list<pwr::TNode*> nodes;
    // Counts through the enumerators from package to tile, so a node type placed between them is
    // picked up too.
    for (int type = pwr::TOP_PACKAGE; type <= pwr::TOP_TILE; ++type) {
        cpu->getCPUTopology().getAllNodesOfType(nodes, static_cast<pwr::top_node_type>(type));
    }
    for (const pwr::TNode* node : nodes) {
        // Nodes without an entity are skipped, so the result holds no null pointers.
        if (const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(node)) entities.push_back(entity);
    }
    return entities;
}

std::vector<int> topologyPackageIds(const pwr::SystemMetadata& system) {
    std::vector<int> ids;
    const pwr::CPUMetadata* cpu = cpuEntry(system);
    if (cpu == nullptr) return ids;
    std::list<pwr::TNode*> packages;
    cpu->getCPUTopology().getAllPackages(packages);
    for (const pwr::TNode* node : packages) ids.push_back(node->getID());
    return ids;
}

void TopologyEntityNames::reset(const pwr::SystemMetadata& system) {
    m_renamed.clear();
    const std::vector<const pwr::EntityHandle*> entities = topologyEntities(system);
    DeviceNameResolver<pwr::EntityHandle> resolver;
    resolver.Reset(entities);
    PackageDeviceRenamer renamer;
    renamer.Reset(topologyPackageIds(system));
    for (const pwr::EntityHandle* entity : entities) {
        std::string name = renamer.Apply(resolver.Resolve(entity));
        if (name != entity->getName()) m_renamed.emplace(entity, std::move(name));
    }
}

// A reference to a stored name is good until the next reset, which clears the map.
const std::string& TopologyEntityNames::nameOf(const pwr::EntityHandle& entity) const {
    const auto found = m_renamed.find(&entity);
    return found != m_renamed.end() ? found->second : entity.getName();
}

}  // namespace halvorix
