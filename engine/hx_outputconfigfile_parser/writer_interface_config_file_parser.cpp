// Report-layout facade.
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"

#include "base/log.h"
#include "collector_interface/process_owned.h"

namespace pwr {

namespace {

// Defined ahead of the reference below, because objects in one source file are initialised in
// order of definition and get() needs a constructed holder.
process_end::ProcessOwned<std::unique_ptr<WriterInterfaceParser>> s_writerInterfaceParser;

}  // namespace

std::unique_ptr<WriterInterfaceParser>& g_writerInterfaceParser = s_writerInterfaceParser.get();

namespace {
// Builds the key the parser files a container under: ("CPU", "cstate") gives "ALL_CPU_cstate". The
// feature comes first here, while the public queries take the metric container first.
std::string containerKey_i(const std::string& featureSwitchTag, const std::string& metricContainerTag) {
    return "ALL_" + featureSwitchTag + "_" + metricContainerTag;
}
}  // namespace

WriterInterfaceConfigFileParser* WriterInterfaceConfigFileParser::instance() {
    // Never destroyed: a result's reading may make it first, also one that another thread's
    // exit() lets finish after the statics made since the collection's start are gone.
    static WriterInterfaceConfigFileParser* const s_instance = new WriterInterfaceConfigFileParser;
    return s_instance;
}

// Replaces the previous layouts before reading anything, so they are lost even if the first file
// fails. On failure the new parser stays with the entries read so far and finalize() is skipped.
// An empty list of files succeeds with an empty layout.
int WriterInterfaceConfigFileParser::parse(const std::vector<std::string>& files, const SystemMetadata&) {
    g_writerInterfaceParser = std::make_unique<WriterInterfaceParser>();
    for (const std::string& path : files) {
        if (g_writerInterfaceParser->parse(path) != 0) {
            logConfigLine(PW_LOG_FATAL, "ERROR parsing config file " + path + "!");
            return -1;
        }
    }
    g_writerInterfaceParser->finalize();
    return 0;
}

bool WriterInterfaceConfigFileParser::getTableInfoFor(TableInfo& out, const std::string& metricContainerTag,
                                                      const std::string& featureSwitchTag,
                                                      const std::string& tableName) const {
    // The null test comes first, so a query before parse() or after destroy() returns false
    // without touching the parser.
    return g_writerInterfaceParser != nullptr &&
           g_writerInterfaceParser->getTableInfo(out, containerKey_i(featureSwitchTag, metricContainerTag), tableName);
}

bool WriterInterfaceConfigFileParser::getTableOrderForMetric(std::deque<std::string>& out,
                                                             const std::string& metricContainerTag,
                                                             const std::string& featureSwitchTag) const {
    return g_writerInterfaceParser != nullptr &&
           g_writerInterfaceParser->getTableOrder(out, containerKey_i(featureSwitchTag, metricContainerTag));
}

// Passes the bare feature tag, not a container key, since the order of metrics belongs to the
// feature as a whole.
bool WriterInterfaceConfigFileParser::getMetricOrderForFeature(std::deque<std::string>& out,
                                                               const std::string& featureSwitchTag) const {
    return g_writerInterfaceParser != nullptr && g_writerInterfaceParser->getMetricOrder(out, featureSwitchTag);
}

bool WriterInterfaceConfigFileParser::getFeatureOrder(std::deque<std::string>& out) const {
    return g_writerInterfaceParser != nullptr && g_writerInterfaceParser->getFeatureOrder(out);
}

bool WriterInterfaceConfigFileParser::getAllFeaturePrefixes(std::deque<std::string>& out) const {
    return g_writerInterfaceParser != nullptr && g_writerInterfaceParser->getAllFeaturePrefixes(out);
}

void WriterInterfaceConfigFileParser::destroy() { destroy_i(); }

// Drops just the parsed state; the facade object lives on, and a later parse() makes a new parser.
void WriterInterfaceConfigFileParser::destroy_i() { g_writerInterfaceParser.reset(); }

}  // namespace pwr
