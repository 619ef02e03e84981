#include "cpu_c_p_state/cpu_concurrency_events.h"

#include "buffer/backing_store.h"

namespace concurrency_events {

std::size_t encode(int32_t type, uint64_t tsc, uint64_t previousTsc, uint8_t* out) {
    const auto delta = static_cast<int64_t>(tsc - previousTsc);
    uint64_t zigzag = (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63);
    std::size_t n = 0;
    out[n++] = static_cast<uint8_t>(type);
    while (zigzag >= 0x80) {
        out[n++] = static_cast<uint8_t>(zigzag | 0x80);
        zigzag >>= 7;
    }
    out[n++] = static_cast<uint8_t>(zigzag);
    return n;
}

bool Reader::byte_i(uint8_t& out) {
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

bool Reader::next(int32_t& type, uint64_t& tsc) {
    // The common case: the whole event lies in the piece read last.
    if (m_end - m_pos >= c_maxEventBytes) {
        const uint8_t* at = m_piece + m_pos;
        type = static_cast<int32_t>(static_cast<int8_t>(*at++));
        uint64_t zigzag = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            const uint8_t byte = *at++;
            zigzag |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                m_pos = static_cast<std::size_t>(at - m_piece);
                m_previous += (zigzag >> 1) ^ (~(zigzag & 1) + 1);
                tsc = m_previous;
                return true;
            }
        }
        return false;
    }
    uint8_t byte = 0;
    if (!byte_i(byte)) {
        return false;
    }
    type = static_cast<int32_t>(static_cast<int8_t>(byte));
    uint64_t zigzag = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (!byte_i(byte)) {
            return false;
        }
        zigzag |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            const uint64_t delta = (zigzag >> 1) ^ (~(zigzag & 1) + 1);
            m_previous += delta;
            tsc = m_previous;
            return true;
        }
    }
    return false;
}

}  // namespace concurrency_events
