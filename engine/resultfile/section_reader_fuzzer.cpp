// Fuzz target of the result-file reader: the input is written to a scratch file and
// read as a result file (the low 32 bits of its header give the version), and
// read again as a bare sequence of sections through the section reader.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "buffer/hx_buffer.h"
#include "fuzz_input_file.h"
#include "data/unique_id.h"
#include "environment/plugin_environment.h"
#include "resultfile/result_file_io.h"
#include "resultfile/section_reader.h"
#include "system/metadata.h"
#include "system/system_metadata.h"

namespace {

void readSections(const uint8_t* data, size_t size) {
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) {
        return;
    }
    pwr::SectionReader reader(file);
    pwr::CollectionDescriptor descriptor;
    std::vector<uint8_t> bytes;
    while (reader.readDescriptor(descriptor) == 1) {
        const int rc = descriptor.sortingLevel == pwr::SORTING_GLOBAL
                           ? reader.readPayload(descriptor.byteCount, bytes)
                           : reader.forEachRecord(descriptor.byteCount, [](const uint8_t*, size_t) { return 0; });
        if (rc != 0) {
            break;
        }
    }
    fclose(file);
}

void readResultFile(const uint8_t* data, size_t size) {
    static const hxfuzz::InputFile s_input(".hx2");
    const std::string& path = s_input.write(data, size);
    unsigned version = 0;
    for (size_t i = 0; i < 4 && i < size; ++i) {
        version |= static_cast<unsigned>(data[i]) << (8 * i);
    }
    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;
    pwr::HXBuffer buffer(nullptr, 0, 0);
    pwr::readResultFile(path, version, system, metadata, buffer);
    for (pwr::Metadata* m : metadata) {
        delete m;
    }
    while (buffer.get_msg() != nullptr) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = -1;
    g_pluginEnvironment = &s_environment;
    readSections(data, size);
    readResultFile(data, size);
    s_environment.topologyManager = nullptr;
    pwr::UniqueId::destroy();
    return 0;
}
