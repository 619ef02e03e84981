// Names that tell the machine's topology entities apart in the trace files as
// the record files do: an entity whose name another one shares (Core_0 of
// each package on a multi-package machine) is named with its ancestors up to
// the first one of a unique name, packages numbered densely from 0
// ("Package_1/Core_0"); every other entity keeps its own name, so the names
// of a single-package machine do not change.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "entity/entity_handle.h"

namespace pwr {
class SystemMetadata;
}

namespace halvorix {

// The package, module, core, thread and tile entities of the machine's topology.
std::vector<const pwr::EntityHandle*> topologyEntities(const pwr::SystemMetadata& system);
// The topology's package ids.
std::vector<int> topologyPackageIds(const pwr::SystemMetadata& system);

class TopologyEntityNames {
public:
    // Rebuilds the names for the topology of `system`.
    void reset(const pwr::SystemMetadata& system);
    // The entity's unambiguous name; the entity's own name for an entity outside the topology.
    const std::string& nameOf(const pwr::EntityHandle& entity) const;

private:
    // The topology entities whose name is not their own.
    std::unordered_map<const pwr::EntityHandle*, std::string> m_renamed;
};

}  // namespace halvorix
