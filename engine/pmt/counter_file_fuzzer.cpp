// Fuzz target of the telemetry counter-file reader: any bytes as one XML
// counter file, then look-ups of counters and sub-group fields. The names
// looked up are those of the seed files plus the input's last line, so the
// fuzzer can reach every table of the reader.
#include <cstdint>
#include <string>

#include "base/logger.h"
#include "environment/plugin_environment.h"
#include "fuzz_input_file.h"
#include "pmt/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    static const hxfuzz::InputFile s_input(".xml");
    s_environment.debugLevel = 0;
    s_environment.errorLogger = &g_nullLogger;
    s_environment.outputLogger = &g_nullLogger;
    s_environment.nullLogger = &g_nullLogger;
    g_pluginEnvironment = &s_environment;

    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string lastLine = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    XMLParser parser;
    if (parser.loadXML(s_input.write(data, size)) == 0) {
        for (const char* counter : {"PKG_ENERGY_STATUS", "CORE_RES", "DUAL", "ONLY_MSB", "BW_CTR", "NOID_SAMPLE"}) {
            for (const char* field : {"", "RD", "WR"}) {
                parser.getCounterData(counter, field);
            }
            parser.getCounterData(counter, lastLine);
        }
        parser.getCounterData(lastLine, "");
    }
    return 0;
}
