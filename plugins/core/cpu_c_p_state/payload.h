// Reads of little-endian values from a driver record's payload, which follows
// the 15-byte header and so is not aligned. Callers check the payload length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plugins/hx_driver_msg.h"

inline uint64_t payloadU64(const hx_driver_msg* msg, size_t index) {
    uint64_t value = 0;
    std::memcpy(&value, msg->payload() + index * sizeof(uint64_t), sizeof(value));
    return value;
}

inline uint32_t payloadU32(const hx_driver_msg* msg, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, msg->payload() + offset, sizeof(value));
    return value;
}

// The ratio of the collection clock to the counters' clock, read once per sample.
float tickRatio();

// Clock-ratio conversion of a counter delta to collection-clock ticks, rounded to nearest.
inline uint64_t toTicks(uint64_t counts, float ratio) {
    // Below 2^52 a count converts to a double and back unchanged at a ratio of 1.
    if (ratio == 1.0f && counts < (uint64_t{1} << 52)) {
        return counts;
    }
    return static_cast<uint64_t>(static_cast<double>(counts) * static_cast<double>(ratio) + 0.5);
}
