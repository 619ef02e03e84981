/*
 * Converts a collection descriptor to and from its fixed 47-byte form: byte count at offset 0,
 * sorting level at 8 and clock UUID at 10 (8 + 2 + 37). Integers are handled byte by byte, lowest
 * first, so the layout does not depend on the host's byte order or on struct padding.
 */
#include "resultfile/collection_descriptor.h"

#include <cstring>

namespace pwr {

namespace {

uint64_t getLE(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

void putLE(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

void CollectionDescriptor::encode(uint8_t* out) const {
    std::memset(out, 0, c_collectionDescriptorSize);
    putLE(out, byteCount, 8);
    putLE(out + 8, sortingLevel, 2);
    // At most 36 characters are copied, so the last byte stays zero from the memset and ends the
    // text.
    const size_t n = clockUUID.size() < c_clockUUIDFieldSize - 1 ? clockUUID.size() : c_clockUUIDFieldSize - 1;
    std::memcpy(out + 10, clockUUID.data(), n);
}

CollectionDescriptor CollectionDescriptor::decode(const uint8_t* in) {
    CollectionDescriptor d;
    d.byteCount = getLE(in, 8);
    d.sortingLevel = static_cast<uint16_t>(getLE(in + 8, 2));
    const char* text = reinterpret_cast<const char*>(in + 10);
    // The length is bounded by the field, so text without a terminator stops after 37 bytes.
    d.clockUUID.assign(text, strnlen(text, c_clockUUIDFieldSize));
    return d;
}

}  // namespace pwr
