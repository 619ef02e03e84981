/*
 * Serves a list of file ranges as one continuous byte sequence, read through a single window held
 * in memory. Reads of every kind end in view_i, which hands out bytes from the window and has
 * fill_i reload it at the read head when the head lies outside. peek, readAt and readBack take the
 * same path and set the read head afterwards, so they too can replace the window's contents and
 * end the life of an earlier view.
 */
#include "buffer/file_extent_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "buffer/backing_store.h"

namespace pwr {

namespace {

// A view is never loaded in smaller pieces than this.
constexpr size_t c_smallestFill = 4 << 10;

}  // namespace

FileExtentStore::File::~File() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

FileExtentStore::FileExtentStore(std::shared_ptr<const File> file, std::vector<Extent> extents, size_t maxWindow)
    : m_file(std::move(file)), m_maxWindow(std::max<size_t>(maxWindow, 1)) {
    // Empty extents are left out, so every extent a read reaches holds a byte.
    for (const Extent& extent : extents) {
        if (extent.length > 0) {
            m_extents.push_back(extent);
            // Running sums, strictly rising because no extent is empty, as the search in fill_i
            // needs: lengths 5, 20 and 2 start at 0, 5 and 25.
            m_starts.push_back(m_size);
            m_size += extent.length;
        }
    }
}

bool FileExtentStore::fill_i(uint64_t position, size_t wanted) {
    // Wanting 100 bytes loads 4096 if the window may be that large, but 7 if its maximum is 7.
    // `position` must be below m_size, or the subtraction in the next line would wrap.
    const size_t limit = std::min(m_maxWindow, std::max(wanted, c_smallestFill));
    const auto length = static_cast<size_t>(std::min<uint64_t>(limit, m_size - position));
    if (m_window.size() < length) {
        m_window.resize(length);
    }
    // The extent holding `position`, then the ones behind it until the window is full.
    size_t extent = static_cast<size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), position) - m_starts.begin()) - 1;
    // With starts 0, 5 and 25, position 7 finds extent 1 and lies 2 bytes into it.
    uint64_t inExtent = position - m_starts[extent];
    size_t done = 0;
    while (done < length) {
        const Extent& e = m_extents[extent];
        const auto piece = static_cast<size_t>(std::min<uint64_t>(e.length - inExtent, length - done));
        // pread leaves the descriptor's own offset alone, so stores sharing the file keep separate
        // places. A short read just goes round the loop again.
        const ssize_t n = pread(m_file->fd(), m_window.data() + done, piece, static_cast<off_t>(e.offset + inExtent));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: read error on the result file at byte %llu: %s\n",
                   static_cast<unsigned long long>(e.offset + inExtent), n < 0 ? std::strerror(errno) : "it ended");
            // The old bytes may be partly overwritten by now; an empty window makes the next view
            // load afresh.
            m_windowLength = 0;
            return false;
        }
        done += static_cast<size_t>(n);
        inExtent += static_cast<uint64_t>(n);
        if (inExtent == e.length) {
            ++extent;
            inExtent = 0;
        }
    }
    m_windowStart = position;
    m_windowLength = length;
    return true;
}

size_t FileExtentStore::readView(const uint8_t*& view, size_t n) { return view_i(view, n, n); }

size_t FileExtentStore::view_i(const uint8_t*& view, size_t n, size_t wanted) {
    if (m_readHead >= m_size || n == 0) {
        return 0;
    }
    if ((m_readHead < m_windowStart || m_readHead >= windowEnd_i()) && !fill_i(m_readHead, wanted)) {
        return c_failed;
    }
    const auto piece = static_cast<size_t>(std::min<uint64_t>(windowEnd_i() - m_readHead, n));
    view = reinterpret_cast<const uint8_t*>(m_window.data()) + (m_readHead - m_windowStart);
    m_readHead += piece;
    return piece;
}

size_t FileExtentStore::read(void* dst, size_t n) {
    auto* to = static_cast<uint8_t*>(dst);
    size_t copied = 0;
    while (copied < n) {
        const uint8_t* view = nullptr;
        // Small reads in a row (a record at a time) still load whole windows.
        const size_t got = view_i(view, n - copied, m_maxWindow);
        if (got == c_failed) {
            return c_failed;
        }
        if (got == 0) {
            break;
        }
        std::memcpy(to + copied, view, got);
        copied += got;
    }
    return copied;
}

size_t FileExtentStore::peek(void* dst, size_t n) {
    const uint64_t head = m_readHead;
    const size_t got = read(dst, n);
    m_readHead = head;
    return got;
}

size_t FileExtentStore::readAt(uint64_t offset, void* dst, size_t n) {
    if (offset > m_size) {
        return c_failed;
    }
    const uint64_t head = m_readHead;
    m_readHead = offset;
    const size_t got = read(dst, n);
    m_readHead = head;
    return got;
}

size_t FileExtentStore::readBack(void* dst, unsigned long n) {
    const uint64_t take = std::min<uint64_t>(n, m_readHead);
    // readAt puts the head back, so it moves only below, and stays put on failure.
    const size_t got = readAt(m_readHead - take, dst, static_cast<size_t>(take));
    if (got != c_failed) {
        m_readHead -= got;
    }
    return got;
}

std::unique_ptr<HXBufferProvider> FileExtentStore::clone(unsigned long argument) {
    return std::make_unique<HXExtensibleBackingStore>(argument > 0 ? argument : m_maxWindow);
}

}  // namespace pwr
