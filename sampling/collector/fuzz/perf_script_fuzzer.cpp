// Fuzz target of the perf-script text writer (input: perf_script_input.h).
// The text goes to a private temp file.
#include <cstdint>
#include <cstdio>

#include "perf_script_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const hxfuzz::InputFile s_events("_events");
    static const hxfuzz::InputFile s_output("_perf");
    kapfuzz::convertPerfScriptInput(data, size, s_events, s_output.path());
    std::remove((s_output.path() + ".perf.data.script").c_str());
    return 0;
}
