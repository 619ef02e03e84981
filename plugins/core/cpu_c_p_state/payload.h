// Reads of little-endian values from a driver record's payload, which follows
// the 15-byte header and so is not aligned. Callers check the payload length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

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
// The ratio and the counters come from the result file: a product beyond the range
// (a counter that stepped back gives a delta near 2^64) is the largest count, and a
// negative or undefined one (a negative or NaN ratio) is 0.
inline uint64_t toTicks(uint64_t counts, float ratio) {
    // Below 2^52 a count converts to a double and back unchanged at a ratio of 1.
    if (ratio == 1.0f && counts < (uint64_t{1} << 52)) {
        return counts;
    }
    const double ticks = static_cast<double>(counts) * static_cast<double>(ratio) + 0.5;
    if (!(ticks >= 0.0)) {
        return 0;
    }
    if (ticks >= 18446744073709551616.0) {  // 2^64
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(ticks);
}
