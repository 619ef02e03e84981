// Process-wide entry to the report layouts: parses the layout files and
// answers which features, metric containers and tables a report shows, in
// which order and with which settings. The parsed state lives in
// g_writerInterfaceParser; the facade itself holds none.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hx_outputconfigfile_parser/table_info.h"
#include "hx_outputconfigfile_parser/writer_interface_parser.h"

namespace pwr {

class SystemMetadata;

// The layouts read by the latest parse; null before the first parse and after destroy().
// Each aggregation parses anew on its own thread: a forked child's exit leaves the
// parent's as they are (collector_interface/process_owned.h).
extern std::unique_ptr<WriterInterfaceParser>& g_writerInterfaceParser;

class WriterInterfaceConfigFileParser {
public:
    static WriterInterfaceConfigFileParser* instance();

    // Reads the files in order into a new parser; 0, or -1 at the first file that fails.
    int parse(const std::vector<std::string>& files, const SystemMetadata& systemMetadata);

    // Queries of the container "ALL_<featureSwitchTag>_<metricContainerTag>";
    // false, with `out` untouched, when nothing was configured.
    bool getTableInfoFor(TableInfo& out, const std::string& metricContainerTag, const std::string& featureSwitchTag,
                         const std::string& tableName) const;
    bool getTableOrderForMetric(std::deque<std::string>& out, const std::string& metricContainerTag,
                                const std::string& featureSwitchTag) const;
    bool getMetricOrderForFeature(std::deque<std::string>& out, const std::string& featureSwitchTag) const;
    bool getFeatureOrder(std::deque<std::string>& out) const;
    bool getAllFeaturePrefixes(std::deque<std::string>& out) const;

    void destroy();

private:
    WriterInterfaceConfigFileParser() = default;
    void destroy_i();
};

}  // namespace pwr
