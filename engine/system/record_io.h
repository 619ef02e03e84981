// Field codecs shared by the metadata records: fixed-width values, texts and
// counts on the serializer, kept bounded however the data is damaged.
// A stored empty text reads back as an empty text; only missing bytes fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/serializer.h"

namespace pwr {

template <class T>
void writeValue(Serializer& s, const T& value) {
    s.write_to(&value, sizeof value);
}

// Leaves value untouched when fewer than sizeof(T) bytes remain.
template <class T>
bool readValue(Serializer& s, T& value) {
    T tmp{};
    if (s.read_from(&tmp, sizeof tmp) != sizeof tmp) {
        return false;
    }
    value = tmp;
    return true;
}

// Replaces out with the stored text (empty texts included); false and out
// unchanged when the record is short.
bool readText(Serializer& s, std::string& out);

// Clamps a container size to the largest count the field can carry and warns
// when entries are left out; the writer then writes exactly that many.
uint16_t clampCount16(size_t size, const char* what);
uint8_t clampCount8(size_t size, const char* what);

// Reads exactly n bytes in bounded pieces, so a damaged length can never make
// the reader allocate more than the data actually holds.
bool readBytes(Serializer& s, uint64_t n, std::string& out);

}  // namespace pwr
