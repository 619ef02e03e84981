/*
 * Reads a result file section by section through the caller's stream: a fixed-size descriptor
 * first, then its payload, either whole into a vector or piecewise through a reused work buffer.
 * The calls share the stream's position, so a payload has to be consumed or skipped before the
 * next descriptor is read. The file size taken at construction bounds the lengths that descriptors
 * and callers ask for. Failures leave a text and an error number in the reader, with 0 when the
 * stream itself reported no error.
 */
#include "resultfile/section_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "utils/file_utils.h"

namespace pwr {

namespace {

constexpr size_t c_metadataPiece = 65536;
// Collector records are read in pieces of this size (a store window's, whose memory is pooled).
constexpr size_t c_workBytes = 256 << 10;
// A partial record that filled the whole buffer would leave fill_i no room, and its zero-byte read
// would count as a failure.
static_assert(c_workBytes >= c_largestRecordBytes, "a record fits the work memory");

std::string errnoText(const char* what, int errnum) {
    char text[256] = {};
    pw_strerror(errnum, text, sizeof(text));
    return std::string(what) + ": errnum=" + std::to_string(errnum) + ": " + text;
}

// The error number of a read that returned less than asked: the stream's error, or
// none (0) at the end of the file.
int readError(FILE* file) { return ferror(file) != 0 ? errno : 0; }

}  // namespace

// Finds the size by seeking to the end, then restores the caller's position. Bytes appended later
// are not counted.
SectionReader::SectionReader(FILE* file) : m_file(file) {
    const off_t at = ftello(m_file);
    if (at >= 0 && fseeko(m_file, 0, SEEK_END) == 0) {
        const off_t end = ftello(m_file);
        m_size = end > 0 ? static_cast<uint64_t>(end) : 0;
        fseeko(m_file, at, SEEK_SET);
    }
}

int SectionReader::fail_i(const std::string& text, int errnum) {
    m_error = text;
    m_errno = errnum;
    return -1;
}

off_t SectionReader::tell() const { return ftello(m_file); }

bool SectionReader::seek(off_t position) {
    if (fseeko(m_file, position, SEEK_SET) != 0) {
        // Saved at once, since building the message may change errno.
        const int errnum = errno;
        fail_i(errnoText("fseeko error", errnum), errnum);
        return false;
    }
    return true;
}

// Returns 1 for a descriptor, 0 at the end of the file, even after a partial descriptor, and -1 on
// failure. With 600 bytes left, a byteCount of 1000 fails if `present` is null; otherwise it is
// accepted and `present` becomes 600.
int SectionReader::readDescriptor(CollectionDescriptor& descriptor, uint64_t* present) {
    uint8_t raw[c_collectionDescriptorSize];
    // A flag left by an earlier read would make the checks below misjudge this one.
    clearerr(m_file);
    const size_t n = fread(raw, 1, sizeof(raw), m_file);
    if (n != sizeof(raw)) {
        if (feof(m_file)) {
            return 0;
        }
        const int errnum = readError(m_file);
        return fail_i(errnoText("Fread error", errnum), errnum);
    }
    descriptor = CollectionDescriptor::decode(raw);
    const off_t at = tell();
    const uint64_t left = at < 0 || static_cast<uint64_t>(at) > m_size ? 0 : m_size - static_cast<uint64_t>(at);
    if (present != nullptr) {
        *present = descriptor.byteCount < left ? descriptor.byteCount : left;
        return 1;
    }
    if (descriptor.byteCount > left) {
        return fail_i("section of " + std::to_string(descriptor.byteCount) + " bytes runs past the end of the file (" +
                          std::to_string(left) + " bytes left)",
                      0);
    }
    return 1;
}

int SectionReader::readPayload(uint64_t count, std::vector<uint8_t>& bytes) {
    bytes.clear();
    const off_t at = tell();
    // Subtracting from the size, rather than adding count to the position, keeps a huge count from
    // wrapping round. It also bounds the reserve below by the file's size.
    if (at < 0 || static_cast<uint64_t>(at) > m_size || count > m_size - static_cast<uint64_t>(at)) {
        // Bytes the file does not hold are not read: the read would end with the file.
        return fail_i(errnoText("fread error while reading metadata section", 0), 0);
    }
    bytes.reserve(static_cast<size_t>(count));
    uint8_t piece[c_metadataPiece];
    while (bytes.size() < count) {
        // A count of 150000 is read as 65536, 65536 and 18928 bytes.
        const uint64_t want = count - bytes.size() < sizeof(piece) ? count - bytes.size() : sizeof(piece);
        const size_t n = fread(piece, 1, static_cast<size_t>(want), m_file);
        if (n == 0) {
            const int errnum = readError(m_file);
            return fail_i(errnoText("fread error while reading metadata section", errnum), errnum);
        }
        bytes.insert(bytes.end(), piece, piece + n);
    }
    return 0;
}

// Appends after the `held` bytes and returns how many arrived, 0 being a failure. With 20 held and
// 1000000 remaining, it asks for 262124.
size_t SectionReader::fill_i(size_t held, uint64_t remaining) {
    if (m_work.size() == 0) {
        m_work.resize(c_workBytes, c_workBytes);
    }
    const uint64_t room = m_work.size() - held;
    const size_t want = static_cast<size_t>(remaining < room ? remaining : room);
    const size_t n = fread(m_work.data() + held, 1, want, m_file);
    if (n == 0) {
        const int errnum = readError(m_file);
        fail_i(errnoText("fread error while reading collector section", errnum), errnum);
        PW_LOGS(PW_LOG_WARNING) << m_error << std::endl;
        if (ferror(m_file) != 0) {
            std::fprintf(stderr, "WAS AN ERROR\n");
        } else if (feof(m_file) != 0) {
            std::fprintf(stderr, "WAS AN EOF\n");
        }
    }
    return n;
}

void SectionReader::keep_i(size_t from, size_t held) {
    if (from > 0 && from < held) {
        // The ranges can overlap: with from 30 and held 100, bytes 30 to 99 move to 0 to 69.
        std::memmove(m_work.data(), m_work.data() + from, held - from);
    }
}

}  // namespace pwr
