// Reads back the length-prefixed cell records {u32 length, host order; bytes}
// that the text writers spool, from any byte source, through one buffer that
// grows only for a record larger than itself. A record cut short by the end of
// the source (a full disk, a killed writer) ends the reading as Truncated
// instead of being retried.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace hxwriters {

// Length value of the out-of-band end-of-row record of the column store.
constexpr std::uint32_t c_rowEndLength = 0xFFFFFFFFu;
// Larger lengths cannot come from the writers: the spool is corrupt.
constexpr std::uint32_t c_maxRecordLength = 64u << 20;

enum RecordStatus { Record, RowEnd, End, Truncated, Corrupt, Error };

template <typename Source>
class RecordReader {
public:
    using Status = RecordStatus;

    // `source(dst, n)` copies up to n bytes and returns the count, 0 at the end, or a negative value on error.
    RecordReader(Source source, std::size_t bufferSize)
        : m_source(source), m_size(bufferSize < 8 ? 8 : bufferSize), m_buffer(new char[m_size]) {}

    Status next(std::string_view& text) {
        for (;;) {
            const std::size_t available = m_end - m_begin;
            if (available >= 4) {
                std::uint32_t length = 0;
                std::memcpy(&length, m_buffer.get() + m_begin, 4);
                if (length == c_rowEndLength) {
                    m_begin += 4;
                    return RowEnd;
                }
                if (length > c_maxRecordLength) {
                    return Corrupt;
                }
                if (available >= 4 + static_cast<std::size_t>(length)) {
                    text = std::string_view(m_buffer.get() + m_begin + 4, length);
                    m_begin += 4 + length;
                    return Record;
                }
                if (4 + static_cast<std::size_t>(length) > m_size) {
                    grow_i(4 + static_cast<std::size_t>(length));
                }
            }
            const Status filled = fill_i();
            if (filled != Record) {
                return filled;
            }
        }
    }

private:
    // The buffer is never zero-filled: only bytes read from the source are looked at.
    void grow_i(std::size_t needed) {
        std::size_t size = m_size;
        while (size < needed) {
            size *= 2;
        }
        std::unique_ptr<char[]> grown(new char[size]);
        std::memcpy(grown.get(), m_buffer.get() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
        m_buffer = std::move(grown);
        m_size = size;
    }

    Status fill_i() {
        if (m_begin > 0) {
            std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        const long got = m_source(m_buffer.get() + m_end, m_size - m_end);
        if (got < 0) {
            return Error;
        }
        if (got == 0) {
            return m_end == 0 ? End : Truncated;
        }
        m_end += static_cast<std::size_t>(got);
        return Record;
    }

    Source m_source;
    std::size_t m_size;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

template <typename Source>
RecordReader<Source> makeRecordReader(Source source, std::size_t bufferSize) {
    return RecordReader<Source>(source, bufferSize);
}

// Appends one record to `out`.
inline void appendRecord(std::string& out, std::string_view text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&length), 4);
    out.append(text.data(), text.size());
}

}  // namespace hxwriters
