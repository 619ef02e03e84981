/*
 * Turns a spill store's bytes back into events, in the order they were written. nextAny_i picks
 * where decode_i gets its bytes: straight from the piece in memory, or through byte_i, which
 * refills the piece once it is used up. Each time stamp is a sum of changes kept in m_previous, so
 * reading cannot start midway.
 */
#include "cpu_c_p_state/cpu_concurrency_events.h"

#include "buffer/backing_store.h"

namespace concurrency_events {

namespace {

template <typename Next>
bool getNumber(Next& next, uint64_t& value) {
    value = 0;
    uint8_t byte = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (!next(byte)) {
            return false;
        }
        // Low seven bits come first: the bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return true;
        }
    }
    // Ten bytes that all say more follow are no 64-bit number.
    return false;
}

}  // namespace

inline bool Reader::byte_i(uint8_t& out) {
    if (m_pos == m_end) {
        m_pos = 0;
        m_end = m_store->read(m_piece, sizeof(m_piece));
        if (m_end == 0) {
            return false;
        }
    }
    out = m_piece[m_pos++];
    return true;
}

template <typename Next>
bool Reader::decode_i(Next&& next, int32_t& type, uint64_t& tsc) {
    uint64_t value = 0;
    if (!getNumber(next, value)) {
        return false;
    }
    uint64_t zigzag = value >> 2;
    type = static_cast<int32_t>(value & c_longForm);
    if (value == c_longForm) {
        uint8_t byte = 0;
        if (!next(byte) || !getNumber(next, zigzag)) {
            return false;
        }
        type = static_cast<int32_t>(static_cast<int8_t>(byte));
    }
    // Undoes the zigzag: 5 becomes 2 ^ all ones = -3, which the unsigned sum takes as a step back.
    m_previous += (zigzag >> 1) ^ (~(zigzag & 1) + 1);
    tsc = m_previous;
    return true;
}

bool Reader::nextAny_i(int32_t& type, uint64_t& tsc) {
    if (m_end - m_pos >= c_maxEventBytes) {
        // The longest event fits in what is left of the piece: no byte needs the end check.
        const uint8_t* at = m_piece + m_pos;
        const bool read = decode_i(
            [&at](uint8_t& out) {
                out = *at++;
                return true;
            },
            type, tsc);
        m_pos = static_cast<std::size_t>(at - m_piece);
        return read;
    }
    return decode_i([this](uint8_t& out) { return byte_i(out); }, type, tsc);
}

}  // namespace concurrency_events
