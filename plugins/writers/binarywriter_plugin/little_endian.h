// The .hxbin file's numbers are little-endian whatever the host's byte order.
#pragma once

#include <cstdint>
#include <cstring>

namespace hxbin {

template <typename T>
void putLittleEndian(std::uint8_t* out, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[i] = raw[(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? i : sizeof(T) - 1 - i];
    }
}

}  // namespace hxbin
