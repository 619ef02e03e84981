/*
 * Supplies raw memory through allocateBlock, on which BlockCache builds reuse of single large
 * blocks and ChunkArena the cutting of slabs into chunks.
 */
#include "writer_plugins/bulk_memory.h"

#include <sys/mman.h>

#include <new>

namespace hxwriters {

Block allocateBlock(std::size_t size) {
    if (size < c_largePageSize) {
        // malloc(0) may return null, which would be mistaken for exhausted memory.
        Block block(static_cast<char*>(std::malloc(size == 0 ? 1 : size)));
        if (!block) {
            throw std::bad_alloc();
        }
        return block;
    }
    // Rounds up to a multiple of the alignment, as aligned_alloc expects: 3 MiB becomes 4.
    const std::size_t rounded = (size + c_largePageSize - 1) / c_largePageSize * c_largePageSize;
    Block block(static_cast<char*>(std::aligned_alloc(c_largePageSize, rounded)));
    if (!block) {
        throw std::bad_alloc();
    }
    // Only a hint: without large pages the block is ordinary memory.
    madvise(block.get(), rounded, MADV_HUGEPAGE);
    return block;
}

Block BlockCache::takeLarge() {
    if (m_kept.empty()) {
        return allocateBlock(c_largePageSize);
    }
    Block block = std::move(m_kept.back());
    m_kept.pop_back();
    return block;
}

void BlockCache::giveLarge(Block block) {
    // Counts the incoming block too, so a 5 MiB limit keeps two.
    if ((m_kept.size() + 1) * c_largePageSize <= m_limit) {
        m_kept.push_back(std::move(block));
    }
}

char* ChunkArena::take() {
    constexpr std::size_t c_perSlab = c_largePageSize / c_chunkSize;
    const std::size_t slab = m_taken / c_perSlab;
    if (slab == m_slabs.size()) {
        m_slabs.push_back(allocateBlock(c_largePageSize));
    }
    // A slab holds 32 chunks; with 33 taken, the next is slab 1 at offset 64 KiB.
    return m_slabs[slab].get() + (m_taken++ % c_perSlab) * c_chunkSize;
}

void ChunkArena::reset() {
    m_taken = 0;
    const std::size_t kept = m_keptLimit / c_largePageSize;
    if (m_slabs.size() > kept) {
        m_slabs.resize(kept);
    }
}

}  // namespace hxwriters
