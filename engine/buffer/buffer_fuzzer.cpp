// Fuzz target of the record buffer: the input is a sequence of operations on two
// buffers (puts, gets, runs of gets, links, clears) whose every result is checked
// against a plain model of the order; a difference aborts with its description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "buffer/testing/buffer_ops.h"
#include "environment/plugin_environment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = -1;
    g_pluginEnvironment = &s_environment;
    const std::string error = hxtest::BufferOps(data, size).run();
    if (!error.empty()) {
        std::fprintf(stderr, "record buffer differs from its model: %s\n", error.c_str());
        std::abort();
    }
    return 0;
}
