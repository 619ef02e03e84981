/*
 * Keeps a table's rows as one stream of compact records and prints them aligned once the column
 * widths are known. pushCell() and pushCount() fill the pending row, rowComplete() encodes it into
 * the chunks, and nextChunk_i() moves full chunks to the pool's spill stream when the pool is
 * full. flush() reads the spilled extents and then the chunks, the order in which the rows were
 * made, and prints through a TablePrinter. Storing and printing must agree on what the row above
 * held, since a count may be stored merely as one more than that.
 */
#include "textwriter_plugin/backing_store_wrapper.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/log.h"
#include "textwriter_plugin/record_reader.h"
#include "textwriter_plugin/text_notes_helpers.h"

namespace {

// Prints a table's text into the pool's line buffer and hands it to the file
// in blocks; a cell costs one size check, not one per append.
class TablePrinter {
public:
    // Buffer and separator are only borrowed and must outlive the printer. The buffer's size is
    // its room; m_used is its fill.
    TablePrinter(std::string& buffer, FILE* out, std::string_view separator)
        : m_buffer(buffer), m_out(out), m_separator(separator) {}

    void text(std::string_view text) {
        std::memcpy(room_i(text.size()), text.data(), text.size());
        m_used += text.size();
    }

    // The cell right-aligned to `width`, after the separator unless it is the row's first.
    void cell(std::string_view text, std::uint64_t width, bool first) {
        // With a two-byte separator, a width of 8 and the text "5", lead is 2 and pad is 7, ten
        // bytes in all. A text wider than the column is printed whole, without padding.
        const std::size_t pad = text.size() < width ? static_cast<std::size_t>(width) - text.size() : 0;
        const std::size_t lead = first ? 0 : m_separator.size();
        char* out = room_i(lead + pad + text.size());
        hxwriters::copyBytes(out, m_separator.data(), lead);
        // sizeof counts the closing zero byte too, so a pad below it never copies that byte.
        if (pad < sizeof c_spaces) {
            hxwriters::copyBytes(out + lead, c_spaces, pad);
        } else {
            std::memset(out + lead, ' ', pad);
        }
        hxwriters::copyBytes(out + lead + pad, text.data(), text.size());
        m_used += lead + pad + text.size();
    }

    void lineEnd() {
        *room_i(1) = '\n';
        // Blocks are handed over only at line ends, so a very long line makes the buffer grow
        // instead.
        if (++m_used >= c_block) {
            write();
        }
    }

    void write() {
        std::fwrite(m_buffer.data(), 1, m_used, m_out);
        m_used = 0;
    }

private:
    static constexpr std::size_t c_block = 65536;
    static constexpr char c_spaces[] = "                ";

    char* room_i(std::size_t n) {
        if (m_used + n > m_buffer.size()) {
            // Growing may move the text, so a returned pointer holds only until the next call.
            m_buffer.resize(std::max(m_used + n, c_block + 4096));
        }
        return &m_buffer[m_used];
    }

    std::string& m_buffer;
    FILE* m_out;
    std::string_view m_separator;
    std::size_t m_used = 0;
};

std::size_t decimalDigits(std::uint64_t value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) {
        ++digits;
    }
    return digits;
}

// The decimal number in `digits` plus one.
void addOne(std::string& digits) {
    // Carries from the right: 199 becomes 200, while 999 turns into 000 and gets a 1 in front.
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return;
        }
        digits[i] = '0';
    }
    digits.insert(digits.begin(), '1');
}

}  // namespace

BackingStoreWrapper::BackingStoreWrapper(const std::string& name, const std::string& emptyValue)
    : BackingStoreWrapper(name, emptyValue, std::make_shared<ColumnStorePool>()) {}

BackingStoreWrapper::BackingStoreWrapper(const std::string& name, const std::string& emptyValue,
                                         std::shared_ptr<ColumnStorePool> pool)
    : m_pool(std::move(pool)), m_name(name), m_emptyValue(emptyValue) {}

BackingStoreWrapper::~BackingStoreWrapper() {
    for (const ColumnStorePool::Chunk chunk : m_chunks) {
        m_pool->give(chunk);
    }
    m_pool->release(m_spilledBytes);
}

void BackingStoreWrapper::nextChunk_i() {
    ColumnStorePool::Extent extent{};
    // Only a table that already has chunks spills, so a new table takes its first chunk even from
    // a full pool. If the spill does not succeed, the chunks stay in memory and one more is taken.
    // append_i() calls this only when there is no chunk or the last one is full; flush() relies on
    // that when it reads every chunk but the last as full.
    if (!m_chunks.empty() && m_pool->full() && m_pool->spill(m_chunks, extent)) {
        // An extent that starts where the last one ends is joined to it: 65536 bytes at offset 0,
        // then more at offset 65536, stay one entry. Bytes of another table in between start a new
        // entry.
        if (!m_spilled.empty() && m_spilled.back().offset + m_spilled.back().length == extent.offset) {
            m_spilled.back().length += extent.length;
        } else {
            m_spilled.push_back(extent);
        }
        m_spilledBytes += extent.length;
        for (const ColumnStorePool::Chunk chunk : m_chunks) {
            m_pool->give(chunk);
        }
        m_chunks.clear();
    }
    m_chunks.push_back(m_pool->take());
    m_lastFill = 0;
}

void BackingStoreWrapper::append_i(const char* data, std::size_t size) {
    while (size > 0) {
        if (m_chunks.empty() || m_lastFill == ColumnStorePool::c_chunkSize) {
            nextChunk_i();
        }
        // A row may be split between chunks: 26 bytes with 16 left put 16 here and 10 into the
        // next chunk.
        const std::size_t piece = std::min(size, ColumnStorePool::c_chunkSize - m_lastFill);
        std::memcpy(m_chunks.back() + m_lastFill, data, piece);
        m_lastFill += piece;
        data += piece;
        size -= piece;
    }
}

std::uint16_t BackingStoreWrapper::addColumn(const std::string& name) {
    // The four vectors grow together, since a column's index is used in each of them. Rows already
    // completed are not touched; flush() fills them up.
    m_columnNames.push_back(name);
    m_widths.push_back(name.size());
    m_pending.emplace_back();
    m_counted.push_back(0);
    return static_cast<std::uint16_t>(m_columnNames.size() - 1);
}

void BackingStoreWrapper::compactPending_i() {
    std::string live;
    for (PendingCell& cell : m_pending) {
        if (cell.set) {
            const std::size_t offset = live.size();
            live.append(m_pendingText, cell.offset, cell.length);
            cell.offset = offset;
        }
    }
    m_pendingUsed = live.size();
    m_pendingText.swap(live);
}

bool BackingStoreWrapper::unknownColumn_i(std::uint16_t column) const {
    PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING,
               "WARNING: Trying to set data for a column %u before adding it to the store.Columns added=%zu\n",
               static_cast<unsigned>(column), m_columnNames.size());
    return true;
}

int BackingStoreWrapper::pushCount(std::uint64_t count, std::uint16_t column) {
    if (column >= m_columnNames.size() && unknownColumn_i(column)) {
        return 1;
    }
    // The one-byte form needs the row just above to hold a count in this same column. After the
    // largest count, m_countAbove + 1 wraps to 0, where addOne() would print a twenty-digit
    // number, so 0 is stored as text.
    if (column == m_countColumn && count == m_countAbove + 1 && count != 0) {
        const std::size_t digits = decimalDigits(count);
        if (digits > m_widths[column]) {
            m_widths[column] = digits;
        }
        PendingCell& cell = m_pending[column];
        m_pendingLive -= cell.set ? cell.length : 0;
        cell = PendingCell{m_pendingUsed, 0, true, true};
    } else {
        char number[24];
        const char* end = std::to_chars(number, number + sizeof number, count).ptr;
        pushCell(std::string_view(number, static_cast<std::size_t>(end - number)), column);
        m_counted[column] = 1;
    }
    // Set after pushCell(), which forgets the pending count of the column it writes.
    m_pendingCountColumn = column;
    m_pendingCount = count;
    return 0;
}

int BackingStoreWrapper::pushCell(std::string_view value, std::uint16_t column) {
    if (column >= m_columnNames.size() && unknownColumn_i(column)) {
        return 1;
    }
    if (value.size() > m_widths[column]) {
        m_widths[column] = value.size();
    }
    PendingCell& cell = m_pending[column];
    // The difference wraps when the new text is shorter, but the unsigned sum still comes out
    // right: with 10 live bytes, replacing 5 by 2 leaves 7.
    m_pendingLive += value.size() - (cell.set ? cell.length : 0);
    // A row that is never completed (its writer failed half-way) keeps being
    // overwritten; the texts it replaced must not pile up.
    if (m_pendingUsed > 2 * m_pendingLive + ColumnStorePool::c_chunkSize) {
        // Unset first, so that compacting drops the text about to be replaced.
        cell.set = false;
        compactPending_i();
    }
    if (m_pendingUsed + value.size() > m_pendingText.size()) {
        m_pendingText.resize(std::max<std::size_t>({256, 2 * m_pendingText.size(), m_pendingUsed + value.size()}));
    }
    cell.offset = m_pendingUsed;
    cell.length = static_cast<std::uint32_t>(value.size());
    cell.set = true;
    cell.oneMore = false;
    // A text put in place of a count must not serve the next row as the number above.
    if (column == m_pendingCountColumn) {
        m_pendingCountColumn = c_noColumn;
    }
    hxwriters::copyBytes(&m_pendingText[m_pendingUsed], value.data(), value.size());
    m_pendingUsed += value.size();
    return 0;
}

void BackingStoreWrapper::rowComplete() {
    using Records = hxwriters::CompactRecords;
    // The exact size with the row-end byte: cells of 7 and 16 bytes take 1 + 7 + 1 + 16 + 1 = 26.
    // It has to match what is written below, because a row that fits goes straight into the chunk.
    std::size_t size = 1;
    for (const PendingCell& cell : m_pending) {
        size += cell.oneMore ? 1 : Records::size(cell.set ? cell.length : m_emptyValue.size());
    }
    const bool fits = !m_chunks.empty() && ColumnStorePool::c_chunkSize - m_lastFill >= size;
    if (!fits) {
        m_row.resize(size);
    }
    char* const row = fits ? m_chunks.back() + m_lastFill : &m_row[0];
    char* out = row;
    for (PendingCell& cell : m_pending) {
        if (cell.oneMore) {
            *out++ = static_cast<char>(Records::c_oneMoreByte);
        } else {
            out = Records::put(out, cell.set ? std::string_view(m_pendingText.data() + cell.offset, cell.length)
                                             : std::string_view(m_emptyValue));
        }
        cell.set = false;
        cell.oneMore = false;
    }
    // The end of a row is a record no cell can produce, so any cell text is safe.
    *out = static_cast<char>(Records::c_rowEndByte);
    // The completed row becomes the row above. If it has no pending count, m_countColumn becomes
    // c_noColumn, which no 16-bit index equals, so the next count is stored in full.
    m_countColumn = m_pendingCountColumn;
    m_countAbove = m_pendingCount;
    m_pendingCountColumn = c_noColumn;
    m_pendingUsed = 0;
    m_pendingLive = 0;
    if (fits) {
        m_lastFill += size;
    } else {
        append_i(row, size);
    }
}

// The reading positions are local and the stored rows stay as they are, so a later flush prints
// them again. A row not yet completed is left out.
int BackingStoreWrapper::flush(FILE* out, const std::string& delimiter, bool leadingNewline) {
    if (out == nullptr) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING,
                   "WARNING: Please provide a valid output file to write\n");
        return 1;
    }
    const std::string separator = delimiter + " ";
    TablePrinter printer(m_pool->flushLine(), out, separator);
    if (leadingNewline) {
        printer.lineEnd();
    }
    printer.text(m_name);
    printer.lineEnd();
    for (std::size_t column = 0; column < m_columnNames.size(); ++column) {
        printer.cell(m_columnNames[column], m_widths[column], column == 0);
    }
    printer.lineEnd();

    // The spilled rows first, then those still in memory.
    std::size_t extent = 0;
    std::uint64_t extentRead = 0;
    std::size_t chunk = 0;
    std::size_t chunkRead = 0;
    // Takes the last chunk as full, which is close enough for choosing a buffer between 4096 and
    // 65536 bytes.
    const std::uint64_t total = m_spilledBytes + m_chunks.size() * ColumnStorePool::c_chunkSize;
    const std::size_t bufferSize =
        static_cast<std::size_t>(std::max<std::uint64_t>(4096, std::min<std::uint64_t>(total, 0x10000)));
    auto reader = hxwriters::makeRecordReader<hxwriters::CompactRecords>(
        [this, &extent, &extentRead, &chunk, &chunkRead](char* dst, std::size_t n) -> long {
            while (extent < m_spilled.size()) {
                const ColumnStorePool::Extent& spilled = m_spilled[extent];
                if (extentRead == spilled.length) {
                    ++extent;
                    extentRead = 0;
                    continue;
                }
                // Stops at the end of the extent, as the bytes behind it may belong to another
                // table.
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(n, spilled.length - extentRead));
                const long got = m_pool->read(spilled.offset + extentRead, dst, want);
                if (got <= 0) {
                    // A spill stream shorter than what was written to it is damaged, like a failed read.
                    return -1;
                }
                extentRead += static_cast<std::uint64_t>(got);
                return got;
            }
            while (chunk < m_chunks.size()) {
                const std::size_t size = chunk + 1 == m_chunks.size() ? m_lastFill : ColumnStorePool::c_chunkSize;
                if (chunkRead == size) {
                    ++chunk;
                    chunkRead = 0;
                    continue;
                }
                const std::size_t piece = std::min(n, size - chunkRead);
                std::memcpy(dst, m_chunks[chunk] + chunkRead, piece);
                chunkRead += piece;
                return static_cast<long>(piece);
            }
            return 0;
        },
        bufferSize);
    int result = 0;
    std::size_t column = 0;
    std::string_view text;
    // The texts above, kept for the columns given counts: a count may be the one above plus one.
    std::vector<std::string> above(m_columnNames.size());
    bool reading = true;
    while (reading) {
        switch (reader.next(text)) {
        case hxwriters::Record:
            printer.cell(text, column < m_widths.size() ? m_widths[column] : 0, column == 0);
            if (column < m_counted.size() && m_counted[column] != 0) {
                above[column].assign(text.data(), text.size());
            }
            ++column;
            break;
        case hxwriters::OneMore: {
            std::string_view cell;
            if (column < above.size()) {
                // The kept text is raised in place, so a run of these records counts on: 8, 9, 10.
                addOne(above[column]);
                cell = above[column];
            }
            printer.cell(cell, column < m_widths.size() ? m_widths[column] : 0, column == 0);
            ++column;
            break;
        }
        case hxwriters::RowEnd:
            // Rows completed before a column was added have fewer records and get the empty-cell
            // text here.
            for (; column < m_columnNames.size(); ++column) {
                printer.cell(m_emptyValue, m_widths[column], column == 0);
            }
            printer.lineEnd();
            column = 0;
            break;
        case hxwriters::End:
            reading = false;
            break;
        default:
            PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING,
                       "WARNING: The store of table %s ends inside a record; the rest of the table is lost\n",
                       m_name.c_str());
            result = 1;
            reading = false;
            break;
        }
    }
    printer.lineEnd();
    // lineEnd() writes only once a block is full, so the rest goes out here, also after a damaged
    // store.
    printer.write();
    return result;
}
