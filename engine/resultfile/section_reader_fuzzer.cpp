// Fuzz target of the result-file section reader: the input is read as a
// sequence of sections, metadata payloads read whole and collector payloads
// walked record by record, as the result-file plug-in reads them.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "resultfile/section_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) {
        return 0;
    }
    pwr::SectionReader reader(file);
    pwr::CollectionDescriptor descriptor;
    std::vector<uint8_t> bytes;
    uint64_t records = 0;
    while (reader.readDescriptor(descriptor) == 1) {
        int rc = 0;
        if (descriptor.sortingLevel == pwr::SORTING_GLOBAL) {
            rc = reader.readPayload(descriptor.byteCount, bytes);
        } else {
            rc = reader.forEachRecord(descriptor.byteCount, [&](const uint8_t* record, size_t length) {
                records += pwr::recordCpu(record) + length;
                return 0;
            });
        }
        if (rc != 0) {
            break;
        }
    }
    fclose(file);
    (void)records;
    return 0;
}
