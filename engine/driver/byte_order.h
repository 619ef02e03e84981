// Little-endian reads and writes of the driver's wire formats, independent of
// the host's byte order and alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pwr {
namespace le {

inline uint64_t get(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

// Fixed widths as one load or store each (the loops are not always turned into one).
inline uint16_t toLittle(uint16_t v) { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? v : __builtin_bswap16(v); }
inline uint32_t toLittle(uint32_t v) { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? v : __builtin_bswap32(v); }
inline uint64_t toLittle(uint64_t v) { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? v : __builtin_bswap64(v); }
template <typename T>
inline T getFixed(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(v));
    return toLittle(v);
}
inline uint16_t getU16(const uint8_t* p) { return getFixed<uint16_t>(p); }
inline uint32_t getU32(const uint8_t* p) { return getFixed<uint32_t>(p); }
inline uint64_t getU64(const uint8_t* p) { return getFixed<uint64_t>(p); }

inline void put(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
template <typename T>
inline void putFixed(uint8_t* p, T v) {
    v = toLittle(v);
    std::memcpy(p, &v, sizeof(v));
}
inline void putU16(uint8_t* p, uint16_t v) { putFixed(p, v); }
inline void putU32(uint8_t* p, uint32_t v) { putFixed(p, v); }
inline void putU64(uint8_t* p, uint64_t v) { putFixed(p, v); }

inline void append(std::vector<uint8_t>& out, uint64_t v, size_t width) {
    const size_t at = out.size();
    out.resize(at + width);
    put(out.data() + at, v, width);
}

}  // namespace le
}  // namespace pwr
