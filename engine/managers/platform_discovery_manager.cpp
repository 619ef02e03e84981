/*
 * Drives the registered discovery plug-ins through identification, advanced details and topology,
 * and lists capabilities for the usage text. The discovery steps share one walk: capabilities are
 * gathered in a set and the owner of each is called until one reports a failure. Data passes
 * between steps through SystemMetadata: plug-ins publish entries with specifier values, naming
 * turns them into platformName, and the advanced step uses that text to find the INIT messages
 * whose results it hands over. Identification therefore has to run before the advanced step.
 */
#include "managers/platform_discovery_manager.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "operations/input_msg.h"
#include "plugins/platform_discovery_plugin.h"
#include "plugins/platform_discovery_plugin_capability.h"
#include "system/system_metadata.h"
#include "usage/usage_option.h"
#include "utils/hx_config_file_parser.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_logTag = "Platform Discovery Manager";
constexpr const char* c_genericName = "GenericPlatformMetadata";
constexpr int c_anyCollectionType = 2;
constexpr pwr::usage::TabLevel c_usageTabLevel = 2;

// The first of an entry's two flags says a platform name must match it, the
// second that one did.
bool isRequired(const pwr::PlatformMetadata& entry) { return entry.flag1 != 0; }
bool isMatched(const pwr::PlatformMetadata& entry) { return entry.flag2 != 0; }
void setMatched(pwr::PlatformMetadata& entry, bool matched) { entry.flag2 = matched ? 1 : 0; }

// Null when the capability belongs to a plug-in of another type; forEachOwner passes over such a
// capability.
PlatformDiscoveryPlugin* ownerOf(const pwr::PlatformDiscoveryPluginCapability* capability) {
    return dynamic_cast<PlatformDiscoveryPlugin*>(capability->getPlugin());
}

// Runs `step` on the owner of every capability in order; 1 at the first failure.
template <class Step>
int forEachOwner(const PlatformDiscoveryManager::CapabilitySet& capabilities, Step step) {
    // The walk goes by capability, not by plug-in, so a plug-in with two capabilities in the set
    // is called twice. Any non-zero answer, such as -2 or 3, ends the walk and becomes 1; plug-ins
    // already called keep what they did.
    for (pwr::PlatformDiscoveryPluginCapability* capability : capabilities) {
        PlatformDiscoveryPlugin* plugin = ownerOf(capability);
        if (plugin != nullptr && step(*plugin, *capability) != 0) {
            return 1;
        }
    }
    return 0;
}

// The (key, value) results of the INIT messages of `tag` for every item of
// the platform text, item by item: a message that several items share is
// performed for each of them.
std::vector<std::pair<std::string, std::string>> readInitValues(pwr::HXConfigFileParser* parser,
                                                                const std::string& platformName,
                                                                const std::string& tag) {
    // Messages pile up over all items before the first one is performed. With
    // "FMS=KESTRA,PCH=KESTRA-P", where both items lead to the messages BUS and HFM, the list is
    // BUS, HFM, BUS, HFM, and the values come out in that order.
    std::vector<pwr::InputMsg*> messages;
    for (const std::string& item : pwr::getSpecifierListFromPlatformString(platformName)) {
        parser->getMessagesFor(messages, item, tag, {"INIT"}, c_anyCollectionType);
    }
    std::vector<std::pair<std::string, std::string>> values;
    for (pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            break;
        }
        // A failed read costs only its own value: it is logged and the loop goes on, so the
        // plug-in may get fewer pairs than there are messages.
        if (message->execute(values) != 0) {
            PW_LOGS(PW_LOG_WARNING) << "ERROR retrieving init values from message " << message->getName()
                                    << " for advanced arch detail retrieval!" << std::endl;
        }
    }
    return values;
}

}  // namespace

PlatformDiscoveryManager::CapabilitySet PlatformDiscoveryManager::getPlatformDiscoveryPluginCapabilities_i() const {
    std::vector<pwr::PluginCapability*> all;
    for (const auto& entry : getPlugins()) {
        if (dynamic_cast<PlatformDiscoveryPlugin*>(entry.second) != nullptr) {
            entry.second->getAllCapabilities(all, std::string());
        }
    }
    CapabilitySet capabilities;
    for (pwr::PluginCapability* capability : all) {
        // A discovery plug-in may offer capabilities of other types as well; the cast keeps those
        // out, and the set drops repeated pointers.
        if (auto* discovery = dynamic_cast<pwr::PlatformDiscoveryPluginCapability*>(capability)) {
            capabilities.insert(discovery);
        }
    }
    return capabilities;
}

void PlatformDiscoveryManager::createGenericPlatformMetadata_i(pwr::SystemMetadata& system) {
    // The one name serves as specifier key, display name and sole value.
    system.setPlatformMetadata(pwr::PLATFORM_GENERIC,
                               std::make_unique<pwr::PlatformMetadata>(c_genericName, c_genericName, c_genericName));
}

int PlatformDiscoveryManager::discoverPlatformDetails(pwr::HXConfigFileParser* parser, pwr::SystemMetadata& system,
                                                      const pwr::EmulationSpecifiers& emulation) {
    createGenericPlatformMetadata_i(system);
    // Plug-ins publish their entries here. Naming needs all of them, so a failure returns before
    // any name is added to platformName.
    const int failed = forEachOwner(getPlatformDiscoveryPluginCapabilities_i(),
                                    [&](PlatformDiscoveryPlugin& plugin, pwr::PlatformDiscoveryPluginCapability&) {
                                        return plugin.discoverPlatformDetails(system, emulation);
                                    });
    if (failed != 0) {
        return 1;
    }
    return namePlatformEntries_i(parser, system);
}

int PlatformDiscoveryManager::namePlatformEntries_i(pwr::HXConfigFileParser* parser, pwr::SystemMetadata& system) {
    // Appends one "key=name" item per supported value, in the order of the map and then of the
    // values. Chipset values 0xa1, 0xc3, 0xb2 with only the last two known give
    // "PCH=KESTRA-Q,PCH=KESTRA-P" and leave {0xc3, 0xb2} in the entry. Existing text in
    // platformName is kept and extended, so a fresh name needs an empty string at the start.
    for (const auto& [type, entry] : system.getPlatformMetadataMap()) {
        if (type == pwr::PLATFORM_GENERIC || entry == nullptr) {
            continue;
        }
        // Entries outlive a run in the system metadata; without this reset a match from an earlier
        // run would satisfy the check for required entries below.
        setMatched(*entry, false);
        const std::vector<std::string> values = entry->values();
        std::vector<std::string> supported;
        for (const std::string& value : values) {
            std::string name;
            // A failed look-up ends naming at once, while a successful one with an empty name only
            // means the value is unsupported. The parser is needed only once there is a value to
            // look up, so a null one does no harm when just the generic entry exists.
            if (parser == nullptr || parser->getPlatformName(name, {entry->getSpecifierKey(), value}) != 0) {
                return 1;
            }
            if (name.empty()) {
                PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Unsupported %s specifier detected: %s\n",
                           entry->getDisplayName().c_str(), value.c_str());
                continue;
            }
            if (!system.platformName.empty()) {
                system.platformName += ",";
            }
            system.platformName += entry->getSpecifierKey() + "=" + name;
            // One supported value is enough for the whole entry to count as matched.
            setMatched(*entry, true);
            supported.push_back(value);
        }
        // Replaced only after the loop, so later steps see just the values that have a name; the
        // list may end up empty.
        entry->values() = std::move(supported);
    }
    // A second pass, so that every entry has been named and every unsupported value reported
    // before a missing required component ends the run. On that failure platformName keeps the
    // items of the entries that did match.
    for (const auto& entry : system.getPlatformMetadataMap()) {
        if (entry.second != nullptr && isRequired(*entry.second) && !isMatched(*entry.second)) {
            PW_LOG(PW_LOG_FATAL,
                   "FATAL: Collections are not possible because a required platform component is not supported.\n");
            return 1;
        }
    }
    return 0;
}

int PlatformDiscoveryManager::discoverAdvancedPlatformDetails(pwr::HXConfigFileParser* parser,
                                                              pwr::SystemMetadata& system) {
    return forEachOwner(getPlatformDiscoveryPluginCapabilities_i(),
                        [&](PlatformDiscoveryPlugin& plugin, pwr::PlatformDiscoveryPluginCapability& capability) {
                            const std::string& tag = capability.getConfigurationTag();
                            // Returning 0 here means "nothing to do for this plug-in" and lets the
                            // walk go on to the next one.
                            if (parser == nullptr || !parser->isPlatformPrefixSupported(system.platformName, tag)) {
                                return 0;
                            }
                            return plugin.discoverAdvancedPlatformDetails(
                                system, readInitValues(parser, system.platformName, tag));
                        });
}

int PlatformDiscoveryManager::discoverTopology(pwr::SystemMetadata& system) {
    return forEachOwner(getPlatformDiscoveryPluginCapabilities_i(),
                        [&](PlatformDiscoveryPlugin& plugin, pwr::PlatformDiscoveryPluginCapability&) {
                            return plugin.discoverTopology(system);
                        });
}

int PlatformDiscoveryManager::discoverTopologyPostCollection(const std::deque<pwr::HXClockSync>& syncs) {
    return forEachOwner(getPlatformDiscoveryPluginCapabilities_i(),
                        [&](PlatformDiscoveryPlugin& plugin, pwr::PlatformDiscoveryPluginCapability&) {
                            return plugin.discoverTopologyPostCollection(syncs);
                        });
}

void PlatformDiscoveryManager::getUsage(std::ostringstream& out, const pwr::HXConfigFileParser*,
                                        const pwr::SystemMetadata& system, const std::string&, bool showHidden,
                                        nlohmann::json*) const {
    std::vector<pwr::PluginCapability*> capabilities;
    for (const auto& entry : getPlugins()) {
        if (entry.second == nullptr) {
            break;
        }
        // Capabilities are not narrowed to the discovery type here, unlike in the discovery steps;
        // each plug-in picks those that suit the system.
        entry.second->getCapabilitiesFor(capabilities, std::string(), system);
    }
    for (const pwr::PluginCapability* capability : capabilities) {
        if (!showHidden && (capability->getFlags() & pwr::PluginCapability::c_flagHidden) != 0) {
            continue;
        }
        out << pwr::usage::Option(capability->getName(), capability->getDescription(), c_usageTabLevel, false)
            << std::endl;
    }
}
