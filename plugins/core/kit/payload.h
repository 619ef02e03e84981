// Reading a driver record's payload, which holds 64-bit little-endian words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/hx_driver_msg.h"

namespace kit {

// The word `index` of the record's payload; the caller checks it lies within payloadLength.
inline uint64_t payloadWord(const hx_driver_msg& msg, size_t index) {
    uint64_t value = 0;
    const uint8_t* at = msg.payload() + index * sizeof(uint64_t);
    for (int byte = 7; byte >= 0; --byte) value = (value << 8) | at[byte];
    return value;
}

}  // namespace kit
