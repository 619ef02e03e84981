// Column store of the over-time text writers: named columns that can be added
// at any row, the cells of the row being built, and the finished rows kept as
// length-prefixed records: in memory up to 1 MiB, beyond that in an engine
// backing store with its private temporary file, made only then, so the many
// small tables of a run hold no open file. Printed with right-aligned cells.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "buffer/backing_store.h"

class BackingStoreWrapper {
public:
    BackingStoreWrapper(const std::string& name, const std::string& emptyValue);
    BackingStoreWrapper(const BackingStoreWrapper&) = delete;
    BackingStoreWrapper& operator=(const BackingStoreWrapper&) = delete;

    // The new column's index.
    std::uint16_t addColumn(const std::string& name);
    // Sets the pending cell of the column; 1 (with a warning) for a column never added.
    int pushCell(const std::string& value, std::uint16_t column);
    // Appends the pending row (missing cells get the empty-cell text) and clears it.
    void rowComplete();
    int pushLine(const std::string&) { return 0; }
    // Prints name, header, rows and an empty line; 0, or 1 without a file or when the store is damaged.
    int flush(FILE* out, const std::string& delimiter, bool leadingNewline);

    std::size_t getColumnCount() const { return m_columnNames.size(); }
    const std::string& getName() const { return m_name; }

private:
    void appendAligned_i(std::string& line, const char* text, std::size_t size, std::size_t column) const;
    // Moves the rows held in memory to the spill store, making it on first use.
    void spill_i();

    std::string m_memory;
    std::unique_ptr<pwr::HXExtensibleBackingStore> m_store;
    bool m_spillFailed = false;
    bool m_lostRows = false;
    std::string m_name;
    std::string m_emptyValue;
    std::vector<std::string> m_columnNames;
    std::vector<std::string> m_pending;
    std::vector<bool> m_pendingSet;
    std::vector<std::uint64_t> m_widths;
    std::string m_row;
};
