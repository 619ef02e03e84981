/*
 * Decides which metric capabilities a machine can collect, turns the chosen ones into messages and
 * metadata, and runs their closing messages afterwards. Capabilities come from the registered
 * plug-ins and from the configuration parser, whose declarations are attached to the generic
 * plug-in. One filter, getCapabilities_i, serves feature selection, active ids and usage text
 * alike. configureCollection clears the previous collection's state and fills m_finalizeMap, which
 * finalizeCollection later runs and empties, so the two belong in that order. Selections are
 * sorted before use, so results do not depend on the iteration order of the set.
 */
#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "generic_metric/generic_metric_plugin.h"
#include "hx_configfile_parser/config_cap.h"
#include "managers/metric_manager.h"
#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "plugins/metric_plugin.h"
#include "plugins/metric_plugin_capability.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "usage/usage_option.h"
#include "usage/usage_text.h"
#include "utils/hx_config_file_parser.h"

namespace {

using pwr::InputMsg;
using pwr::MetricPluginCapability;
using pwr::PluginCapability;
using KeyValues = MetricPlugin::KeyValues;
using Triggers = std::vector<std::string>;

const char* const c_logTag = "metric-manager";

// Collection types of the configuration queries: a maximum-detail collection
// reads the messages on their maximum-detail triggers, any other on their
// regular ones; set-up queries take either.
constexpr int c_collectionRegular = 0;
constexpr int c_collectionMaxDetail = 1;
constexpr int c_collectionAny = 2;

// Distinct counter ids that one telemetry unit can sample at a time.
constexpr std::size_t c_telemetrySlots = 28;

// Used to decide whether a declaration becomes a capability at all. INIT counts here, so a feature
// whose only real reads happen at set-up is still declared and judged later.
const Triggers c_declaredTriggers = {"INIT", "BEGIN", "END", "POLL", "NOTIFIER", "TRACEPOINT"};
// Used once a capability exists: what is read while collecting or at its end. INIT is absent
// because configureCollection fetches and executes those messages separately, before the plug-in
// is initialized.
const Triggers c_collectedTriggers = {"BEGIN", "END", "POLL", "NOTIFIER", "TRACEPOINT", "FINI"};

// A stream-form line: level digit, level word, ": " and the text.
void logLine(int level, const std::string& text) { PW_LOGS(level) << text << std::endl; }

// True when one message of the prefix for `triggers` does more than state constants.
bool anyNonConstantMessages_i(const Triggers& triggers, const std::string& capabilityName, const std::string& prefix,
                              const pwr::HXConfigFileParser* parser, const std::string& platformName) {
    std::vector<InputMsg*> messages;
    if (parser == nullptr || parser->getMessagesFor(messages, platformName, prefix, triggers, c_collectionAny) != 0) {
        PW_LOG(2, "WARNING: couldn't retrieve messages for cap %s\n", capabilityName.c_str());
        return false;
    }
    // Only the first operation of a message is looked at, and a message without operations counts
    // as constant. An empty message list therefore gives false.
    return std::any_of(messages.begin(), messages.end(), [](const InputMsg* message) {
        return message != nullptr && !message->getOperations().empty() &&
               message->getOperations().front()->getType() != "CONSTANT";
    });
}

// Executes `messages` in order into `pairs`; false when one of them failed.
bool executeAll(const std::vector<InputMsg*>& messages, KeyValues& pairs) {
    bool allDone = true;
    for (InputMsg* message : messages) {
        if (message == nullptr) {
            break;
        }
        // execute() stands on the left of && so that it still runs after an earlier failure;
        // swapped, the first failure would skip the remaining messages and their values would be
        // missing from the pairs. An empty list yields true.
        allDone = message->execute(pairs) == 0 && allDone;
    }
    return allDone;
}

// Compares each property that addConfigCapabilities_i sets on a new capability. Of the flags only
// the hidden bit is compared, so other flags do not prevent reuse. A property added there must be
// added here too, or a changed declaration would silently reuse an outdated capability.
bool sameDeclaration(const MetricPluginCapability& capability, const pwr::ConfigCap& declared, uint8_t metricId) {
    const uint64_t hidden = declared.m_isHidden ? PluginCapability::c_flagHidden : 0;
    return capability.getName() == declared.m_cmdlineName && capability.getDescription() == declared.m_helpText &&
           capability.getConfigurationPrefix() == declared.m_configPrefix && capability.getMetricId() == metricId &&
           capability.groupNames() == declared.m_groups &&
           (capability.getFlags() & PluginCapability::c_flagHidden) == hidden;
}

// The selected capabilities in a fixed order: name, prefix, plug-in id, metric id.
std::vector<const MetricPluginCapability*> ordered(const MetricManager::CapabilitySet& set) {
    std::vector<const MetricPluginCapability*> list(set.begin(), set.end());
    const auto key = [](const MetricPluginCapability* c) {
        const int pluginId = c->getPlugin() != nullptr ? c->getPlugin()->getId() : -1;
        // std::cref makes the tuple hold references to the strings, so comparisons during the sort
        // copy no text. A capability without a plug-in gets id -1 and sorts ahead of those with
        // non-negative ids when name and prefix are equal.
        return std::make_tuple(std::cref(c->getName()), std::cref(c->getConfigurationPrefix()), pluginId,
                               c->getMetricId());
    };
    std::sort(list.begin(), list.end(), [&](const auto* a, const auto* b) { return key(a) < key(b); });
    return list;
}

// The list must not be empty, since front() is read unconditionally; configureCollection checks
// that first. "ALL" has its special meaning only in first place, while other entries match a
// capability's name or one of its groups.
bool inDryRun(const MetricPluginCapability& capability, const std::vector<std::string>& switches) {
    if (switches.front() == "ALL") {
        return true;
    }
    return std::any_of(switches.begin(), switches.end(), [&](const std::string& name) {
        return capability.getName() == name || capability.groupNames().count(name) != 0;
    });
}

// Packs the three ids into one map key: plug-in 2, metric 3, message 5 gives 2 * 65536 + 3 * 256 +
// 5 = 131845. Keys stay distinct as long as the metric and message ids each fit in 8 bits.
int messageKey(const InputMsg& message) {
    return static_cast<int>(static_cast<uint32_t>(message.getPluginId()) << 16 |
                            static_cast<uint32_t>(message.getMetricId()) << 8 |
                            static_cast<uint32_t>(message.getMsgId()));
}

}  // namespace

// The generic plug-in is registered like the others, so loops over getPlugins() meet it too;
// getCapabilities_i recognizes it by pointer and treats it separately.
MetricManager::MetricManager() : m_generic(std::make_unique<GenericMetricPlugin>()) {
    registerPlugin(m_generic.get());
}

MetricManager::~MetricManager() = default;

void MetricManager::addConfigCapabilities_i(const pwr::HXConfigFileParser* parser,
                                            const std::string& platformName) const {
    // The list describes the latest query only, so it is emptied before the parser is checked.
    // With no parser or a failed query it stays empty, and no capability from an earlier
    // configuration is offered.
    m_currentConfigCapabilities.clear();
    std::vector<pwr::ConfigCap*> declared;
    if (parser == nullptr || parser->getCapabilitiesFor(declared, platformName) != 0) {
        PW_LOG(2, "WARNING: couldn't retrieve list of capabilities for platform %s\n", platformName.c_str());
        return;
    }
    unsigned number = 0;
    for (const pwr::ConfigCap* cap : declared) {
        if (cap == nullptr ||
            !anyNonConstantMessages_i(c_declaredTriggers, cap->m_cmdlineName, cap->m_configPrefix, parser,
                                      platformName)) {
            continue;
        }
        // Only declarations that pass the check above take a number, so the id is the position
        // among those kept, starting at 0 and wrapping to 0 at the 257th. sameDeclaration includes
        // this id: a declaration that moved from position 3 to 2 gets a new capability, and the
        // old one keeps its id.
        const auto metricId = static_cast<uint8_t>(number++ % 256);
        // An identical declaration reuses the capability made for it before.
        MetricPluginCapability* capability = nullptr;
        for (PluginCapability* existing : m_generic->getCapabilities()) {
            auto* metric = dynamic_cast<MetricPluginCapability*>(existing);
            if (metric != nullptr && m_configCapabilities.count(metric) != 0 &&
                sameDeclaration(*metric, *cap, metricId)) {
                capability = metric;
                break;
            }
        }
        if (capability == nullptr) {
            capability = new MetricPluginCapability(cap->m_cmdlineName, cap->m_helpText, cap->m_configPrefix, metricId);
            capability->groupNames().insert(cap->m_groups.begin(), cap->m_groups.end());
            if (cap->m_isHidden) {
                capability->setFlags(capability->getFlags() | PluginCapability::c_flagHidden);
            }
            // The generic plug-in keeps capabilities from earlier queries as well.
            // m_configCapabilities remembers which of them came from a configuration, so that they
            // can be told apart from the plug-in's own.
            m_generic->addCapability(capability);
            m_configCapabilities.insert(capability);
        }
        // Within one call ids differ until they wrap, so a capability can turn up a second time
        // only when an identical declaration follows at a distance of a multiple of 256. It is
        // still listed once.
        if (std::find(m_currentConfigCapabilities.begin(), m_currentConfigCapabilities.end(), capability) ==
            m_currentConfigCapabilities.end()) {
            m_currentConfigCapabilities.push_back(capability);
        }
    }
}

// Works in three steps: gather the capabilities that match the feature name, keep those suited to
// the platform and its requirements, then drop those with nothing to collect. The result counts
// the capabilities kept by this call, including ones already in the output set, so zero means that
// nothing matched or survived. An empty feature name matches all configuration capabilities.
std::size_t MetricManager::getCapabilities_i(CapabilitySet& out, const pwr::HXConfigFileParser* parser,
                                             const pwr::SystemMetadata& system, const std::string& platformName,
                                             const std::string& featureName) const {
    addConfigCapabilities_i(parser, platformName);

    std::vector<PluginCapability*> matching;
    for (const auto& entry : getPlugins()) {
        Plugin* plugin = entry.second;
        if (plugin == nullptr) {
            continue;
        }
        if (plugin != m_generic.get()) {
            plugin->getAllCapabilities(matching, featureName);
            continue;
        }
        // The generic plug-in: its own capabilities, then the current configuration ones in declaration order.
        std::vector<PluginCapability*> own;
        plugin->getAllCapabilities(own, featureName);
        for (PluginCapability* capability : own) {
            // Leaves out every configuration capability, current or old; the loop below adds back
            // just the current ones that match. An entry that is not a metric capability casts to
            // null, passes this test and is reported further down.
            if (m_configCapabilities.count(dynamic_cast<MetricPluginCapability*>(capability)) == 0) {
                matching.push_back(capability);
            }
        }
        for (MetricPluginCapability* capability : m_currentConfigCapabilities) {
            if (featureName.empty() || capability->getName() == featureName ||
                capability->groupNames().count(featureName) != 0) {
                matching.push_back(capability);
            }
        }
    }

    // Capabilities that the comparator ranks as equal share one place in this set, so the order of
    // the matching list decides which of them is kept.
    std::set<const MetricPluginCapability*, pwr::CapNameConfigPrefixCmp> candidates;
    for (PluginCapability* entry : matching) {
        const auto* capability = dynamic_cast<const MetricPluginCapability*>(entry);
        if (capability == nullptr) {
            PW_LOG(0, "FATAL: a metric plugin has a non metric plugin capability?!\n");
            break;
        }
        const std::string& prefix = capability->getConfigurationPrefix();
        // Without a parser nothing gets past this point, which is why the code below can use the
        // parser without checking it again.
        if (parser == nullptr || !parser->isPlatformPrefixSupported(platformName, prefix)) {
            continue;
        }
        std::vector<InputMsg*> requirements;
        KeyValues pairs;
        // A failed requirement read only causes a warning. The capability is still judged, on
        // whatever values were gathered.
        if (parser->getMessagesFor(requirements, platformName, prefix, {"REQUIREMENTS"}, c_collectionAny) == 0 &&
            !executeAll(requirements, pairs)) {
            PW_LOG_TAG(c_logTag, 2, "WARNING: Couldn't retrieve some REQUIREMENTS values for %s!\n",
                       capability->getName().c_str());
        }
        switch (capability->isCapabilitySuitableFor(system, pairs)) {
        case 1:  // no requirements: the first one stays
            candidates.insert(capability);
            break;
        case 2:  // requirements met: the latest one wins
            // insert() leaves an equal element in place, so the earlier capability has to be
            // erased first for the later one to take over.
            candidates.erase(capability);
            candidates.insert(capability);
            break;
        default:
            break;
        }
    }

    std::size_t selected = 0;
    for (const MetricPluginCapability* capability : candidates) {
        const std::string& name = capability->getName();
        const std::string& prefix = capability->getConfigurationPrefix();
        // Decides in order of cost: flagged capabilities have their own rule, a non-constant
        // collected message is enough by itself, and only then are INIT messages executed and the
        // plug-in asked. As getUsage comes through here too, merely listing features can execute
        // INIT messages.
        const bool keep = [&] {
            if ((capability->getFlags() & PluginCapability::c_flagNoConstantCheck) != 0) {
                // Kept without the constant check, unless this machine performs none of the reads it
                // declares in this mode (an older driver in a continuous collection): such a
                // collection would only fail once it runs.
                return parser->getUnperformedOperationKinds(prefix).empty() ||
                       anyNonConstantMessages_i(c_collectedTriggers, name, prefix, parser, platformName);
            }
            if (anyNonConstantMessages_i(c_collectedTriggers, name, prefix, parser, platformName)) {
                return true;
            }
            std::vector<InputMsg*> init;
            if (parser->getMessagesFor(init, platformName, prefix, {"INIT"}, c_collectionAny) != 0) {
                PW_LOG(2, "WARNING: couldn't retrieve messages for capName %s!\n", name.c_str());
                return false;
            }
            std::string platform;
            // Takes the first non-empty platform name among the INIT messages; it is handed to the
            // plug-in along with the feature name.
            for (const InputMsg* message : init) {
                if (message != nullptr && platform.empty()) {
                    platform = message->getPlatformName();
                }
            }
            KeyValues pairs;
            // Unlike a failed requirement, one failed INIT message drops the capability here.
            if (!executeAll(init, pairs)) {
                return false;
            }
            auto* plugin = dynamic_cast<MetricPlugin*>(capability->getPlugin());
            if (plugin == nullptr) {
                PW_LOG(2, "WARNING: Metric Manager failed to retrieve metricPlugin\n");
                return true;
            }
            // Answers 1 and 2 both drop the capability and differ only in the warning; other
            // values keep it.
            switch (plugin->getDynamicHelpDisplayType(pairs, system, FeatureMetadata{name, platform})) {
            case 1:
                PW_LOG(2, "WARNING: Capability %s should not be collected\n", name.c_str());
                return false;
            case 2:
                PW_LOG(2, "WARNING: Error calling getDynamicHelp for Capability %s\n", name.c_str());
                return false;
            default:
                return true;
            }
        }();
        if (keep) {
            out.insert(capability);
            ++selected;
        }
    }
    return selected;
}

// A name that selects nothing is reported and the rest are still processed. Because the result is
// a set, asking for a feature and also for a group that contains it selects the capability once.
MetricManager::CapabilitySet MetricManager::selectFeatures_i(const std::vector<std::string>& features,
                                                             const pwr::HXConfigFileParser* parser,
                                                             const pwr::SystemMetadata& system) const {
    CapabilitySet selected;
    for (const std::string& feature : features) {
        if (getCapabilities_i(selected, parser, system, system.platformName, feature) == 0) {
            PW_LOG(1, "ERROR: Unknown feature name \"%s\" specified \n", feature.c_str());
        }
    }
    return selected;
}

void MetricManager::setActiveFeaturesIds(const std::vector<std::string>& features,
                                         const pwr::HXConfigFileParser* parser, pwr::SystemMetadata& system) {
    // The set describes this collection only.
    system.activeMetricPluginIds.clear();
    for (const MetricPluginCapability* capability : ordered(selectFeatures_i(features, parser, system))) {
        const auto* plugin = dynamic_cast<const MetricPlugin*>(capability->getPlugin());
        if (plugin == nullptr) {
            PW_LOG(2, "WARNING: Metric Manager failed to retrieve metricPlugin for capability %s!\n",
                   capability->getName().c_str());
            continue;
        }
        // The plug-in id goes into bits 8 to 15 and the metric id below it: plug-in 2 with metric
        // 3 becomes 0x0203. Only the low 8 bits of the plug-in id are kept.
        system.activeMetricPluginIds.insert((static_cast<uint32_t>(plugin->getId()) & 0xFF) << 8 |
                                            capability->getMetricId());
    }
}

// Reserves counters for a whole feature or for none of it. Each unit has its own limit of 28, and
// ids already held by another feature or repeated within this one cost nothing. With 26 taken, two
// new ids fit; a third finds 26 + 2 = 28, the call returns false and the unit stays at 26.
bool MetricManager::reserveTelemetrySlots_i(const std::vector<InputMsg*>& messages) {
    // The feature's new counter ids are counted only when all of them fit.
    std::map<std::string, std::set<std::string>> added;
    for (const InputMsg* message : messages) {
        if (message == nullptr) {
            break;
        }
        for (const pwr::Operation* operation : message->getOperations()) {
            const auto* hardware = dynamic_cast<const HWOperation*>(operation);
            if (hardware == nullptr || hardware->getType() != "TELEM") {
                continue;
            }
            const std::string unit = hardware->getSetting("UNIT");
            if (!hardware->hasSetting("UNIT") || (unit != "PUNIT" && unit != "PMC")) {
                // An incomplete telemetry operation is skipped with a warning: it takes no slot
                // and does not cause the feature to be refused.
                PW_LOG(2, "WARNING: telem without a valid unit?!\n");
                continue;
            }
            if (!hardware->hasSetting("ID")) {
                PW_LOG(2, "WARNING: telem without a valid id?!\n");
                continue;
            }
            const std::string id = hardware->getSetting("ID");
            const std::set<std::string>& taken = m_telemetrySlots[unit];
            std::set<std::string>& fresh = added[unit];
            if (taken.count(id) != 0 || fresh.count(id) != 0) {
                continue;
            }
            if (taken.size() + fresh.size() >= c_telemetrySlots) {
                return false;
            }
            fresh.insert(id);
        }
    }
    // Reached only when everything fitted, so a refused feature leaves the shared counts untouched
    // for the features after it.
    for (const auto& unit : added) {
        m_telemetrySlots[unit.first].insert(unit.second.begin(), unit.second.end());
    }
    return true;
}

// Appends the messages and metadata of each feature that can be collected to the caller's vectors.
// Returns -1 when nothing is selected or the dry-run switches match nothing, 1 when a capability
// has no metric plug-in, otherwise 0. A feature that fails is logged and skipped, so 0 can also
// come with no messages at all. polling is only ever set to true here, so the caller has to
// initialize it.
int MetricManager::configureCollection(std::vector<InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                       bool& polling, std::map<int, std::string>& dryRun,
                                       const std::vector<std::string>& dryRunSwitches,
                                       const std::vector<std::string>& features, const pwr::SystemMetadata& system,
                                       const pwr::HXConfigFileParser* parser) {
    // A new collection: nothing of the previous one's configuration carries over.
    m_finalizeMap.clear();
    m_pluginMessages.clear();
    m_telemetrySlots.clear();
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->selectedFeatures.clear();
    }

    pwr::DataHandleProvider::initTopology(system);
    const std::vector<const MetricPluginCapability*> selected =
        ordered(selectFeatures_i(features, parser, system));
    if (selected.empty()) {
        PW_LOG(2, "WARNING: No collection to configure?!\n");
        return -1;
    }
    std::set<const MetricPluginCapability*> dryRunSet;
    // The dry-run switches do not narrow the collection: the selected features are all configured,
    // and those in this set have their messages recorded in dryRun as well.
    if (!dryRunSwitches.empty()) {
        for (const MetricPluginCapability* capability : selected) {
            if (inDryRun(*capability, dryRunSwitches)) {
                dryRunSet.insert(capability);
            }
        }
        if (dryRunSet.empty()) {
            PW_LOG(2, "WARNING: Told to do a dry run, but no valid dry-run metric switches specified?!\n");
            return -1;
        }
    }
    // The names are published before the loop initializes the plug-ins, so the set also contains
    // features that the loop goes on to skip.
    if (g_pluginEnvironment != nullptr) {
        for (const MetricPluginCapability* capability : selected) {
            g_pluginEnvironment->selectedFeatures.insert(capability->getName());
        }
    }

    const bool maxDetail = system.maxDetail != 0;
    const std::string& platformName = system.platformName;
    for (const MetricPluginCapability* capability : selected) {
        auto* plugin = dynamic_cast<MetricPlugin*>(capability->getPlugin());
        if (plugin == nullptr) {
            PW_LOG(2, "WARNING: Metric Manager failed to retrieve metricPlugin\n");
            return 1;
        }
        const std::string& name = capability->getName();
        const std::string& prefix = capability->getConfigurationPrefix();
        const std::string featureTag = platformName + "_" + prefix;

        std::vector<InputMsg*> init;
        if (parser == nullptr || parser->getMessagesFor(init, platformName, prefix, {"INIT"}, c_collectionAny) != 0) {
            PW_LOG(2, "WARNING: ERROR retrieving INIT messages for %s\n", featureTag.c_str());
            continue;
        }
        KeyValues initValues;
        std::string featurePlatform;
        bool platformsAgree = true;
        for (InputMsg* message : init) {
            if (message == nullptr) {
                break;
            }
            message->setSwitchName(name);
            const std::string& platform = message->getPlatformName();
            if (featurePlatform.empty()) {
                featurePlatform = platform;
            } else if (platform != featurePlatform && platform != "ALL" && featurePlatform != "ALL") {
                logLine(2, "ERROR differing platform names accross messages for same feature!");
                logLine(1, "Cannot collect feature: " + name);
                platformsAgree = false;
                break;
            }
            message->execute(initValues);
        }
        if (!platformsAgree) {
            continue;
        }

        std::vector<InputMsg*> featureMessages;
        std::vector<pwr::Metadata*> pluginMetadata;
        const int initialized = plugin->initializeCollection(featureMessages, pluginMetadata, initValues, system,
                                                             FeatureMetadata{name, featurePlatform});
        // The plug-in's messages are recorded before its result is looked at, so they are kept
        // even if the feature is skipped. They stay in m_pluginMessages until the next
        // configureCollection call clears it.
        for (InputMsg* message : featureMessages) {
            m_pluginMessages.emplace_back(message);
        }
        // Holding the records in unique_ptrs means that each skip between here and the hand-over
        // below frees them.
        std::vector<std::unique_ptr<pwr::Metadata>> ownedMetadata(pluginMetadata.begin(), pluginMetadata.end());
        // Both 0 and 2 mean that the feature goes on. They differ further down, where 0 with no
        // messages is reported as not collectable and 2 with no messages passes.
        if (initialized != 0 && initialized != 2) {
            // A capability left out of the feature list is reported at level 2 instead of 1, the
            // level used for warnings elsewhere in this code.
            const int level = (capability->getFlags() & PluginCapability::c_flagNotListed) != 0 ? 2 : 1;
            logLine(level, "Cannot collect feature: " + name);
            continue;
        }
        for (InputMsg* message : featureMessages) {
            // A prefix that the plug-in chose itself is left alone.
            if (message != nullptr && message->getPlatformPrefix().empty()) {
                message->setPlatformPrefix(featureTag);
            }
        }

        std::vector<InputMsg*> collected;
        if (parser->getMessagesFor(collected, platformName, prefix, c_collectedTriggers,
                                   maxDetail ? c_collectionMaxDetail : c_collectionRegular) != 0) {
            PW_LOG(2, "ERROR retrieving non-INIT messages for %s\n", featureTag.c_str());
            continue;
        }
        for (InputMsg* message : collected) {
            // Messages from the parser get the ids of the plug-in and metric that own them. This
            // has to precede the loop below, where messageKey() reads those ids.
            message->setPluginId(plugin->getId());
            message->setMetricId(capability->getMetricId());
        }
        featureMessages.insert(featureMessages.end(), collected.begin(), collected.end());

        // Checked before metadata is handed over, so a feature refused for lack of counters adds
        // neither metadata nor messages to the caller's vectors. The plug-in's own messages are
        // counted together with the configured ones.
        if (!reserveTelemetrySlots_i(featureMessages)) {
            PW_LOG(0, "Warning: Exceeded hardware telemetry counter limitation. Will not collect metric \"%s\"\n",
                   name.c_str());
            continue;
        }
        for (std::unique_ptr<pwr::Metadata>& record : ownedMetadata) {
            // Ownership passes to the caller's vector here. The plug-in's records for a feature
            // thus come before the records of its messages.
            metadata.push_back(record.release());
        }
        for (InputMsg* message : featureMessages) {
            if (message != nullptr) {
                message->setSwitchName(name);
            }
        }
        if (initialized == 0 && featureMessages.empty()) {
            logLine(1, "WARNING: feature " + name + " CANNOT be collected " + (maxDetail ? "with" : "without") +
                           " \"-m, --max-detail\" switch!");
            continue;
        }

        for (InputMsg* message : featureMessages) {
            if (message == nullptr) {
                break;
            }
            // The unique_ptr frees the record when the message turns out to be a FINI message;
            // otherwise release() passes it on below.
            std::unique_ptr<pwr::MsgMetadata> record(message->getMetadata());
            if (!record) {
                PW_LOG(2, "WARNING: Could NOT retrieve metadata from message %s!\n", message->getName().c_str());
                continue;
            }
            const InputMsg::Trigger& trigger = message->getActiveTrigger();
            record->triggerNames() = trigger.triggerNames;
            record->tracepointNames() = trigger.tracepointNames;
            // A FINI message is held back for finalizeCollection, even if it has other triggers
            // too. It appears in neither the message list nor the metadata, and cannot turn
            // polling on.
            if (trigger.triggerNames.count("FINI") != 0) {
                m_finalizeMap[capability].push_back(message);
                continue;
            }
            record->setSwitchName(name);
            record->groupNames().insert(capability->groupNames().begin(), capability->groupNames().end());
            if (trigger.triggerNames.count("POLL") != 0) {
                polling = true;
            }
            metadata.push_back(record.release());
            if (dryRunSet.count(capability) != 0) {
                dryRun[messageKey(*message)] = name;
            }
            messages.push_back(message);
        }
    }
    return 0;
}

// Runs the FINI messages that configureCollection set aside, then lets each plug-in finish with
// the values read. Failed messages and failed plug-ins only produce warnings; the result is 1 only
// when a capability has no metric plug-in.
int MetricManager::finalizeCollection(const std::vector<std::string>&, const pwr::SystemMetadata& system,
                                      const pwr::HXConfigFileParser*) {
    for (const auto& entry : m_finalizeMap) {
        auto* plugin = dynamic_cast<MetricPlugin*>(entry.first->getPlugin());
        if (plugin == nullptr) {
            PW_LOG(2, "WARNING: Metric Manager failed to retrieve metricPlugin\n");
            return 1;
        }
        // Values start empty for each capability, so a plug-in sees only what its own FINI
        // messages produced.
        KeyValues values;
        for (InputMsg* message : entry.second) {
            if (message->execute(values) != 0) {
                PW_LOG(2, "WARNING: couldn't finalize message %s\n", message->getName().c_str());
            }
        }
        if (plugin->finalizeCollection(entry.first->getName(), values, system) != 0) {
            PW_LOG(2, "WARNING: couldn't finalize collection for cap %s\n", entry.first->getName().c_str());
        }
    }
    // Each FINI message is executed once per collection.
    m_finalizeMap.clear();
    return 0;
}

// Each key is a feature name and its value is passed to the plug-ins that have a capability
// matching it. Keys are visited in sorted order, so a plug-in matching both "a" and "b" is given
// the value of "a" first and that of "b" second.
void MetricManager::setCommandlineParams(const std::map<std::string, std::string>& parameters) const {
    for (const auto& parameter : parameters) {
        for (const auto& entry : getPlugins()) {
            Plugin* plugin = entry.second;
            if (plugin == nullptr) {
                break;
            }
            std::vector<PluginCapability*> capabilities;
            plugin->getAllCapabilities(capabilities, parameter.first);
            if (!capabilities.empty()) {
                plugin->setCommandlineParams(parameter.second);
                // Called after the value is stored, once for each matching parameter.
                plugin->notifyCommandlineParamsSet_i();
            }
        }
    }
}

void MetricManager::getUsage(std::ostringstream& out, const pwr::HXConfigFileParser* parser,
                             const pwr::SystemMetadata& system, const std::string& platformName, bool showHidden,
                             nlohmann::json* json) const {
    CapabilitySet all;
    // The empty feature name asks for all capabilities. They pass the same filters as a
    // collection, so the help lists what this machine can collect.
    getCapabilities_i(all, parser, system, platformName, "");
    std::vector<std::pair<std::string, std::string>> featureList;
    std::map<std::string, std::vector<std::string>> groups;
    for (const MetricPluginCapability* capability : ordered(all)) {
        const uint64_t flags = capability->getFlags();
        // Not-listed capabilities stay out even when hidden ones are asked for; showHidden affects
        // the hidden flag only. Groups are built from the same survivors, so a group whose members
        // are all filtered out does not appear.
        if ((flags & PluginCapability::c_flagNotListed) != 0 ||
            (!showHidden && (flags & PluginCapability::c_flagHidden) != 0)) {
            continue;
        }
        featureList.emplace_back(capability->getName(), capability->getDescription());
        for (const std::string& group : capability->groupNames()) {
            groups[group].push_back(capability->getName());
        }
    }

    out << '\n';
    if (!groups.empty()) {
        out << "\tFeature Group:\n";
        for (const auto& group : groups) {
            std::string members;
            for (const std::string& member : group.second) {
                members += (members.empty() ? "" : ", ") + member;
            }
            const pwr::usage::Option option(group.first, members, 2, false);
            out << option << '\n';
            if (json != nullptr) {
                // The non-const operator[] of nlohmann::json creates missing keys, so the nested
                // path need not exist beforehand. The document passed in has to be null or an
                // object, since indexing another type by key throws.
                option.formatJson((*json)["Collection Options"]["--feature"]["options"]["feature groups"]);
            }
        }
    }

    std::sort(featureList.begin(), featureList.end());
    // std::unique removes only adjacent duplicates, which is why the list is sorted first.
    // Capabilities that share name and description but differ in prefix are printed once.
    featureList.erase(std::unique(featureList.begin(), featureList.end()), featureList.end());
    const std::string chipsets = system.getFormattedPCHDeviceNamesStr(platformName);
    // Splits the names at commas. For "A,B" the first comma is at 1, giving "A" and a new start of
    // 2; no further comma is found, so the end becomes the size 3, giving "B", and start 4 ends
    // the loop. An empty string is skipped entirely, without an update call.
    for (std::size_t start = 0; !chipsets.empty() && start <= chipsets.size();) {
        const std::size_t comma = std::min(chipsets.find(',', start), chipsets.size());
        pwr::usage::UsageText::updatePchDeviceInfo(chipsets.substr(start, comma - start));
        start = comma + 1;
    }
    pwr::usage::UsageText::updateTcssIpInfo(system.getFormattedCPUCodeName());

    out << '\n' << "\tIndividual Features: \n";
    for (const auto& feature : featureList) {
        const pwr::usage::Option option(feature.first, feature.second, 2, true);
        out << option << '\n';
        if (json != nullptr) {
            nlohmann::json& individual = (*json)["Collection Options"]["--feature"]["options"]["individual features"];
            option.formatJson(individual);
            pwr::usage::UsageText::appendArgsJson(individual, option);
        }
    }
}
