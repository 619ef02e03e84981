// The compact form of the concurrency accumulator's per-core events in their
// spill stores: the time stamp's change from the core's previous event as a
// zigzag number, shifted left by two bits that hold the event's type, written
// base-128 (two bytes for most events instead of a fixed 24), so a run's events
// take a fraction of the memory and spill-file traffic. A change too large for
// the shift, or a type the two bits cannot hold, is written as the number 3, a
// type byte and the zigzag number alone. The first event of a core counts from
// 0; its duration, the only one the merge reads, is kept beside the store.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pwr {
class HXExtensibleBackingStore;
}

namespace concurrency_events {

// Longest encoding: the escape byte, a type byte and ten bytes of a 64-bit number.
constexpr std::size_t c_maxEventBytes = 12;

// Types that fit in the two low bits; the value 3 there marks the long form.
constexpr uint64_t c_longForm = 3;

// Writes `value` base-128, low bits first; the number of bytes written.
inline std::size_t putNumber(uint64_t value, uint8_t* out) {
    std::size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

// Writes the event into `out` (c_maxEventBytes at least); the number of bytes written.
inline std::size_t encode(int32_t type, uint64_t tsc, uint64_t previousTsc, uint8_t* out) {
    const auto delta = static_cast<int64_t>(tsc - previousTsc);
    const uint64_t zigzag = (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63);
    if (type >= 0 && static_cast<uint64_t>(type) < c_longForm && zigzag < (uint64_t{1} << 62)) {
        return putNumber((zigzag << 2) | static_cast<uint64_t>(type), out);
    }
    out[0] = static_cast<uint8_t>(c_longForm);
    out[1] = static_cast<uint8_t>(type);
    return 2 + putNumber(zigzag, out + 2);
}

// Reads a store's events back in order, a piece at a time.
class Reader {
public:
    explicit Reader(pwr::HXExtensibleBackingStore* store) : m_store(store) {}

    // The next event's type and time stamp; false at the end of the store or
    // when it ends inside an event.
    bool next(int32_t& type, uint64_t& tsc) {
        // Most events are two bytes of the short form, read here from the piece in hand.
        if (m_end - m_pos >= 2 && m_piece[m_pos] >= 0x80 && m_piece[m_pos + 1] < 0x80) {
            const uint64_t value = (m_piece[m_pos] & 0x7fu) | (uint64_t{m_piece[m_pos + 1]} << 7);
            m_pos += 2;
            type = static_cast<int32_t>(value & 3);
            const uint64_t zigzag = value >> 2;
            m_previous += (zigzag >> 1) ^ (~(zigzag & 1) + 1);
            tsc = m_previous;
            return true;
        }
        return nextAny_i(type, tsc);
    }

private:
    bool nextAny_i(int32_t& type, uint64_t& tsc);
    bool byte_i(uint8_t& out);
    // Decodes one event from the bytes `next` gives.
    template <typename Next>
    bool decode_i(Next&& next, int32_t& type, uint64_t& tsc);

    pwr::HXExtensibleBackingStore* m_store;
    uint8_t m_piece[4096];
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    uint64_t m_previous = 0;
};

}  // namespace concurrency_events
