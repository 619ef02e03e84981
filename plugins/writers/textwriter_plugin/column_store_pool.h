// The memory of one writer's column stores: a budget shared by all its tables,
// handed out in fixed-size chunks that go back to the pool when a table ends,
// so the next tables (and the next run) reuse them instead of faulting in fresh
// pages. The chunks are cut from 2 MiB slabs, so that the system can back them
// with large pages: a few faults per slab instead of one per 4 KiB page, and
// the many tables a writer fills in turn stay within reach of the address
// translation caches. A table that needs a chunk while the budget is taken moves its full
// chunks to the writer's one spill stream, a private temporary file made on the
// first spill and rewound once no table holds spilled bytes any more. A table
// always holds the chunk it fills, so many small tables may pass the budget by
// one chunk each; they never spill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "writer_plugins/bulk_memory.h"
#include "writer_plugins/spill_file.h"

class ColumnStorePool {
public:
    static constexpr std::size_t c_chunkSize = 64 * 1024;
    static constexpr std::size_t c_defaultBudget = 64u << 20;

    static constexpr std::size_t c_slabSize = hxwriters::c_largePageSize;

    // A chunk's memory; the pool's slabs own it.
    using Chunk = char*;
    struct Extent {
        std::uint64_t offset;
        std::uint64_t length;
    };

    explicit ColumnStorePool(std::size_t budget = c_defaultBudget);
    ~ColumnStorePool();
    ColumnStorePool(const ColumnStorePool&) = delete;
    ColumnStorePool& operator=(const ColumnStorePool&) = delete;

    // A reused chunk if one is free, else a fresh one; it counts against the budget until given back.
    Chunk take();
    void give(Chunk chunk);
    // Whether one more chunk would pass the budget.
    bool full() const { return (m_taken + 1) * c_chunkSize > m_budget; }

    // Writes the chunks one after the other at the end of the spill stream; false (nothing
    // written as far as the caller is concerned) when the stream cannot be made or written.
    bool spill(const std::vector<Chunk>& chunks, Extent& where);
    // Up to n bytes of the stream at offset; a negative value on a read error.
    long read(std::uint64_t offset, char* dst, std::size_t n) const;
    // Spilled bytes no table needs any more.
    void release(std::uint64_t bytes);

    std::uint64_t spilledBytes() const { return m_spilled; }
    // The text buffer the tables print through, one after the other: kept, so that each
    // table's print does not grow a fresh one and hand it back to the system after.
    std::string& flushLine() { return m_flushLine; }

private:
    bool open_i();

    std::size_t m_budget;
    std::size_t m_taken = 0;
    std::vector<hxwriters::Block> m_slabs;
    // Chunks of the last slab not handed out yet.
    std::size_t m_slabChunksLeft = 0;
    std::vector<Chunk> m_free;
    hxwriters::SpillFile m_spillStream;
    bool m_spillFailed = false;
    std::uint64_t m_end = 0;
    std::uint64_t m_spilled = 0;
    std::string m_flushLine;
};
