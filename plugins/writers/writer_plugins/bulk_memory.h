// Memory for the writers' bulk buffers (column store chunks, pending messages,
// series points): blocks of 2 MiB or more are aligned to 2 MiB and marked for
// large pages. Filling them then costs one fault per 2 MiB instead of one per
// 4 KiB page, and a writer that fills many buffers in turn stays within reach
// of the address-translation caches. Smaller blocks are plain allocations.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

namespace hxwriters {

constexpr std::size_t c_largePageSize = 2u << 20;

struct FreeBlock {
    void operator()(char* block) const { std::free(block); }
};
using Block = std::unique_ptr<char[], FreeBlock>;

// `size` bytes, uninitialised; throws std::bad_alloc when there is no memory.
Block allocateBlock(std::size_t size);

// Large-page blocks a writer's buffers are done with, kept up to a limit for
// its next file (a continuous run) or its next run: these fill memory that is
// already mapped instead of faulting in and clearing fresh pages.
class BlockCache {
public:
    explicit BlockCache(std::size_t limit) : m_limit(limit) {}

    // A block of c_largePageSize bytes, a kept one when there is one.
    Block takeLarge();
    // Keeps a block of c_largePageSize bytes while the kept ones stay within the limit; frees it otherwise.
    void giveLarge(Block block);

private:
    std::size_t m_limit;
    std::vector<Block> m_kept;
};

// Chunks of one size cut from large-page slabs and all handed back at once:
// for buffers that end together, as a writer's series do when it starts a new
// collection. The slabs are kept, up to a limit, for the next collection.
class ChunkArena {
public:
    static constexpr std::size_t c_chunkSize = std::size_t{64} << 10;

    explicit ChunkArena(std::size_t keptLimit) : m_keptLimit(keptLimit) {}

    // c_chunkSize bytes, valid until reset().
    char* take();
    // Every chunk taken is free again.
    void reset();

private:
    std::size_t m_keptLimit;
    std::vector<Block> m_slabs;
    std::size_t m_taken = 0;
};

}  // namespace hxwriters
