/*
 * Reads texts and byte runs through a local buffer that replaces the caller's string only on full
 * success, and narrows container sizes to the 16-bit or 8-bit counts that records store.
 */
#include "system/record_io.h"

#include <algorithm>
#include <limits>

#include "base/log.h"

namespace pwr {

namespace {

constexpr uint64_t c_readPiece = 4096;

}  // namespace

bool readText(Serializer& s, std::string& out) {
    std::string text;
    if (!s.readString(text)) {
        return false;
    }
    out = std::move(text);
    return true;
}

namespace {

template <class T>
T clampCount(size_t size, const char* what) {
    // For uint8_t the limit is 255: a size of 300 returns 255, where a plain cast would give 44.
    constexpr size_t maxCount = std::numeric_limits<T>::max();
    if (size > maxCount) {
        PW_LOG(2, "WARNING: only %zu of %zu %s fit in the result file\n", maxCount, size, what);
        return static_cast<T>(maxCount);
    }
    return static_cast<T>(size);
}

}  // namespace

uint16_t clampCount16(size_t size, const char* what) { return clampCount<uint16_t>(size, what); }
uint8_t clampCount8(size_t size, const char* what) { return clampCount<uint8_t>(size, what); }

bool readBytes(Serializer& s, uint64_t n, std::string& out) {
    std::string bytes;
    char piece[c_readPiece];
    // A length of 10000 is taken as 4096, 4096 and 1808 bytes; zero skips the loop and empties
    // out.
    while (n > 0) {
        const uint64_t want = std::min(n, c_readPiece);
        if (s.read_from(piece, want) != want) {
            return false;
        }
        bytes.append(piece, want);
        n -= want;
    }
    out = std::move(bytes);
    return true;
}

}  // namespace pwr
