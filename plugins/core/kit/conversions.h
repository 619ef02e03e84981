// A scaled counter value (ticks, counts, bytes) as a whole unsigned number: a
// product of doubles can be negative, NaN or beyond 64 bits, none of which a
// plain cast may take.
#pragma once

#include <cstdint>
#include <limits>

namespace kit {

// Truncated toward zero; negative and NaN give 0, 2^64 and above the largest value.
inline uint64_t saturatingU64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

}  // namespace kit
