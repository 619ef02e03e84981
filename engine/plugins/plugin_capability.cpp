/*
 * Decides whether a capability fits a machine: the continuous-mode check comes first, then the
 * requirements in the order they were added, up to the first that fails.
 */
#include "plugins/plugin_capability.h"

#include "system/system_metadata.h"
#include "utils/plugin_requirements.h"

namespace pwr {

PluginCapability::PluginCapability(const std::string& name, const std::string& description, bool continuous)
    : m_name(name), m_description(description), m_flags(continuous ? c_flagContinuous : 0) {}

int PluginCapability::isCapabilitySuitableFor(const SystemMetadata& system,
                                              const std::vector<std::pair<std::string, std::string>>& values) const {
    // A nonzero quantum demands the continuous flag; with a quantum of 0 the flag does not matter.
    if (system.continuousQuantumUs != 0 && (m_flags & c_flagContinuous) == 0) {
        return 0;
    }
    if (m_requirements.empty()) {
        return 1;
    }
    for (const auto& requirement : m_requirements) {
        if (!requirement->holds(system, values)) {
            return 0;
        }
    }
    return 2;
}

}  // namespace pwr
