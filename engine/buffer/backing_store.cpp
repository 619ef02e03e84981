#include "buffer/backing_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "utils/file_utils.h"

namespace pwr {

namespace {

std::string errorText(int errnum) {
    char text[256] = {};
    pw_strerror(errnum, text, sizeof(text));
    return text;
}

constexpr size_t c_reserveFrom = 64 << 10;
constexpr size_t c_smallestReadWindow = 4 << 10;
// Bytes behind an insertion are moved up in pieces of at least this size.
constexpr size_t c_insertPiece = 64 << 10;
// The share of a full window that a store written out of order keeps when it spills.
constexpr size_t c_keptEndShare = 16;

void logIoWarning(const char* what, int errnum) {
    PW_LOGS(PW_LOG_WARNING) << what << ": errnum=" << errnum << ": " << errorText(errnum) << std::endl;
}

}  // namespace

HXExtensibleBackingStore::HXExtensibleBackingStore(unsigned long maxWindow)
    : m_maxWindow(maxWindow == 0 ? 1 : maxWindow) {
    m_window.resize(1);
}

HXExtensibleBackingStore::~HXExtensibleBackingStore() { destroy_i(); }

bool HXExtensibleBackingStore::openSpillFile_i() {
    if (m_fd >= 0) {
        return true;
    }
    const std::string dir = hx_temp_directory_path();
    if (dir.empty()) {
        PW_LOG(PW_LOG_WARNING, "WARNING: couldn't prepare working directory for HXExtensibleBackingStore!\n");
        return false;
    }
    // A fresh, private file of this process; never an existing one.
    std::string name = dir + "_halv_" + std::to_string(getpid()) + "_XXXXXX";
    m_fd = createRegisteredFile(name, 0, m_registration);
    if (m_fd < 0) {
        const int errnum = errno;
        PW_LOG(PW_LOG_ERROR, "ERROR: Failed to initialize temporary file %s: errnum=%d: %s\n", name.c_str(), errnum,
               errorText(errnum).c_str());
        return false;
    }
    m_path = name;
    return true;
}

void HXExtensibleBackingStore::destroy_i() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
        unlink(m_path.c_str());
        m_registration = TempPath();
    }
}

std::unique_ptr<HXBufferProvider> HXExtensibleBackingStore::clone(unsigned long) {
    return std::make_unique<HXExtensibleBackingStore>(m_maxWindow);
}

uint64_t HXExtensibleBackingStore::dataEnd_i() const { return std::min(m_size, windowEnd_i()); }

bool HXExtensibleBackingStore::flush_i() {
    if (!m_dirty) {
        return true;
    }
    const uint64_t length = std::min<uint64_t>(m_window.size(), m_size - m_windowStart);
    if (length > 0 && !openSpillFile_i()) {
        return false;
    }
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = pwrite(m_fd, m_window.data() + done, length - done, static_cast<off_t>(m_windowStart + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            logIoWarning("write error while flushing to disk!\n", n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    m_windowStart += length;
    m_dirty = false;
    return true;
}

bool HXExtensibleBackingStore::rewind_i(uint64_t pos) {
    if (pos > m_size) {
        std::fputs("ERROR rewinding to index larger than available!\n", stderr);
        return false;
    }
    if (allInWindow_i()) {
        return true;  // every byte is in memory: nothing to flush or load
    }
    if (!flush_i()) {
        std::fputs("ERROR flushing dirty buffer while rewinding!\n", stderr);
        return false;
    }
    m_windowStart = pos;
    return readFile_i(pos, m_window.data(), std::min<uint64_t>(m_window.size(), m_size - pos));
}

bool HXExtensibleBackingStore::readFile_i(uint64_t pos, char* dst, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        const ssize_t got = pread(m_fd, dst + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            logIoWarning("read error", got < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

bool HXExtensibleBackingStore::settle_i() {
    if (allInWindow_i() || !m_dirty) {
        return true;
    }
    if (!flush_i()) {
        return false;
    }
    // The window no longer stands for the bytes it held: it goes on at the end, where appending goes on.
    m_windowStart = m_size;
    return true;
}

size_t HXExtensibleBackingStore::copyOut_i(char* dst, size_t n) {
    size_t copied = 0;
    while (copied < n && m_readHead < m_size) {
        if (m_readHead >= windowEnd_i() && !rewind_i(m_readHead)) {
            return c_failed;
        }
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(dataEnd_i() - m_readHead, n - copied));
        std::memcpy(dst + copied, m_window.data() + (m_readHead - m_windowStart), piece);
        copied += piece;
        m_readHead += piece;
    }
    return copied;
}

size_t HXExtensibleBackingStore::read(void* dst, size_t n) {
    if (m_readHead > m_size) {
        return c_failed;
    }
    if ((m_readHead < m_windowStart || m_readHead > windowEnd_i()) && !rewind_i(m_readHead)) {
        return c_failed;
    }
    return copyOut_i(static_cast<char*>(dst), n);
}

size_t HXExtensibleBackingStore::readView(const uint8_t*& view, size_t n) {
    if (m_readHead > m_size) {
        return c_failed;
    }
    if (m_readHead == m_size || n == 0) {
        return 0;
    }
    if (m_readHead < m_windowStart || m_readHead >= windowEnd_i()) {
        // A reader that asks for less than the window gets a window about its size
        // (its memory stays: appending grows the window back without copying).
        const size_t wanted = std::max(n, c_smallestReadWindow);
        if (wanted < m_window.size()) {
            if (!flush_i()) {
                return c_failed;
            }
            m_window.resize(wanted);
        }
        if (!rewind_i(m_readHead)) {
            return c_failed;
        }
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(dataEnd_i() - m_readHead, n));
    view = reinterpret_cast<const uint8_t*>(m_window.data()) + (m_readHead - m_windowStart);
    m_readHead += piece;
    return piece;
}

// Spilled bytes go straight from the file into the room; those in the window are shown there.
size_t HXExtensibleBackingStore::readViewInto(const uint8_t*& view, size_t n, uint8_t* room) {
    const bool inWindow = m_readHead >= m_windowStart && m_readHead < windowEnd_i();
    if (inWindow || m_fd < 0 || m_readHead >= m_size || n == 0) {
        return readView(view, n);
    }
    if (!settle_i()) {
        return c_failed;
    }
    const auto piece = static_cast<size_t>(std::min<uint64_t>(m_size - m_readHead, n));
    if (!readFile_i(m_readHead, reinterpret_cast<char*>(room), piece)) {
        return c_failed;
    }
    view = room;
    m_readHead += piece;
    return piece;
}

size_t HXExtensibleBackingStore::peek(void* dst, size_t n) {
    const uint64_t head = m_readHead;
    if (head > m_size) {
        return c_failed;
    }
    if ((head < m_windowStart || head > windowEnd_i()) && !rewind_i(head)) {
        return c_failed;
    }
    const uint64_t start = m_windowStart;
    const size_t copied = copyOut_i(static_cast<char*>(dst), n);
    m_readHead = head;
    if (m_windowStart != start && !rewind_i(head)) {
        return c_failed;
    }
    return copied;
}

size_t HXExtensibleBackingStore::readAt(uint64_t offset, void* dst, size_t n) {
    if (offset > m_size) {
        return c_failed;
    }
    const uint64_t head = m_readHead;
    m_readHead = offset;
    const size_t got = read(dst, n);
    m_readHead = head;
    return got;
}

size_t HXExtensibleBackingStore::write(const void* src, size_t n) {
    m_writeHead = std::min(m_writeHead, m_size);
    // The common case: the bytes fit in the window at the write head.
    if (m_writeHead >= m_windowStart && m_writeHead <= windowEnd_i() && windowEnd_i() - m_writeHead >= n) {
        std::memcpy(m_window.data() + (m_writeHead - m_windowStart), src, n);
        m_writeHead += n;
        m_size = std::max(m_size, m_writeHead);
        m_dirty = m_dirty || n > 0;
        return n;
    }
    return writeAcross_i(src, n);
}

size_t HXExtensibleBackingStore::writeAcross_i(const void* src, size_t n) {
    if ((m_writeHead < m_windowStart || m_writeHead > windowEnd_i()) && !rewind_i(m_writeHead)) {
        return c_failed;
    }
    const char* from = static_cast<const char*>(src);
    size_t written = 0;
    while (written < n) {
        if (m_writeHead == windowEnd_i()) {
            if (m_writeHead < m_size) {
                if (!rewind_i(m_writeHead)) {
                    return c_failed;
                }
            } else if (m_window.size() < m_maxWindow) {
                // Past a small size the store is likely to fill its window: room for all of
                // it is taken at once (untouched pages cost no memory), so growing copies nothing.
                const auto grown = static_cast<size_t>(std::min<uint64_t>(m_maxWindow, 2 * m_window.size()));
                m_window.resize(grown, grown >= c_reserveFrom ? static_cast<size_t>(m_maxWindow) : grown);
            } else {
                // The window's bytes are all in the file once flushed (a window that was not
                // written to holds only bytes read from it): it goes on behind them. A store
                // written out of order keeps their last part, so writes a little behind the
                // end (late records, their index entries) stay in memory.
                const uint64_t end = windowEnd_i();
                if (!flush_i()) {
                    return c_failed;
                }
                const size_t kept = m_keepsEnd ? m_window.size() / c_keptEndShare : 0;
                std::memmove(m_window.data(), m_window.data() + (m_window.size() - kept), kept);
                m_windowStart = end - kept;
            }
        }
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(windowEnd_i() - m_writeHead, n - written));
        std::memcpy(m_window.data() + (m_writeHead - m_windowStart), from + written, piece);
        written += piece;
        m_writeHead += piece;
        m_size = std::max(m_size, m_writeHead);
        m_dirty = true;
    }
    return n;
}

// Nothing is loaded yet: the first read loads the window, a view into a room goes without it.
void HXExtensibleBackingStore::resetForRead() {
    m_readHead = 0;
    if (!settle_i()) {
        PW_LOG(PW_LOG_WARNING, "WARNING: WARNING: couldn't reset buffer for reading!\n");
    }
}

void HXExtensibleBackingStore::resetForReadBack() {
    m_readHead = m_size;
    if (m_windowStart < m_size && m_size <= windowEnd_i()) {
        return;  // the window holds the end already
    }
    const uint64_t length = m_window.size();
    if (!rewind_i(m_size > length ? m_size - length : 0)) {
        PW_LOG(PW_LOG_WARNING, "WARNING: WARNING: couldn't reset buffer for reading!\n");
    }
}

size_t HXExtensibleBackingStore::readBack(void* dst, unsigned long n) {
    if (m_readHead > m_size) {
        return c_failed;
    }
    m_keepsEnd = true;
    const uint64_t length = m_window.size();
    auto below = [&](uint64_t head) { return head > length ? head - length : 0; };
    if ((m_readHead < m_windowStart || m_readHead > windowEnd_i()) && !rewind_i(below(m_readHead))) {
        return c_failed;
    }
    if (m_readHead == 0 || n == 0) {
        return 0;
    }
    const size_t total = static_cast<size_t>(std::min<uint64_t>(n, m_readHead));
    char* to = static_cast<char*>(dst);
    size_t copied = 0;
    while (copied < total) {
        if (m_readHead == m_windowStart && !rewind_i(below(m_readHead))) {
            return c_failed;
        }
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(m_readHead - m_windowStart, total - copied));
        std::memcpy(to + (total - copied - piece), m_window.data() + (m_readHead - piece - m_windowStart), piece);
        copied += piece;
        m_readHead -= piece;
    }
    return copied;
}

// The bytes behind the offset move up by n: in the window when they and the
// inserted ones fit there, else in pieces, each read before the one in front of
// it is written over it; the cost grows with the bytes moved.
int HXExtensibleBackingStore::insert(unsigned long offset, const void* src, unsigned long n) {
    if (offset > m_size) {
        return -1;
    }
    m_keepsEnd = true;
    if (n == 0 || src == nullptr) {
        m_writeHead = offset;
        return 0;
    }
    if (offset >= m_windowStart && m_size + n <= windowEnd_i()) {
        char* const at = m_window.data() + (offset - m_windowStart);
        std::memmove(at + n, at, static_cast<size_t>(m_size - offset));
        std::memcpy(at, src, n);
        m_size += n;
        m_writeHead = m_size;
        m_dirty = true;
        return 0;
    }
    const uint64_t savedRead = m_readHead;
    m_readHead = offset;
    m_writeHead = offset;
    // `carried` holds the n bytes still to be written in front of the piece read next.
    const size_t piece = std::max<size_t>(n, c_insertPiece);
    std::vector<char> carried(n + piece);
    std::memcpy(carried.data(), src, n);
    int result = 0;
    for (;;) {
        const size_t got = read(carried.data() + n, piece);
        if (got == c_failed || (got > 0 && write(carried.data(), got) == c_failed)) {
            result = -1;
            break;
        }
        std::memmove(carried.data(), carried.data() + got, n);
        if (got < piece) {
            break;
        }
    }
    if (result == 0 && write(carried.data(), n) == c_failed) {
        result = -1;
    }
    m_readHead = savedRead;
    return result;
}

}  // namespace pwr
