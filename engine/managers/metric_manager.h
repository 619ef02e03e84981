// The engine's manager of the metric plug-ins: turns requested features into
// the capabilities that serve them on this machine and configures their
// messages from the configuration files; routes the raw records of a result
// (two passes, reset bookkeeping, optional ".org" dump) or of one continuous
// period to the metric plug-in that owns each record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/pw_set.h"
#include "managers/manager.h"

class GenericMetricPlugin;
class MetricPlugin;
class SystemMetric;
class VOIDMetric;
class WriterManager;
namespace pwr {
class HXBuffer;
class InputMsg;
class Metadata;
class MetricPluginCapability;
class RecordCensus;
class SystemMetadata;
}  // namespace pwr

class MetricManager : public Manager {
public:
    using DispatchTable = std::map<int, MetricPlugin*>;
    using CapabilitySet = pwr::PWSet<const pwr::MetricPluginCapability*>;

    // Creates the built-in generic metric plug-in and registers it (id 1).
    MetricManager();
    ~MetricManager() override;

    // Makes the system metadata's active set the metric ids ((plug-in id &
    // 0xFF) << 8 | metric id) of the requested features. A feature that selects
    // nothing is reported as unknown, as configureCollection reports it again.
    void setActiveFeaturesIds(const std::vector<std::string>& features, const pwr::HXConfigFileParser* parser,
                              pwr::SystemMetadata& system);
    // Adds the capabilities that serve `featureName` (every one for an empty
    // name) on the platform to `out`; the number it selected.
    std::size_t getCapabilities_i(CapabilitySet& out, const pwr::HXConfigFileParser* parser,
                                  const pwr::SystemMetadata& system, const std::string& platformName,
                                  const std::string& featureName) const;
    // The messages the collectors must gather for the features, their metadata
    // (owned by the caller), whether one is polled (only ever set) and, for a
    // dry run, message key -> feature. The messages stay owned by the
    // configuration parser or, when a plug-in made them, by this manager until
    // the next configuration. 0, -1 nothing selected or no valid dry-run switch,
    // 1 a selected capability without a metric plug-in. Starts a new
    // collection: the FINI messages, telemetry counter slots and selected
    // feature names of the previous one are forgotten.
    int configureCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                            bool& polling, std::map<int, std::string>& dryRun,
                            const std::vector<std::string>& dryRunSwitches, const std::vector<std::string>& features,
                            const pwr::SystemMetadata& system, const pwr::HXConfigFileParser* parser);
    // Executes the FINI messages of the configured features and ends them in
    // their plug-ins. 0, or 1 when a capability has no metric plug-in.
    int finalizeCollection(const std::vector<std::string>& features, const pwr::SystemMetadata& system,
                           const pwr::HXConfigFileParser* parser);
    void setCommandlineParams(const std::map<std::string, std::string>& parameters) const override;
    // The feature groups and individual features of the usage text.
    void getUsage(std::ostringstream& out, const pwr::HXConfigFileParser* parser, const pwr::SystemMetadata& system,
                  const std::string& platformName, bool showHidden, nlohmann::json* json) const override;

    GenericMetricPlugin* getGenericPlugin() const { return m_generic.get(); }

    // Decodes every record of a result; records of `dumpSwitches` (all with "ALL"
    // first) are also written as text to `resultPath` + ".org". 0, or -1 when
    // the records are not sorted. A complete `census` of the buffer's records (from
    // reading the result file) spares a pass over them when it tells all that pass
    // would learn.
    int process(WriterManager* writers, pwr::HXBuffer& buffer, const pwr::SystemMetadata& system,
                const std::vector<pwr::Metadata*>& metadata, const std::string& resultPath,
                const std::vector<std::string>& dumpSwitches, bool perMessageDumper,
                const pwr::RecordCensus* census = nullptr);
    // How many records of the last result `process` handed to metric plug-ins:
    // 0 when none of its records (or no record at all) could be used.
    uint64_t getRecordsHanded() const { return m_recordsHanded; }
    // Decodes the records of one continuous period; `final` ends the collection's
    // plug-in state. 0, or -1 when a plug-in's metadata or reports fail to initialise.
    int processContinuous(WriterManager* writers, pwr::HXBuffer& buffer, const pwr::SystemMetadata& system,
                          const std::vector<pwr::Metadata*>& metadata, bool final);
    // Forgets the continuous road's plug-in state (a new continuous collection starts afresh).
    void resetContinuousState();

    // Plug-in id 0 to the system handler, every id of the system metadata's
    // plug-in map to the registered plug-in with its UUID or to the default handler.
    int setupMetricPluginTable_i(DispatchTable& table, const pwr::SystemMetadata& system) const;
    // 0 and `previous` := `current` when sorted; -1 with the fatal line otherwise.
    static int checkSorting_i(unsigned long current, unsigned long& previous);

    static SystemMetric* getSystemMetricPluginHandler_i();
    static VOIDMetric* getDefaultMetricPluginHandler_i();

private:
    using FinalizeMap = std::map<const pwr::MetricPluginCapability*, std::vector<pwr::InputMsg*>>;

    // Gives the generic plug-in one capability per configuration capability of
    // the platform that has messages to collect; they become the current ones.
    void addConfigCapabilities_i(const pwr::HXConfigFileParser* parser, const std::string& platformName) const;
    // The capabilities of every requested feature; a feature that selects nothing
    // is reported as unknown.
    CapabilitySet selectFeatures_i(const std::vector<std::string>& features, const pwr::HXConfigFileParser* parser,
                                   const pwr::SystemMetadata& system) const;
    // False when one of the telemetry counters of `messages` finds no free slot.
    bool reserveTelemetrySlots_i(const std::vector<pwr::InputMsg*>& messages);

    std::unique_ptr<GenericMetricPlugin> m_generic;
    // Every configuration capability handed to the generic plug-in, and those of
    // the latest declaration list in its order.
    mutable std::set<const pwr::MetricPluginCapability*> m_configCapabilities;
    mutable std::vector<pwr::MetricPluginCapability*> m_currentConfigCapabilities;
    FinalizeMap m_finalizeMap;
    // Messages the plug-ins made for the features of the current collection.
    std::vector<std::unique_ptr<pwr::InputMsg>> m_pluginMessages;
    std::map<std::string, std::set<std::string>> m_telemetrySlots;

    DispatchTable m_handlers;
    std::set<MetricPlugin*> m_pluginsToInitialize;
    std::set<MetricPlugin*> m_failedPlugins;
    uint64_t m_recordsHanded = 0;
};
