// The memory window of a record store. Large windows come from, and go back to, a
// small process-wide pool of released windows: fresh memory costs a page fault per
// page at its first touch (many microseconds each on a virtual machine), memory used
// before does not, and a post-processing run makes and drops stores by the hundred.
// The pool keeps at most c_pooledBytes, so memory stays bounded. A window read
// all over at once (the merge's views of many lanes) can lie in huge pages,
// where a few address translations cover it.
#pragma once

#include <cstddef>
#include <memory>

namespace pwr {

class StoreWindow {
public:
    // Windows with at least this much memory are pooled.
    static constexpr size_t c_pooledFrom = 64 << 10;
    static constexpr size_t c_pooledBytes = 64 << 20;
    // Huge: the memory is aligned to and taken in whole huge pages, advised to be
    // backed by them; its capacity is rounded up to whole huge pages.
    enum class Pages { Small, Huge };
    static constexpr size_t c_hugePage = 2 << 20;

    explicit StoreWindow(Pages pages = Pages::Small) : m_pages(pages) {}
    ~StoreWindow();
    StoreWindow(const StoreWindow&) = delete;
    StoreWindow& operator=(const StoreWindow&) = delete;

    char* data() { return m_memory.get(); }
    const char* data() const { return m_memory.get(); }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }

    // Makes the window `size` bytes long, keeping the bytes it holds; when it must grow,
    // memory for `capacity` bytes (at least `size`) is taken. New bytes are not cleared.
    // Throws std::bad_alloc.
    void resize(size_t size, size_t capacity);
    void resize(size_t size) { resize(size, size); }

    // Bytes held by the pool now.
    static size_t pooledBytes();

    struct FreeMemory {
        void operator()(char* memory) const;
    };
    using Memory = std::unique_ptr<char[], FreeMemory>;

private:
    Memory m_memory;
    Pages m_pages;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

}  // namespace pwr
