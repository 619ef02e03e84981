// The engine's manager of the metric plug-ins: routes the raw records of a
// result (two passes, reset bookkeeping, optional ".org" dump) or of one
// continuous period to the metric plug-in that owns each record.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "managers/manager.h"

class MetricPlugin;
class SystemMetric;
class VOIDMetric;
class WriterManager;
namespace pwr {
class HXBuffer;
class Metadata;
class SystemMetadata;
}  // namespace pwr

class MetricManager : public Manager {
public:
    using DispatchTable = std::map<int, MetricPlugin*>;

    // Decodes every record of a result; records of `dumpSwitches` (all with "ALL"
    // first) are also written as text to `resultPath` + ".org". 0, or -1 when
    // the records are not sorted.
    int process(WriterManager* writers, pwr::HXBuffer& buffer, const pwr::SystemMetadata& system,
                const std::vector<pwr::Metadata*>& metadata, const std::string& resultPath,
                const std::vector<std::string>& dumpSwitches, bool perMessageDumper);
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
    DispatchTable m_handlers;
    std::set<MetricPlugin*> m_pluginsToInitialize;
    std::set<MetricPlugin*> m_failedPlugins;
};
