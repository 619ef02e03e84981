// Column store of the over-time text writers: named columns that can be added
// at any row, the cells of the row being built (their texts one after the
// other in one buffer, so a cell costs no allocation), and the finished rows
// written straight into chunks of the writer's pool as compact length-prefixed
// records; a count one more than the one above it takes one byte. When the writer's
// budget is taken, a table that grows moves its full chunks to the writer's
// spill stream; it prints the spilled rows first, then those in memory, so the
// table comes out the same either way. Printed with right-aligned cells.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "textwriter_plugin/column_store_pool.h"

class BackingStoreWrapper {
public:
    // A table with a pool of its own, at the default budget.
    BackingStoreWrapper(const std::string& name, const std::string& emptyValue);
    BackingStoreWrapper(const std::string& name, const std::string& emptyValue,
                        std::shared_ptr<ColumnStorePool> pool);
    ~BackingStoreWrapper();
    BackingStoreWrapper(const BackingStoreWrapper&) = delete;
    BackingStoreWrapper& operator=(const BackingStoreWrapper&) = delete;

    // The new column's index.
    std::uint16_t addColumn(const std::string& name);
    // Sets the pending cell of the column; 1 (with a warning) for a column never added.
    int pushCell(std::string_view value, std::uint16_t column);
    // Sets the pending cell of the column to the decimal text of `count`, as pushCell does. A table
    // keeps the count of one column at hand: its rows' numbers, counted one by one, take a byte each.
    int pushCount(std::uint64_t count, std::uint16_t column);
    // Appends the pending row (missing cells get the empty-cell text) and clears it.
    void rowComplete();
    int pushLine(const std::string&) { return 0; }
    // Prints name, header, rows and an empty line; 0, or 1 without a file or when the store is damaged.
    int flush(FILE* out, const std::string& delimiter, bool leadingNewline);

    std::size_t getColumnCount() const { return m_columnNames.size(); }
    const std::string& getName() const { return m_name; }

private:
    void append_i(const char* data, std::size_t size);
    // Warns of a cell for a column never added; true.
    bool unknownColumn_i(std::uint16_t column) const;
    // A chunk for the next bytes; over the budget the full chunks go to the spill stream first.
    void nextChunk_i();

    std::shared_ptr<ColumnStorePool> m_pool;
    std::vector<ColumnStorePool::Chunk> m_chunks;
    // Bytes used in the last chunk; the others are full.
    std::size_t m_lastFill = 0;
    std::vector<ColumnStorePool::Extent> m_spilled;
    std::uint64_t m_spilledBytes = 0;
    std::string m_name;
    std::string m_emptyValue;
    std::vector<std::string> m_columnNames;
    // Where a pending cell's text lies in m_pendingText; a replaced cell leaves its old text unused there.
    struct PendingCell {
        std::size_t offset = 0;
        std::uint32_t length = 0;
        bool set = false;
        // The count above plus one, without a text.
        bool oneMore = false;
    };
    void compactPending_i();

    std::vector<PendingCell> m_pending;
    // The count pending in a column, and the one the last completed row holds; c_noColumn: none.
    static constexpr std::uint32_t c_noColumn = 0xFFFFFFFFu;
    std::uint32_t m_pendingCountColumn = c_noColumn;
    std::uint64_t m_pendingCount = 0;
    std::uint32_t m_countColumn = c_noColumn;
    std::uint64_t m_countAbove = 0;
    // Columns that were given counts: their printing keeps the text above for the next count.
    std::vector<char> m_counted;
    // Its first m_pendingUsed bytes hold texts; the rest is room for more.
    std::string m_pendingText;
    std::size_t m_pendingUsed = 0;
    // Bytes of m_pendingText that set cells still use.
    std::size_t m_pendingLive = 0;
    std::vector<std::uint64_t> m_widths;
    // A row that does not fit in the room left in the last chunk is built here, then copied in pieces.
    std::string m_row;
};
