// The 47-byte header of every result-file section and collector temp file:
// payload byte count, sorting level and the clock-source UUID of the records,
// and the 8-byte header that opens a second-generation result file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pwr {

constexpr size_t c_collectionDescriptorSize = 47;
constexpr size_t c_clockUUIDFieldSize = 37;
constexpr uint64_t c_resultFileGenerationBit = 1ULL << 63;

enum SortingLevel : uint16_t {
    SORTING_NONE = 0,      // unsorted: refused
    SORTING_PER_CPU = 1,   // time order within each CPU: one lane per CPU when read
    SORTING_GLOBAL = 2,    // one global time order: a single lane
};

struct CollectionDescriptor {
    uint64_t byteCount = 0;
    uint16_t sortingLevel = SORTING_NONE;
    std::string clockUUID;  // at most 36 characters are stored

    void encode(uint8_t* out) const;
    static CollectionDescriptor decode(const uint8_t* in);
};

// The result file's first 8 bytes: the generation bit ORed with the result-file version.
inline uint64_t resultFileHeader(uint32_t version) { return c_resultFileGenerationBit | version; }

}  // namespace pwr
