// A byte sequence with a size, a read head and a write head, all logical byte
// offsets from its start; the record buffer keeps its records and index behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pwr {

class HXBufferProvider {
public:
    // Result of a failed read, write, peek or readBack.
    static constexpr size_t c_failed = static_cast<size_t>(-1);

    virtual ~HXBufferProvider() = default;
    // Copies up to n bytes from the read head and moves it; fewer at the end, 0 at the end.
    virtual size_t read(void* dst, size_t n) = 0;
    // Writes n bytes at the write head (overwriting or extending) and moves it; n on success.
    virtual size_t write(const void* src, size_t n) = 0;
    // Shows up to n bytes from the read head, as far as they lie together in
    // memory, without copying them, and moves the read head past them; 0 at the
    // end. The view stays valid until the next call on this provider. A store
    // that must load bytes for the view loads little more than n of them, so a
    // reader of many stores keeps its views small enough to stay in cache.
    virtual size_t readView(const uint8_t*& view, size_t n) = 0;
    // Like read, but the read head stays.
    virtual size_t peek(void* dst, size_t n) = 0;
    // Copies up to n bytes from `offset`; the read head stays. Fewer at the end.
    virtual size_t readAt(uint64_t offset, void* dst, size_t n) = 0;
    virtual size_t size() const = 0;
    virtual void resetForRead() = 0;
    virtual void resetForReadBack() = 0;
    virtual void writeToReadHead() = 0;
    // A new, empty provider of the same kind.
    virtual std::unique_ptr<HXBufferProvider> clone(unsigned long argument) = 0;
    // Inserts n bytes at offset, moving everything behind it up by n; 0 or -1.
    virtual int insert(unsigned long offset, const void* src, unsigned long n) = 0;
    // Copies the up to n bytes in front of the read head (in stored order) and moves it back.
    virtual size_t readBack(void* dst, unsigned long n) = 0;
    // Like readView, but bytes that must be loaded for the view are loaded into `room`
    // (at least n bytes of the caller's, left alone until its next call), where the
    // view then lies; bytes the store holds in memory are shown where they are. A
    // reader of many stores keeps their views together in memory of its own so.
    virtual size_t readViewInto(const uint8_t*& view, size_t n, uint8_t* /*room*/) { return readView(view, n); }
};

}  // namespace pwr
