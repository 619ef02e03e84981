/*
 * Turns requested input messages into collectors with a worker thread each. configureCollectors
 * matches messages to collectors, drops metrics that cannot be collected, settles the low-overhead
 * mode, configures each chosen collector once and prepares the threads. Actors, threads and the
 * set of collectors in use are built together and are released together by resetCollection_i,
 * which also starts every new configuration. Commands reach a collector through its
 * CollectorActor, not through the manager's own action.
 */
#include "managers/collector_manager.h"

#include <iomanip>

#include "managers/connected_standby.h"

#include "base/log.h"
#include "operations/input_msg.h"
#include "plugins/collector_plugin.h"
#include "plugins/plugin_capability.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_tag = "collectormanager";

// Plug-in id in the upper 32 bits, metric id in the lower: ids 2 and 3 give 0x200000003. The casts
// to uint32_t keep a negative metric id from spreading its sign into the plug-in half.
int64_t metricKey(const pwr::InputMsg& message) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(message.getPluginId())) << 32 |
                                static_cast<uint32_t>(message.getMetricId()));
}

}  // namespace

// An armed wait is ended first, while the threads and actors still exist; the reset then destroys
// them.
CollectorManager::~CollectorManager() {
    if (m_waitArmed) {
        endCollection_i();
    }
    resetCollection_i();
}

// Threads go before actors because each thread was built on a raw pointer to its actor. The last
// thread created is released first. The set only forgets its pointers and deletes no collector.
void CollectorManager::resetCollection_i() {
    while (!m_threads.empty()) {
        m_threads.pop_back();
    }
    m_actors.clear();
    m_collectorsInUse.clear();
}

// The first plug-in in map order that offers a capability for the type wins, so the order of ids
// decides between two that could both serve it.
CollectorPlugin* CollectorManager::getCollectorFor_i(const std::string& type, const pwr::SystemMetadata& system) const {
    for (const auto& entry : getPlugins()) {
        if (entry.second == nullptr) {
            return nullptr;
        }
        std::vector<pwr::PluginCapability*> capabilities;
        entry.second->getCapabilitiesFor(capabilities, type, system);
        if (!capabilities.empty()) {
            return static_cast<CollectorPlugin*>(entry.second);
        }
    }
    return nullptr;
}

// Appends to `out` without clearing it. The position in this list is the number that getUsage
// prints.
void CollectorManager::getAllCollectors(std::vector<CollectorPlugin*>& out) const {
    for (const auto& entry : getPlugins()) {
        if (entry.second == nullptr) {
            return;
        }
        out.push_back(static_cast<CollectorPlugin*>(entry.second));
    }
}

// Returns the number of threads ready to run. 0 covers both an aborted configuration and one in
// which no collector was used.
int CollectorManager::configureCollectors(const std::vector<pwr::InputMsg*>& messages,
                                          const pwr::SystemMetadata& system, std::vector<pwr::Metadata*>& metadataOut,
                                          const std::string& directory, const std::string& resultPath,
                                          bool lowOverheadMode, const std::vector<pwr::HXClockSource*>& clocks,
                                          const std::map<int, std::string>& idNames, unsigned intervalMs) {
    // In partial mode one message does not spoil its metric: a message without a collector is
    // skipped alone, and canCollectMessage is not asked at all. Otherwise a metric is collected
    // completely or not at all.
    const bool partial = pwr::check_env("PW_ALLOW_PARTIAL_METRIC_COLLECTION");
    resetCollection_i();
    m_lowOverheadMode = lowOverheadMode;
    m_continuousMode = system.continuousQuantumUs != 0;

    std::set<std::string> requestedFeatures;
    std::set<MetricKey> failedKeys;
    std::multimap<MetricKey, std::pair<CollectorPlugin*, pwr::InputMsg*>> accepted;
    for (pwr::InputMsg* message : messages) {
        // Noted before any message is skipped, so a feature whose messages are all dropped is
        // still named in the warning below.
        if (!message->getSwitchName().empty()) {
            requestedFeatures.insert(message->getSwitchName());
        }
        const MetricKey key = metricKey(*message);
        if (message->getOperations().empty() || failedKeys.count(key) != 0) {
            continue;
        }
        const std::string& type = message->getOperations().front()->getType();
        CollectorPlugin* collector = getCollectorFor_i(type, system);
        if (collector == nullptr) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: no collector found for collection type \"%s\"!\n", type.c_str());
            if (!partial) {
                failedKeys.insert(key);
            }
            continue;
        }
        if (!partial && !collector->canCollectMessage(message)) {
            PW_LOG_TO(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL,
                       "Warning: could not collect a message for feature \"%s\"; reports may be incomplete.\n",
                       message->getSwitchName().c_str());
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: Message name is %s, id is %lld\n", message->getName().c_str(),
                       static_cast<long long>(key));
            failedKeys.insert(key);
            continue;
        }
        accepted.emplace(key, std::make_pair(collector, message));
    }
    // Removes messages accepted before their metric failed. If the first of three messages with
    // one key is accepted and the second fails, the third is skipped by the check above and the
    // first is erased here.
    for (MetricKey key : failedKeys) {
        accepted.erase(key);
    }

    std::set<std::string> collectableFeatures;
    // Grouping by collector id lets each collector be configured once with all its messages. They
    // arrive sorted by metric key, and those with equal keys keep their input order.
    std::map<int32_t, std::vector<pwr::InputMsg*>> byCollector;
    for (const auto& entry : accepted) {
        collectableFeatures.insert(entry.second.second->getSwitchName());
        byCollector[entry.second.first->getId()].push_back(entry.second.second);
    }
    for (const std::string& feature : requestedFeatures) {
        if (collectableFeatures.count(feature) == 0) {
            PW_LOG_TO(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL, "Warning: feature name \"%s\" cannot be collected\n", feature.c_str());
        }
    }

    // Has to be settled before the first configure call, as every collector is given the same
    // m_lowOverheadMode.
    if (!negotiateLowOverhead_i(byCollector, system)) {
        return 0;
    }
    for (const auto& entry : byCollector) {
        auto* collector = static_cast<CollectorPlugin*>(getPlugins().at(entry.first));
        const int status = collector->configure(entry.second, system, metadataOut, directory, resultPath,
                                                m_lowOverheadMode, clocks, idNames, intervalMs);
        // 1 puts the collector to use, 0 leaves it out silently and -1 abandons the whole
        // configuration. Other values are logged and leave the collector out.
        if (status == 1) {
            if (m_collectorsInUse.insert(collector).second) {
                m_actors.push_back(std::make_unique<CollectorActor>(collector));
            }
        } else if (status == -1) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: Collector %s could NOT be configured!\n",
                       collector->getUUID().c_str());
            // Also drops the actors of collectors configured earlier in this loop, so no
            // half-built set remains behind the returned 0.
            resetCollection_i();
            return 0;
        } else if (status != 0) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: invalid value %d returned from collector\n", status);
        }
    }
    return prepareThreads_i();
}

// One collector without low-overhead support switches the mode off for all of them. If the second
// of three lacks it, the flag falls there and the third passes without being asked. With a polling
// interval set, falling back is not allowed and the answer is false.
bool CollectorManager::negotiateLowOverhead_i(const std::map<int32_t, std::vector<pwr::InputMsg*>>& byCollector,
                                              const pwr::SystemMetadata& system) {
    for (const auto& entry : byCollector) {
        const Plugin* collector = getPlugins().at(entry.first);
        if (!m_lowOverheadMode || static_cast<const CollectorPlugin*>(collector)->doesSupportLowOverhead()) {
            continue;
        }
        if (system.pollingIntervalUs != 0) {
            PW_LOG_TO(pwr::logTarget(PW_LOG_FATAL), PW_LOG_FATAL,
                      "--interval-us requires context-switch sampling, but collector plugin %s does not support it.\n",
                      collector->getUUID().c_str());
            return false;
        }
        PW_LOG_TAG(c_tag, PW_LOG_WARNING,
                   "WARNING: Low-overhead mode requested, but collector plugin %s does not support low-overhead; "
                   "defaulting to polling mode!\n",
                   collector->getUUID().c_str());
        m_lowOverheadMode = false;
    }
    return true;
}

// Makes one thread per actor and counts those that initialize. A failure costs only that
// collector; the others still run.
int CollectorManager::prepareThreads_i() {
    int count = 0;
    for (const auto& actor : m_actors) {
        auto thread = std::make_unique<pwr::HXThread>(actor.get());
        if (thread->init() != 0) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't initialize a collector thread!\n");
            // Keeps the set in step with the threads. The actor itself is left in m_actors, since
            // erasing it would disturb the running loop.
            m_collectorsInUse.erase(actor->getCollector());
            continue;
        }
        m_threads.push_back(std::move(thread));
        ++count;
    }
    return count;
}

void CollectorManager::getUsage(std::ostringstream& out, const pwr::HXConfigFileParser*,
                                const pwr::SystemMetadata& system, const std::string&, bool, nlohmann::json*) const {
    std::vector<CollectorPlugin*> collectors;
    getAllCollectors(collectors);
    // The printed number is the position in the list, not the plug-in id.
    for (size_t number = 0; number < collectors.size(); ++number) {
        std::vector<pwr::PluginCapability*> capabilities;
        collectors[number]->getCapabilitiesFor(capabilities, "", system);
        for (size_t i = 0; i < capabilities.size(); ++i) {
            if (i == 0) {
                out << std::setw(20) << std::right << "[" << number << "]:" << std::setw(20);
            } else {
                // Aligns further capabilities under the first. setw applies to the next output
                // only, so with a one-digit number the first line takes 20 for the padded bracket,
                // 1 for the digit, 2 for "]:" and 20 for the name, which makes 43.
                out << std::setw(43);
            }
            out << std::right << capabilities[i]->getName() << '\t' << capabilities[i]->getDescription() << '\n';
        }
    }
}

// Refuses every command: -1 as the result, and 1 to end the loop of a thread that runs the manager
// itself.
int CollectorManager::action(int, unsigned long, const void*, int& result) {
    result = -1;
    return 1;
}
