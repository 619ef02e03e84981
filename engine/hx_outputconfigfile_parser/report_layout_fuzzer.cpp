// Fuzz target of the report-layout reader: any bytes as one layout file, then
// every query a writer makes, walking the orders the file defined.
#include <cstdint>
#include <deque>
#include <string>

#include "base/logger.h"
#include "environment/plugin_environment.h"
#include "fuzz_input_file.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "system/system_metadata.h"

// Writes the input bytes to a file, because parse() takes paths, then follows the answers from
// features to metrics to tables. The statics are built on the first call and reused by later ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    static const hxfuzz::InputFile s_input(".txt");
    static const pwr::SystemMetadata s_system;
    s_environment.debugLevel = 0;
    s_environment.errorLogger = &g_nullLogger;
    s_environment.outputLogger = &g_nullLogger;
    s_environment.nullLogger = &g_nullLogger;
    g_pluginEnvironment = &s_environment;

    pwr::WriterInterfaceConfigFileParser& layouts = *pwr::WriterInterfaceConfigFileParser::instance();
    if (layouts.parse({s_input.write(data, size)}, s_system) == 0) {
        std::deque<std::string> features;
        layouts.getFeatureOrder(features);
        // A successful answer replaces the list, so the walk then runs over the prefixes of
        // configured containers; the feature order remains only if this query has none.
        layouts.getAllFeaturePrefixes(features);
        for (const std::string& feature : features) {
            std::deque<std::string> metrics;
            layouts.getMetricOrderForFeature(metrics, feature);
            for (const std::string& metric : metrics) {
                std::deque<std::string> tables;
                layouts.getTableOrderForMetric(tables, metric, feature);
                for (const std::string& table : tables) {
                    pwr::TableInfo info;
                    layouts.getTableInfoFor(info, metric, feature, table);
                }
            }
        }
    }
    // Needed after a failed parse too, since that leaves a partly filled parser in the global,
    // which would otherwise outlive this input.
    layouts.destroy();
    return 0;
}
