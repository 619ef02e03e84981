// A record store that keeps a bounded memory window and spills every other byte
// to a private temporary file in the engine's temporary directory. The file is
// made only when the data outgrows the window and is removed with the store, or
// by a fatal signal.
#pragma once

#include <string>

#include "base/temp_paths.h"
#include "buffer/buffer_provider.h"
#include "buffer/store_window.h"

namespace pwr {

class HXExtensibleBackingStore : public HXBufferProvider {
public:
    // Opens nothing: a store whose data fits in its window never touches the disk.
    explicit HXExtensibleBackingStore(unsigned long maxWindow);
    ~HXExtensibleBackingStore() override;
    HXExtensibleBackingStore(const HXExtensibleBackingStore&) = delete;
    HXExtensibleBackingStore& operator=(const HXExtensibleBackingStore&) = delete;

    size_t read(void* dst, size_t n) override;
    size_t readView(const uint8_t*& view, size_t n) override;
    size_t readViewInto(const uint8_t*& view, size_t n, uint8_t* room) override;
    size_t write(const void* src, size_t n) override;
    size_t peek(void* dst, size_t n) override;
    size_t readAt(uint64_t offset, void* dst, size_t n) override;
    size_t size() const override { return m_size; }
    void resetForRead() override;
    void resetForReadBack() override;
    void writeToReadHead() override { m_writeHead = m_readHead; }
    std::unique_ptr<HXBufferProvider> clone(unsigned long argument) override;
    int insert(unsigned long offset, const void* src, unsigned long n) override;
    size_t readBack(void* dst, unsigned long n) override;

    // The spill file; empty before the first spill.
    const std::string& path() const { return m_path; }
    bool hasSpillFile() const { return m_fd >= 0; }
    size_t windowCapacity() const { return m_window.size(); }

private:
    bool openSpillFile_i();
    bool allInWindow_i() const { return m_windowStart == 0 && m_size <= m_window.size(); }
    // Writes the window's unwritten bytes to the file, so that the file holds every
    // byte (unless all of them are in the window); false on a failed write.
    bool settle_i();
    // Reads n bytes of the file from `pos` into `dst`; false (logged) on a failed read.
    bool readFile_i(uint64_t pos, char* dst, uint64_t n);
    bool rewind_i(uint64_t pos);
    bool flush_i();
    void destroy_i();
    uint64_t windowEnd_i() const { return m_windowStart + m_window.size(); }
    uint64_t dataEnd_i() const;
    size_t copyOut_i(char* dst, size_t n);
    // A write that does not fit the window at the write head: it grows, moves or flushes the window.
    size_t writeAcross_i(const void* src, size_t n);

    int m_fd = -1;
    bool m_dirty = false;
    // Read back or inserted into: written out of order near its end, so a spill keeps
    // the last part of the window in memory.
    bool m_keepsEnd = false;
    uint64_t m_readHead = 0;
    uint64_t m_writeHead = 0;
    uint64_t m_size = 0;
    uint64_t m_windowStart = 0;
    uint64_t m_maxWindow;
    StoreWindow m_window;
    std::string m_path;
    TempPath m_registration;
};

}  // namespace pwr
