#include "textwriter_plugin/backing_store_wrapper.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "textwriter_plugin/record_reader.h"
#include "textwriter_plugin/text_notes_helpers.h"

namespace {

constexpr unsigned long c_memoryWindow = 0x100000;

}  // namespace

BackingStoreWrapper::BackingStoreWrapper(const std::string& name, const std::string& emptyValue)
    : m_name(name), m_emptyValue(emptyValue) {}

void BackingStoreWrapper::spill_i() {
    if (!m_store && !m_spillFailed) {
        try {
            m_store = std::make_unique<pwr::HXExtensibleBackingStore>(c_memoryWindow);
        } catch (const char*) {
            // The rows stay in memory: nothing is lost, the table only takes more memory.
            m_spillFailed = true;
            PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING, "WARNING: Failed to initialize buffer.\n");
        }
    }
    if (!m_store) {
        return;
    }
    if (m_store->write(m_memory.data(), m_memory.size()) != m_memory.size()) {
        m_lostRows = true;
    }
    m_memory.clear();
    if (m_memory.capacity() > c_memoryWindow) {
        m_memory.shrink_to_fit();
    }
    m_memory.reserve(c_memoryWindow);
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
    // At most the memory window is held in memory; the rest goes to the spill store.
    if (!m_memory.empty() && m_memory.size() + m_row.size() > c_memoryWindow && !m_spillFailed) {
        spill_i();
    }
    m_memory += m_row;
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
    std::string line;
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
    pwr::HXExtensibleBackingStore* store = m_store.get();
    if (store != nullptr) {
        store->resetForRead();
    }
    const std::string& memory = m_memory;
    std::size_t memoryRead = 0;
    const std::size_t total = (store != nullptr ? store->size() : 0) + memory.size();
    const std::size_t bufferSize = std::max<std::size_t>(4096, std::min<std::size_t>(total, c_memoryWindow));
    auto reader = hxwriters::makeRecordReader(
        [store, &memory, &memoryRead](char* dst, std::size_t n) -> long {
            if (store != nullptr) {
                const std::size_t got = store->read(dst, n);
                if (got == static_cast<std::size_t>(-1)) {
                    return -1;
                }
                if (got > 0) {
                    return static_cast<long>(got);
                }
            }
            const std::size_t piece = std::min(n, memory.size() - memoryRead);
            std::memcpy(dst, memory.data() + memoryRead, piece);
            memoryRead += piece;
            return static_cast<long>(piece);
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
    if (m_lostRows) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING,
                   "WARNING: Rows of table %s could not be stored and are missing\n", m_name.c_str());
        result = 1;
    }
    return result;
}
