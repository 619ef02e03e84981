// Fuzz target of the engine's command-line reader: the input, split at NUL
// bytes, is the argument vector after the program name, read against options
// of every argument kind until the reader stops; then the rest is taken.
#include <cstdint>
#include <string>
#include <vector>

#include "base/logger.h"
#include "environment/plugin_environment.h"
#include "hx_argument_parser/options_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = 0;
    s_environment.errorLogger = &g_nullLogger;
    s_environment.outputLogger = &g_nullLogger;
    s_environment.nullLogger = &g_nullLogger;
    g_pluginEnvironment = &s_environment;
    static const std::vector<pwr::Option> s_options = {
        pwr::Option('f', "feature", pwr::Option::RequiredArgument, 1),
        pwr::Option('v', "", pwr::Option::NoArgument, 2),
        pwr::Option(0, "opt", pwr::Option::OptionalArgument, 3),
        pwr::Option('o', "output", pwr::Option::RequiredArgument, 4),
        pwr::Option('h', "help", pwr::Option::NoArgument, 5),
    };

    std::vector<std::string> tokens{"halvorix"};
    std::string token;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            tokens.push_back(token);
            token.clear();
        } else {
            token.push_back(static_cast<char>(data[i]));
        }
    }
    tokens.push_back(token);
    std::vector<char*> argv;
    for (std::string& t : tokens) {
        argv.push_back(&t[0]);
    }
    argv.push_back(nullptr);

    pwr::OptionsParser parser(static_cast<int>(tokens.size()), argv.data(), s_options);
    pwr::Option option;
    for (size_t steps = 0; steps <= tokens.size() && parser.getNextOption(option) == 1; ++steps) {
        option.toString();
    }
    std::vector<std::string> rest;
    parser.getUnparsedArgs(rest);
    return 0;
}
