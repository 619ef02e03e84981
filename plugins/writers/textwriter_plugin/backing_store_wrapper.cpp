#include "textwriter_plugin/backing_store_wrapper.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "textwriter_plugin/record_reader.h"
#include "textwriter_plugin/text_notes_helpers.h"

BackingStoreWrapper::BackingStoreWrapper(const std::string& name, const std::string& emptyValue)
    : BackingStoreWrapper(name, emptyValue, std::make_shared<ColumnStorePool>()) {}

BackingStoreWrapper::BackingStoreWrapper(const std::string& name, const std::string& emptyValue,
                                         std::shared_ptr<ColumnStorePool> pool)
    : m_pool(std::move(pool)), m_name(name), m_emptyValue(emptyValue) {}

BackingStoreWrapper::~BackingStoreWrapper() {
    for (ColumnStorePool::Chunk& chunk : m_chunks) {
        m_pool->give(std::move(chunk));
    }
    m_pool->release(m_spilledBytes);
}

void BackingStoreWrapper::nextChunk_i() {
    ColumnStorePool::Extent extent{};
    if (!m_chunks.empty() && m_pool->full() && m_pool->spill(m_chunks, extent)) {
        if (!m_spilled.empty() && m_spilled.back().offset + m_spilled.back().length == extent.offset) {
            m_spilled.back().length += extent.length;
        } else {
            m_spilled.push_back(extent);
        }
        m_spilledBytes += extent.length;
        for (ColumnStorePool::Chunk& chunk : m_chunks) {
            m_pool->give(std::move(chunk));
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
        const std::size_t piece = std::min(size, ColumnStorePool::c_chunkSize - m_lastFill);
        std::memcpy(m_chunks.back().get() + m_lastFill, data, piece);
        m_lastFill += piece;
        data += piece;
        size -= piece;
    }
}

std::uint16_t BackingStoreWrapper::addColumn(const std::string& name) {
    m_columnNames.push_back(name);
    m_widths.push_back(name.size());
    m_pending.emplace_back();
    m_pendingSet.push_back(false);
    return static_cast<std::uint16_t>(m_columnNames.size() - 1);
}

int BackingStoreWrapper::pushCell(const std::string& value, std::uint16_t column) {
    if (column >= m_columnNames.size()) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING,
                   "WARNING: Trying to set data for a column %u before adding it to the store.Columns added=%zu\n",
                   static_cast<unsigned>(column), m_columnNames.size());
        return 1;
    }
    if (value.size() > m_widths[column]) {
        m_widths[column] = value.size();
    }
    m_pending[column] = value;
    m_pendingSet[column] = true;
    return 0;
}

void BackingStoreWrapper::rowComplete() {
    m_row.clear();
    for (std::size_t column = 0; column < m_columnNames.size(); ++column) {
        hxwriters::appendRecord(m_row, m_pendingSet[column] ? m_pending[column] : m_emptyValue);
        m_pendingSet[column] = false;
    }
    // The end of a row is a record no cell can produce, so any cell text is safe.
    const std::uint32_t rowEnd = hxwriters::c_rowEndLength;
    m_row.append(reinterpret_cast<const char*>(&rowEnd), 4);
    append_i(m_row.data(), m_row.size());
}

void BackingStoreWrapper::appendAligned_i(std::string& line, const char* text, std::size_t size,
                                          std::size_t column) const {
    const std::uint64_t width = column < m_widths.size() ? m_widths[column] : 0;
    if (size < width) {
        line.append(width - size, ' ');
    }
    line.append(text, size);
}

int BackingStoreWrapper::flush(FILE* out, const std::string& delimiter, bool leadingNewline) {
    if (out == nullptr) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING,
                   "WARNING: Please provide a valid output file to write\n");
        return 1;
    }
    const std::string separator = delimiter + " ";
    std::string& line = m_pool->flushLine();
    line.clear();
    if (leadingNewline) {
        line += "\n";
    }
    line += m_name;
    line += "\n";
    for (std::size_t column = 0; column < m_columnNames.size(); ++column) {
        if (column > 0) {
            line += separator;
        }
        appendAligned_i(line, m_columnNames[column].data(), m_columnNames[column].size(), column);
    }
    line += "\n";

    // The spilled rows first, then those still in memory.
    std::size_t extent = 0;
    std::uint64_t extentRead = 0;
    std::size_t chunk = 0;
    std::size_t chunkRead = 0;
    const std::uint64_t total = m_spilledBytes + m_chunks.size() * ColumnStorePool::c_chunkSize;
    const std::size_t bufferSize =
        static_cast<std::size_t>(std::max<std::uint64_t>(4096, std::min<std::uint64_t>(total, 0x10000)));
    auto reader = hxwriters::makeRecordReader(
        [this, &extent, &extentRead, &chunk, &chunkRead](char* dst, std::size_t n) -> long {
            while (extent < m_spilled.size()) {
                const ColumnStorePool::Extent& spilled = m_spilled[extent];
                if (extentRead == spilled.length) {
                    ++extent;
                    extentRead = 0;
                    continue;
                }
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
                std::memcpy(dst, m_chunks[chunk].get() + chunkRead, piece);
                chunkRead += piece;
                return static_cast<long>(piece);
            }
            return 0;
        },
        bufferSize);
    int result = 0;
    std::size_t column = 0;
    std::string_view text;
    bool reading = true;
    while (reading) {
        switch (reader.next(text)) {
        case hxwriters::Record:
            if (column > 0) {
                line += separator;
            }
            appendAligned_i(line, text.data(), text.size(), column);
            ++column;
            break;
        case hxwriters::RowEnd:
            for (; column < m_columnNames.size(); ++column) {
                if (column > 0) {
                    line += separator;
                }
                appendAligned_i(line, m_emptyValue.data(), m_emptyValue.size(), column);
            }
            line += "\n";
            column = 0;
            if (line.size() >= 65536) {
                std::fwrite(line.data(), 1, line.size(), out);
                line.clear();
            }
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
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    return result;
}
