/*
 * Holds the capabilities a plug-in offers and answers queries over them by name and machine.
 * Adding one links it back to the plug-in; the queries walk the list in insertion order and append
 * matches to the caller's vector without clearing it. The virtual hooks here are neutral defaults
 * for derived plug-ins.
 */
#include "plugins/plugin.h"

#include "plugins/plugin_capability.h"

namespace {

// An empty name matches every capability; otherwise the capability's own name or one of its groups
// must equal it.
bool nameMatches(const pwr::PluginCapability& capability, const std::string& name) {
    return name.empty() || capability.getName() == name || capability.groupNames().count(name) != 0;
}

}  // namespace

Plugin::Plugin(const std::string& uuid) : m_uuid(uuid) {}

Plugin::~Plugin() {
    for (pwr::PluginCapability* capability : m_capabilities) {
        if (capability == nullptr) {
            break;
        }
        delete capability;
    }
}

void Plugin::getVersion(std::vector<std::pair<std::string, std::string>>&) {}

void Plugin::handleBroadcastOption(const std::string&) {}

uint8_t Plugin::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 1;
}

uint8_t Plugin::pmtDevReset(uint32_t, uint64_t, const pwr::SystemMetadata&) {
    return 1;
}

// The plug-in takes ownership, so a capability must be added once and to one plug-in, or it would
// be deleted twice. A null is stored as well and ends the range the destructor deletes.
void Plugin::addCapability(pwr::PluginCapability* capability) {
    m_capabilities.push_back(capability);
    if (capability != nullptr) {
        capability->setPlugin(this);
    }
}

void Plugin::notifyCommandlineParamsSet_i() {}

void Plugin::getAllCapabilities(std::vector<pwr::PluginCapability*>& out, const std::string& name) const {
    for (pwr::PluginCapability* capability : m_capabilities) {
        if (capability != nullptr && nameMatches(*capability, name)) {
            out.push_back(capability);
        }
    }
}

void Plugin::getCapabilitiesFor(std::vector<pwr::PluginCapability*>& out, const std::string& name,
                                const pwr::SystemMetadata& system) const {
    getCapabilitiesFor(out, name, system, {});
}

void Plugin::getCapabilitiesFor(std::vector<pwr::PluginCapability*>& out, const std::string& name,
                                const pwr::SystemMetadata& system,
                                const std::vector<std::pair<std::string, std::string>>& values) const {
    for (pwr::PluginCapability* capability : m_capabilities) {
        // The name is tested first, so requirements are not evaluated for other names; answers 1
        // and 2 both count as suitable.
        if (capability != nullptr && nameMatches(*capability, name) &&
            capability->isCapabilitySuitableFor(system, values) != 0) {
            out.push_back(capability);
        }
    }
}
