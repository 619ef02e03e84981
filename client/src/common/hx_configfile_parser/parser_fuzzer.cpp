// Fuzz target: any bytes as one configuration file, then the final checks and
// the queries over whatever was read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/logger.h"
#include "environment/plugin_environment.h"
#include "hx_configfile_parser/parser.h"
#include "hx_configfile_parser/parser_test_doubles.h"
#include "operations/input_msg.h"
#include "system/system_metadata.h"

namespace {

struct Setup {
    Setup() {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir != nullptr ? dir : "/tmp") + "/hx_config_fuzz_input.txt";
        env.debugLevel = 0;
        env.errorLogger = &g_nullLogger;
        env.outputLogger = &g_nullLogger;
        env.nullLogger = &g_nullLogger;
        g_pluginEnvironment = &env;
        pwr::testing_support::offerStandardOperations(hw, constant);
    }
    std::string path;
    PluginEnvironment env;
    pwr::SystemMetadata system;
    pwr::testing_support::TestCollector hw{"hw"};
    pwr::testing_support::TestCollector constant{"const"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s_setup;
    FILE* file = std::fopen(s_setup.path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    // What earlier inputs recorded in the environment does not carry over.
    s_setup.env.supportedPMTPlatformGUIDs.clear();
    s_setup.env.loadedPMTPlatformGUIDs.clear();
    s_setup.env.discontinuedPMTGUIDs.clear();

    pwr::Parser parser;
    parser.init({&s_setup.hw, &s_setup.constant}, s_setup.system);
    parser.setEmulatedGUIDs(std::string(reinterpret_cast<const char*>(data), size < 64 ? size : 64));
    parser.parse(s_setup.path);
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
