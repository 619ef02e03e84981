// Fuzz target of qvmon's configuration file: the first four bytes are the
// sampling interval given on the command line (milliseconds), the rest is the
// file named by --config, read and edited as a run does before handing it to
// the library.
#include <cstdint>
#include <cstring>
#include <string>

#include "file_config_source.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const hxfuzz::InputFile s_input(".json");
    if (size < sizeof(int32_t)) {
        return 0;
    }
    qvmon::QvmonConfig config;
    std::memcpy(&config.sampling_interval_ms, data, sizeof(int32_t));
    config.config_path = s_input.write(data + sizeof(int32_t), size - sizeof(int32_t));
    qvmon::FileConfigSource source;
    source.Load(config, "/opt/qvmon");
    return 0;
}
