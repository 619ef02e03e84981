// Fuzz target of qvmon's command line: the input, split at NUL bytes, is the
// argument vector after the program name; then the configuration path the
// parsed options choose. Help and error texts go to the standard streams.
#include <cstdint>
#include <string>
#include <vector>

#include "cli_parser.h"
#include "config_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> tokens{"qvmon"};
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
    std::vector<const char*> argv;
    for (const std::string& t : tokens) {
        argv.push_back(t.c_str());
    }
    const qvmon::QvmonConfig config = qvmon::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    if (!config.should_exit) {
        qvmon::BuildConfigFilePath("/opt/qvmon", config);
    }
    return 0;
}
