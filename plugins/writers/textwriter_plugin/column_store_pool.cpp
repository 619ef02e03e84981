#include "textwriter_plugin/column_store_pool.h"

#include "base/log.h"
#include "textwriter_plugin/text_notes_helpers.h"

ColumnStorePool::ColumnStorePool(std::size_t budget) : m_budget(budget) {}

ColumnStorePool::~ColumnStorePool() = default;

ColumnStorePool::Chunk ColumnStorePool::take() {
    if (!m_free.empty()) {
        ++m_taken;
        const Chunk chunk = m_free.back();
        m_free.pop_back();
        return chunk;
    }
    if (m_slabChunksLeft == 0) {
        m_slabs.push_back(hxwriters::allocateBlock(c_slabSize));
        m_slabChunksLeft = c_slabSize / c_chunkSize;
    }
    ++m_taken;
    const std::size_t index = c_slabSize / c_chunkSize - m_slabChunksLeft--;
    return m_slabs.back().get() + index * c_chunkSize;
}

void ColumnStorePool::give(Chunk chunk) {
    --m_taken;
    m_free.push_back(chunk);
}

bool ColumnStorePool::open_i() {
    if (m_spillStream.open()) {
        return true;
    }
    // The rows stay in memory: nothing is lost, the writer only takes more memory.
    m_spillFailed = true;
    PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING, "WARNING: Failed to initialize buffer.\n");
    return false;
}

bool ColumnStorePool::spill(const std::vector<Chunk>& chunks, Extent& where) {
    if (m_spillFailed || !open_i()) {
        return false;
    }
    std::uint64_t offset = m_end;
    for (const Chunk& chunk : chunks) {
        if (!m_spillStream.writeAt(offset, chunk, c_chunkSize)) {
            // A full disk: this and later spills keep their rows in memory instead; the
            // rows spilled before stay readable.
            m_spillFailed = true;
            return false;
        }
        offset += c_chunkSize;
    }
    where = Extent{m_end, offset - m_end};
    m_end = offset;
    m_spilled += where.length;
    return true;
}

long ColumnStorePool::read(std::uint64_t offset, char* dst, std::size_t n) const {
    return m_spillStream.readAt(offset, dst, n);
}

void ColumnStorePool::release(std::uint64_t bytes) {
    m_spilled -= bytes;
    // No table reads the stream any more: the next spills start it over.
    if (m_spilled == 0 && m_end > 0 && m_spillStream.truncate()) {
        m_end = 0;
    }
}
