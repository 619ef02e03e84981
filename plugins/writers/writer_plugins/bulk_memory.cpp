#include "writer_plugins/bulk_memory.h"

#include <sys/mman.h>

#include <new>

namespace hxwriters {

Block allocateBlock(std::size_t size) {
    if (size < c_largePageSize) {
        Block block(static_cast<char*>(std::malloc(size == 0 ? 1 : size)));
        if (!block) {
            throw std::bad_alloc();
        }
        return block;
    }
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
    if ((m_kept.size() + 1) * c_largePageSize <= m_limit) {
        m_kept.push_back(std::move(block));
    }
}

}  // namespace hxwriters
