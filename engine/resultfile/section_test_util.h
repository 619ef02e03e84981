// Builders of raw records and sections for the result-file tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "resultfile/collection_descriptor.h"

namespace hxtest {

inline void appendLE(std::vector<uint8_t>& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// One raw record: 15-byte header and `payloadLength` bytes counting up from `seed`.
inline std::vector<uint8_t> record(uint64_t tsc, uint16_t cpu, uint16_t payloadLength, uint8_t seed = 0) {
    std::vector<uint8_t> r;
    appendLE(r, tsc, 8);
    appendLE(r, cpu, 2);
    r.push_back(7);
    r.push_back(8);
    r.push_back(9);
    appendLE(r, payloadLength, 2);
    for (uint16_t i = 0; i < payloadLength; ++i) {
        r.push_back(static_cast<uint8_t>(seed + i));
    }
    return r;
}

// A section: descriptor with `byteCount` (the payload's size unless given) and the payload.
inline std::vector<uint8_t> section(const std::vector<uint8_t>& payload, uint16_t sorting,
                                    uint64_t byteCount = UINT64_MAX, const std::string& uuid = "") {
    pwr::CollectionDescriptor d;
    d.byteCount = byteCount == UINT64_MAX ? payload.size() : byteCount;
    d.sortingLevel = sorting;
    d.clockUUID = uuid;
    std::vector<uint8_t> out(pwr::c_collectionDescriptorSize);
    d.encode(out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace hxtest
