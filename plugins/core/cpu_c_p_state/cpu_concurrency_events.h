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

// Writes the event into `out` (c_maxEventBytes at least); the number of bytes written.
std::size_t encode(int32_t type, uint64_t tsc, uint64_t previousTsc, uint8_t* out);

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
