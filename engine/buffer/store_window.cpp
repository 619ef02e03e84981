/*
 * Backs a record store's window with heap memory and recycles large blocks through one pool shared
 * by the process. Growing a window takes a block from the pool or the heap, copies the held bytes
 * over, then releases the old block. Pool and window apply the same c_pooledFrom threshold when
 * taking and giving back, and a mutex guards the pool's list and byte count.
 */
#include "buffer/store_window.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace pwr {

namespace {

using Memory = StoreWindow::Memory;
using Pages = StoreWindow::Pages;

// Throws std::bad_alloc.
Memory allocate(size_t capacity, Pages pages) {
    void* memory = nullptr;
    if (pages == Pages::Huge) {
        // aligned_alloc expects a size that is a multiple of the alignment; resize rounds
        // huge-page capacities up before they get here.
        memory = std::aligned_alloc(StoreWindow::c_hugePage, capacity);
        if (memory != nullptr) {
            // Only advice: without huge pages the memory is as good as any.
            madvise(memory, capacity, MADV_HUGEPAGE);
        }
    } else {
        memory = std::malloc(capacity);
    }
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return Memory(static_cast<char*>(memory));
}

class WindowPool {
public:
    Memory take(size_t capacity, Pages pages) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_free.begin(); it != m_free.end(); ++it) {
                // Only an exact capacity and page kind match, so the caller's recorded capacity
                // stays true for the block it gets.
                if (it->capacity == capacity && it->pages == pages) {
                    Memory memory = std::move(it->memory);
                    m_free.erase(it);
                    m_bytes -= capacity;
                    return memory;
                }
            }
        }
        // Runs after the lock's scope has ended, so a slow allocation does not hold up other
        // threads.
        return allocate(capacity, pages);
    }

    void give(Memory memory, size_t capacity, Pages pages) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // A block that would push the pool past its limit is not stored; its owner, the parameter,
        // frees it.
        if (m_bytes + capacity <= StoreWindow::c_pooledBytes) {
            m_free.push_back(Released{capacity, pages, std::move(memory)});
            m_bytes += capacity;
        }
    }

    size_t bytes() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    struct Released {
        size_t capacity;
        Pages pages;
        Memory memory;
    };

    std::mutex m_mutex;
    std::vector<Released> m_free;
    size_t m_bytes = 0;
};

// Never destroyed: stores that live in static storage give their windows back during exit.
WindowPool& pool() {
    static WindowPool* const s_pool = new WindowPool();
    return *s_pool;
}

}  // namespace

void StoreWindow::FreeMemory::operator()(char* memory) const { std::free(memory); }

StoreWindow::~StoreWindow() {
    if (m_capacity >= c_pooledFrom) {
        pool().give(std::move(m_memory), m_capacity, m_pages);
    }
}

void StoreWindow::resize(size_t size, size_t capacity) {
    // Shrinking changes only m_size and keeps the memory for later growth.
    if (size > m_capacity) {
        capacity = std::max(capacity, size);
        if (m_pages == Pages::Huge) {
            // For example, 3 MiB becomes 4 MiB with 2 MiB pages.
            capacity = (capacity + c_hugePage - 1) / c_hugePage * c_hugePage;
        }
        // Taken before the old block is touched: if this throws, the window is unchanged.
        Memory memory = capacity >= c_pooledFrom ? pool().take(capacity, m_pages) : allocate(capacity, m_pages);
        if (m_size > 0) {
            std::memcpy(memory.get(), m_memory.get(), m_size);
        }
        if (m_capacity >= c_pooledFrom) {
            pool().give(std::move(m_memory), m_capacity, m_pages);
        }
        m_memory = std::move(memory);
        m_capacity = capacity;
    }
    m_size = size;
}

size_t StoreWindow::pooledBytes() { return pool().bytes(); }

}  // namespace pwr
