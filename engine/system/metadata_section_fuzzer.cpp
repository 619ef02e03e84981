// Fuzz target of the result file's metadata-section reader: the first four
// bytes choose the file version, the rest is read as a sequence of records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/unique_id.h"
#include "environment/plugin_environment.h"
#include "system/metadata.h"
#include "utils/serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = -1;
    g_pluginEnvironment = &s_environment;
    if (size < 4) {
        return 0;
    }
    uint32_t version = 0;
    std::memcpy(&version, data, sizeof version);
    pwr::Serializer in(std::vector<char>(data + 4, data + size));
    while (pwr::Metadata::deserialize(in, version) != nullptr) {
    }
    // Entities made for each system record stay registered; start every input afresh.
    s_environment.topologyManager = nullptr;
    pwr::UniqueId::destroy();
    return 0;
}
