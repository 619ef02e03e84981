// Reads back the length-prefixed cell records that the text writers spool,
// from any byte source, through one buffer that grows only for a record larger
// than itself. A record cut short by the end of the source (a full disk, a
// killed writer) ends the reading as Truncated instead of being retried. Two
// encodings share the reading: the spool's {u32 length, host order; bytes} and
// the column store's compact one (see CompactRecords).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace hxwriters {

// Length value of the out-of-band end-of-row record of the column store.
constexpr std::uint32_t c_rowEndLength = 0xFFFFFFFFu;
// Larger lengths cannot come from the writers: the spool is corrupt.
constexpr std::uint32_t c_maxRecordLength = 64u << 20;

// OneMore: the cell is the number above it (in the same column of the row
// before) plus one.
enum RecordStatus { Record, RowEnd, OneMore, End, Truncated, Corrupt, Error };

// What a record's header says: `size` header bytes (0: more bytes are needed
// to tell), then `length` text bytes (a Record), or a record without text.
struct RecordHeader {
    std::size_t size = 0;
    std::uint32_t length = 0;
    RecordStatus kind = Record;
};

// {u32 length, host order; bytes}; the length c_rowEndLength ends a row.
struct WideRecords {
    static RecordHeader header(const char* data, std::size_t available) {
        RecordHeader header;
        if (available >= 4) {
            std::memcpy(&header.length, data, 4);
            header.size = 4;
            header.kind = header.length == c_rowEndLength ? RowEnd : Record;
        }
        return header;
    }
};

// memcpy for the few bytes of a cell, without a library call for the short ones.
inline void copyBytes(char* out, const char* in, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(out, in, 8);
        std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(out, in, 4);
        std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n > 0 && n < 4) {
        out[0] = in[0];
        out[n / 2] = in[n / 2];
        out[n - 1] = in[n - 1];
    } else if (n > 16) {
        std::memcpy(out, in, n);
    }
}

// One byte a header for the short cells most tables hold: a byte below
// c_oneMoreByte is the text's length; c_oneMoreByte stands for a count one
// more than the one above, so a column that counts rows takes a byte a row;
// c_rowEndByte ends a row, and c_wideLengthByte is followed by a u32 length
// (host order).
struct CompactRecords {
    static constexpr unsigned char c_oneMoreByte = 0xFD;
    static constexpr unsigned char c_rowEndByte = 0xFE;
    static constexpr unsigned char c_wideLengthByte = 0xFF;

    static RecordHeader header(const char* data, std::size_t available) {
        RecordHeader header;
        if (available == 0) {
            return header;
        }
        const auto first = static_cast<unsigned char>(data[0]);
        if (first < c_oneMoreByte) {
            header.size = 1;
            header.length = first;
        } else if (first != c_wideLengthByte) {
            header.size = 1;
            header.kind = first == c_oneMoreByte ? OneMore : RowEnd;
        } else if (available >= 5) {
            header.size = 5;
            std::memcpy(&header.length, data + 1, 4);
        }
        return header;
    }

    // The bytes a record of `length` text bytes takes.
    static std::size_t size(std::size_t length) { return (length < c_oneMoreByte ? 1 : 5) + length; }

    // Writes the record at `out` (room for size(text.size()) bytes); answers the byte after it.
    static char* put(char* out, std::string_view text) {
        const auto length = static_cast<std::uint32_t>(text.size());
        if (length < c_oneMoreByte) {
            *out++ = static_cast<char>(length);
        } else {
            *out++ = static_cast<char>(c_wideLengthByte);
            std::memcpy(out, &length, 4);
            out += 4;
        }
        copyBytes(out, text.data(), length);
        return out + length;
    }
};

template <typename Source, typename Encoding = WideRecords>
class RecordReader {
public:
    using Status = RecordStatus;

    // `source(dst, n)` copies up to n bytes and returns the count, 0 at the end, or a negative value on error.
    RecordReader(Source source, std::size_t bufferSize)
        : m_source(source), m_size(bufferSize < 8 ? 8 : bufferSize), m_buffer(new char[m_size]) {}

    Status next(std::string_view& text) {
        for (;;) {
            const std::size_t available = m_end - m_begin;
            const RecordHeader header = Encoding::header(m_buffer.get() + m_begin, available);
            if (header.size > 0) {
                if (header.kind != Record) {
                    m_begin += header.size;
                    return header.kind;
                }
                if (header.length > c_maxRecordLength) {
                    return Corrupt;
                }
                const std::size_t record = header.size + static_cast<std::size_t>(header.length);
                if (available >= record) {
                    text = std::string_view(m_buffer.get() + m_begin + header.size, header.length);
                    m_begin += record;
                    return Record;
                }
                if (record > m_size) {
                    grow_i(record);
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

template <typename Encoding = WideRecords, typename Source>
RecordReader<Source, Encoding> makeRecordReader(Source source, std::size_t bufferSize) {
    return RecordReader<Source, Encoding>(source, bufferSize);
}

// Appends one record to `out`.
inline void appendRecord(std::string& out, std::string_view text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&length), 4);
    out.append(text.data(), text.size());
}

}  // namespace hxwriters
