/*
 * Turns path patterns into key/value records in memory. expandFilePattern() yields pairs of a real
 * path and a key; readFilePath() takes one pair, opens it and reads the file or, for a directory,
 * the regular files in it. Both ways end in readFileIntoRecords(), which fills the last payload of
 * the caller's vector and starts another when no value byte fits. A payload is either empty or
 * begins with a count of its pairs, so the same vector can be passed for many paths.
 */
#include "collectors/file_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <ostream>

#include "base/log.h"
#include "driver/byte_order.h"
#include "utils/file_utils.h"
#include "utils/path_root.h"

namespace pwr {

namespace {

constexpr size_t c_pieceSize = 8128;

// NO_ROOM is decided before anything is read, so the same descriptor can be tried again from its
// start. Neither NO_ROOM nor READ_FAILED changes the payload.
enum ReadResult { READ_FAILED = -1, NO_ROOM = 0, ADDED = 1 };

// The cast loses nothing as long as the caller keeps the whole payload within 0xFFFF bytes, as
// readFileInto() does.
void appendLength(Payload& payload, size_t length) {
    uint8_t bytes[2];
    le::putU16(bytes, static_cast<uint16_t>(length));
    payload.insert(payload.end(), bytes, bytes + 2);
}

// Reads up to `limit` bytes (all of them in pieces when `limit` is large); the count or -1.
ssize_t readUpTo(int descriptor, char* out, size_t limit) {
    size_t total = 0;
    // read() may return less than asked for, so only a result of 0 ends the file early.
    while (total < limit) {
        const ssize_t n = ::read(descriptor, out + total, std::min(limit - total, c_pieceSize));
        if (n < 0) {
            if (errno == EINTR) continue;
            // An error after some bytes still returns those bytes; -1 means that nothing was read.
            return total > 0 ? static_cast<ssize_t>(total) : -1;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

// Adds (key, contents of the open file) to `payload`.
ReadResult readFileInto(const std::string& key, int descriptor, uint64_t fileSize, int64_t byteCount,
                        Payload& payload) {
    // An empty payload still has to get its two-byte pair count. The 5 covers two length fields
    // and the NUL of the key. With a 10-byte key and an empty payload, need is 17 and 65518 bytes
    // remain for the value.
    const size_t current = payload.empty() ? 2 : payload.size();
    const size_t need = key.size() + current + 5;
    if (need >= c_maxKeyValuePayload) {
        PW_LOG(PW_LOG_WARNING, "WARNING: max payload size (%zu) reached -- couldn't read file %s!\n",
               c_maxKeyValuePayload, key.c_str());
        return NO_ROOM;
    }
    const size_t avail = c_maxKeyValuePayload - need;
    size_t limit = avail;
    if (byteCount < 0) {
        // A size of 0 is not taken as the length, because procfs files report 0 and still have
        // contents; they are read until avail is used up.
        if (fileSize != 0 && fileSize < avail) limit = static_cast<size_t>(fileSize);
    } else if (static_cast<uint64_t>(byteCount) > avail) {
        PW_LOG(PW_LOG_WARNING,
               "WARNING: WARNING: told to read %lld bytes, but only enough space for %zu bytes in file payload; will "
               "truncate read!\n",
               static_cast<long long>(byteCount), avail);
    } else {
        limit = static_cast<size_t>(byteCount);
    }
    // The spare byte takes the NUL when the read fills limit without ending in a newline.
    std::vector<char> value(limit + 1);
    const ssize_t n = limit == 0 ? 0 : readUpTo(descriptor, value.data(), limit);
    // An immediate end of file lands here too, with errnum 0, so an empty file or a byte count of
    // 0 adds no pair.
    if (n < 1) {
        const int errnum = n < 0 ? errno : 0;
        PW_LOGS(PW_LOG_WARNING) << "read error" << ": errnum=" << errnum << ": " << std::strerror(errnum) << std::endl;
        return READ_FAILED;
    }
    // The value ends in a NUL: a trailing newline becomes it; otherwise one is
    // added when there is room, so a file without a newline keeps its last byte.
    size_t length = static_cast<size_t>(n);
    // Both "7\n" and "7" are stored as 7 and NUL, length 2. At length == avail the last byte read
    // gives way, since one more would exceed 0xFFFF.
    if (value[length - 1] == '\n' || length == avail) {
        value[length - 1] = '\0';
    } else {
        value[length] = '\0';
        ++length;
    }
    // The payload is touched only after a successful read, so a failure leaves no half-written
    // pair.
    if (payload.empty()) payload.assign(2, 0);
    appendLength(payload, key.size() + 1);
    payload.insert(payload.end(), key.begin(), key.end());
    payload.push_back(0);
    appendLength(payload, length);
    payload.insert(payload.end(), value.begin(), value.begin() + static_cast<long>(length));
    // A pair takes at least six bytes, so the count cannot overflow its 16 bits.
    le::putU16(payload.data(), static_cast<uint16_t>(le::getU16(payload.data()) + 1));
    return ADDED;
}

// Owns one descriptor together with its fstat() data. Check isOpen() first: after a failure the
// descriptor is -1 and the data is not usable.
class OpenPath {
public:
    explicit OpenPath(const std::string& rooted) {
        if (pw_open(m_descriptor, rooted.c_str(), O_RDONLY | O_CLOEXEC)) {
            m_descriptor = -1;
            return;
        }
        if (fstat(m_descriptor, &m_info) != 0) {
            perror("fstat error");
            close(m_descriptor);
            m_descriptor = -1;
        }
    }
    ~OpenPath() {
        if (m_descriptor >= 0) close(m_descriptor);
    }
    // A copy would close the same descriptor twice.
    OpenPath(const OpenPath&) = delete;
    OpenPath& operator=(const OpenPath&) = delete;

    bool isOpen() const { return m_descriptor >= 0; }
    bool isDirectory() const { return S_ISDIR(m_info.st_mode); }
    int descriptor() const { return m_descriptor; }
    uint64_t size() const { return static_cast<uint64_t>(m_info.st_size); }

private:
    int m_descriptor = -1;
    struct stat m_info {};
};

// Reads one file into the last record, starting a new record when it is full.
ReadResult readFileIntoRecords(const std::string& key, const OpenPath& file, int64_t byteCount,
                               std::vector<Payload>& payloads) {
    ReadResult result = readFileInto(key, file.descriptor(), file.size(), byteCount, payloads.back());
    // A payload that is already empty offers the most room there is, so a key too long for it is
    // not tried again.
    if (result == NO_ROOM && !payloads.back().empty()) {
        payloads.emplace_back();
        result = readFileInto(key, file.descriptor(), file.size(), byteCount, payloads.back());
    }
    return result;
}

// Regular files of a directory, one level deep, in the order the directory stream returns them.
int readDirectory(const ExpandedPath& path, const OpenPath& directory, int64_t byteCount,
                  std::vector<Payload>& payloads) {
    // closedir() closes the descriptor it was given; the duplicate leaves the original for
    // OpenPath to close.
    DIR* stream = fdopendir(dup(directory.descriptor()));
    if (stream == nullptr) {
        perror("opendir error");
        return -1;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(stream)) {
        names.emplace_back(entry->d_name);
    }
    closedir(stream);
    for (const std::string& name : names) {
        const ExpandedPath child{path.rooted + "/" + name, path.key + "/" + name};
        struct stat info {};
        // lstat() does not follow links, so symbolic links are skipped, as are subdirectories, "."
        // and "..". Pipes and devices are never opened, which could block.
        if (lstat(child.rooted.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        OpenPath file(child.rooted);
        if (!file.isOpen()) {
            PW_LOG(PW_LOG_WARNING, "WARNING: invalid file descriptor for path %s!\n", child.key.c_str());
        }
        if (!file.isOpen() || readFileIntoRecords(child.key, file, byteCount, payloads) != ADDED) {
            PW_LOG(PW_LOG_WARNING, "WARNING: ERROR communicating with file %s\n", child.key.c_str());
        }
    }
    return 0;
}

}  // namespace

bool expandFilePattern(const std::string& pattern, std::vector<ExpandedPath>& paths) {
    std::string bare;
    // Drops each double quote, wherever it stands in the pattern.
    for (const char c : pattern) {
        if (c != '"') bare.push_back(c);
    }
    std::deque<std::string> found;
    if (!doGlob(sysPath(bare), found)) return false;
    for (const std::string& rooted : found) {
        // Appends to what paths already holds; the key is the path without the root, so records do
        // not depend on where the root lies.
        paths.push_back(ExpandedPath{rooted, unrootedPath(rooted)});
    }
    return true;
}

int readFilePath(const ExpandedPath& path, int64_t byteCount, std::vector<Payload>& payloads) {
    // readFileIntoRecords() works on payloads.back(), which needs an element. If nothing is read,
    // this empty payload stays in the vector.
    if (payloads.empty()) payloads.emplace_back();
    OpenPath file(path.rooted);
    if (!file.isOpen()) return -1;
    if (file.isDirectory()) return readDirectory(path, file, byteCount, payloads);
    if (readFileIntoRecords(path.key, file, byteCount, payloads) != ADDED) {
        PW_LOG(PW_LOG_WARNING, "WARNING: couldn't read file %s!\n", path.key.c_str());
        return -1;
    }
    return 0;
}

}  // namespace pwr
