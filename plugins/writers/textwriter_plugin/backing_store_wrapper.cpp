#include "textwriter_plugin/backing_store_wrapper.h"

#include <algorithm>

#include "base/log.h"
#include "textwriter_plugin/record_reader.h"
#include "textwriter_plugin/text_notes_helpers.h"

namespace {

constexpr unsigned long c_memoryWindow = 0x100000;

}  // namespace

BackingStoreWrapper::BackingStoreWrapper(const std::string& name, const std::string& emptyValue)
    : m_store(std::make_unique<pwr::HXExtensibleBackingStore>(c_memoryWindow)), m_name(name), m_emptyValue(emptyValue) {}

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
    m_store->write(m_row.data(), m_row.size());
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

    m_store->resetForRead();
    pwr::HXExtensibleBackingStore* store = m_store.get();
    const std::size_t bufferSize = std::max<std::size_t>(4096, std::min<std::size_t>(store->size(), c_memoryWindow));
    auto reader = hxwriters::makeRecordReader(
        [store](char* dst, std::size_t n) -> long {
            const std::size_t got = store->read(dst, n);
            return got == static_cast<std::size_t>(-1) ? -1 : static_cast<long>(got);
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
