#include "textwriter_plugin/column_store_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/log.h"
#include "textwriter_plugin/text_notes_helpers.h"
#include "utils/file_utils.h"

ColumnStorePool::ColumnStorePool(std::size_t budget) : m_budget(budget) {}

ColumnStorePool::~ColumnStorePool() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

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
    if (m_fd >= 0) {
        return true;
    }
    // A fresh, private file of this process, unlinked at once: it goes with the descriptor.
    const std::string dir = pwr::hx_temp_directory_path();
    std::string name = dir + "_halv_" + std::to_string(getpid()) + "_XXXXXX";
    m_fd = dir.empty() ? -1 : mkostemp(&name[0], O_CLOEXEC);
    if (m_fd < 0) {
        // The rows stay in memory: nothing is lost, the writer only takes more memory.
        m_spillFailed = true;
        PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING, "WARNING: Failed to initialize buffer.\n");
        return false;
    }
    unlink(name.c_str());
    return true;
}

bool ColumnStorePool::spill(const std::vector<Chunk>& chunks, Extent& where) {
    if (m_spillFailed || !open_i()) {
        return false;
    }
    std::uint64_t offset = m_end;
    for (const Chunk& chunk : chunks) {
        std::size_t done = 0;
        while (done < c_chunkSize) {
            const ssize_t wrote = pwrite(m_fd, chunk + done, c_chunkSize - done, static_cast<off_t>(offset));
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                // A full disk: this and later spills keep their rows in memory instead; the
                // rows spilled before stay readable.
                m_spillFailed = true;
                return false;
            }
            done += static_cast<std::size_t>(wrote);
            offset += static_cast<std::uint64_t>(wrote);
        }
    }
    where = Extent{m_end, offset - m_end};
    m_end = offset;
    m_spilled += where.length;
    return true;
}

long ColumnStorePool::read(std::uint64_t offset, char* dst, std::size_t n) const {
    for (;;) {
        const ssize_t got = pread(m_fd, dst, n, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
}

void ColumnStorePool::release(std::uint64_t bytes) {
    m_spilled -= bytes;
    if (m_spilled == 0 && m_fd >= 0) {
        // No table reads the stream any more: the next spills start it over.
        if (ftruncate(m_fd, 0) == 0) {
            m_end = 0;
        }
    }
}
