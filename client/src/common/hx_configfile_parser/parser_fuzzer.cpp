// Fuzz target: any bytes as one configuration file, then the final checks and
// the queries over whatever was read. Telemetry counters are looked up in a
// directory of counter files with loaded endpoints, so the XML look-ups run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/logger.h"
#include "environment/plugin_environment.h"
#include "fuzz_input_file.h"
#include "hx_configfile_parser/parser.h"
#include "hx_configfile_parser/parser_test_doubles.h"
#include "operations/input_msg.h"
#include "system/system_metadata.h"

namespace {

// Loaded telemetry endpoints whose counter files are in HX_FUZZ_COUNTER_BASE/xml_configs.
constexpr uint32_t c_counterFileGUIDs[] = {0x2a, 0xe, 0xbad};

struct Setup {
    Setup() {
        env.baseDirectory = HX_FUZZ_COUNTER_BASE;
        env.debugLevel = 0;
        env.errorLogger = &g_nullLogger;
        env.outputLogger = &g_nullLogger;
        env.nullLogger = &g_nullLogger;
        g_pluginEnvironment = &env;
        pwr::testing_support::offerStandardOperations(hw, constant);
        uint16_t endpoint = 1;
        for (const uint32_t guid : c_counterFileGUIDs) {
            _hx_aggregator_info info{};
            info.guid = guid;
            info.endpointId = endpoint++;
            env.addLoadedPMT(info);
        }
    }
    hxfuzz::InputFile input{".txt"};
    PluginEnvironment env;
    pwr::SystemMetadata system;
    pwr::testing_support::TestCollector hw{"hw"};
    pwr::testing_support::TestCollector constant{"const"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s_setup;
    const std::string& path = s_setup.input.write(data, size);

    // What earlier inputs recorded in the environment does not carry over.
    s_setup.env.supportedPMTPlatformGUIDs.clear();
    s_setup.env.loadedPMTPlatformGUIDs.clear();
    s_setup.env.discontinuedPMTGUIDs.clear();

    pwr::Parser parser;
    parser.init({&s_setup.hw, &s_setup.constant}, s_setup.system);
    parser.setEmulatedGUIDs(std::string(reinterpret_cast<const char*>(data), size < 64 ? size : 64));
    parser.parse(path);
    parser.finalize();
    std::string name;
    parser.getPlatformName(name, {"FMS", "6.170.3"});
    std::vector<pwr::InputMsg*> messages;
    for (const auto& platform : parser.m_platforms) {
        parser.getMessagesFor(messages, "CPU=" + platform.first, "CPU", {"INIT", "POLL"}, pwr::COLLECTION_ANY);
    }
    std::vector<pwr::ConfigCap*> caps;
    parser.getCapabilitiesFor(caps, "CPU=ALL,PCH=X");
    return 0;
}
