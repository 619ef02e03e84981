#include "buffer/store_window.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace pwr {

namespace {

class WindowPool {
public:
    std::unique_ptr<char[]> take(size_t capacity) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_free.begin(); it != m_free.end(); ++it) {
                if (it->first == capacity) {
                    std::unique_ptr<char[]> memory = std::move(it->second);
                    m_free.erase(it);
                    m_bytes -= capacity;
                    return memory;
                }
            }
        }
        return std::unique_ptr<char[]>(new char[capacity]);
    }

    void give(std::unique_ptr<char[]> memory, size_t capacity) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bytes + capacity <= StoreWindow::c_pooledBytes) {
            m_free.emplace_back(capacity, std::move(memory));
            m_bytes += capacity;
        }
    }

    size_t bytes() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<size_t, std::unique_ptr<char[]>>> m_free;
    size_t m_bytes = 0;
};

// Never destroyed: stores that live in static storage give their windows back during exit.
WindowPool& pool() {
    static WindowPool* const s_pool = new WindowPool();
    return *s_pool;
}

}  // namespace

StoreWindow::~StoreWindow() {
    if (m_capacity >= c_pooledFrom) {
        pool().give(std::move(m_memory), m_capacity);
    }
}

void StoreWindow::resize(size_t size, size_t capacity) {
    if (size > m_capacity) {
        capacity = std::max(capacity, size);
        std::unique_ptr<char[]> memory =
            capacity >= c_pooledFrom ? pool().take(capacity) : std::unique_ptr<char[]>(new char[capacity]);
        if (m_size > 0) {
            std::memcpy(memory.get(), m_memory.get(), m_size);
        }
        if (m_capacity >= c_pooledFrom) {
            pool().give(std::move(m_memory), m_capacity);
        }
        m_memory = std::move(memory);
        m_capacity = capacity;
    }
    m_size = size;
}

size_t StoreWindow::pooledBytes() { return pool().bytes(); }

}  // namespace pwr
