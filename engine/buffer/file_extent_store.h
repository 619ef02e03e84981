// Records read where they lie in a file: a read-only store over a list of the
// file's byte ranges (extents), read through a bounded window. A result file's
// collector section is read back through such stores instead of being copied
// into spill stores first; its bytes are read from the file on every pass.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "buffer/buffer_provider.h"
#include "buffer/store_window.h"

namespace pwr {

class FileExtentStore : public HXBufferProvider {
public:
    struct Extent {
        uint64_t offset;
        uint64_t length;
    };

    // An open file descriptor shared by the stores that read it; closed with the last of them.
    class File {
    public:
        explicit File(int fd) : m_fd(fd) {}
        ~File();
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        int fd() const { return m_fd; }

    private:
        int m_fd;
    };

    // The store's bytes are the extents' bytes one after the other; the window holds at most `maxWindow`.
    FileExtentStore(std::shared_ptr<const File> file, std::vector<Extent> extents, size_t maxWindow);

    size_t read(void* dst, size_t n) override;
    size_t readView(const uint8_t*& view, size_t n) override;
    size_t peek(void* dst, size_t n) override;
    size_t readAt(uint64_t offset, void* dst, size_t n) override;
    size_t size() const override { return m_size; }
    void resetForRead() override { m_readHead = 0; }
    void resetForReadBack() override { m_readHead = m_size; }
    size_t readBack(void* dst, unsigned long n) override;
    // The file is only read: writes and inserts fail, the write head has no meaning.
    size_t write(const void*, size_t) override { return c_failed; }
    int insert(unsigned long, const void*, unsigned long) override { return -1; }
    void writeToReadHead() override {}
    // A new, empty store that can be written: a spill store with a window of
    // `argument` bytes (this store's window when 0).
    std::unique_ptr<HXBufferProvider> clone(unsigned long argument) override;

private:
    // Loads the window with the bytes from `position` on, about `wanted` of them
    // (at most the window); false on a failed read.
    bool fill_i(uint64_t position, size_t wanted);
    // readView, loading about `wanted` bytes when the window must be loaded.
    size_t view_i(const uint8_t*& view, size_t n, size_t wanted);
    uint64_t windowEnd_i() const { return m_windowStart + m_windowLength; }

    std::shared_ptr<const File> m_file;
    std::vector<Extent> m_extents;
    // Where each extent starts among the store's bytes.
    std::vector<uint64_t> m_starts;
    uint64_t m_size = 0;
    uint64_t m_readHead = 0;
    size_t m_maxWindow;
    StoreWindow m_window;
    uint64_t m_windowStart = 0;
    size_t m_windowLength = 0;
};

}  // namespace pwr
