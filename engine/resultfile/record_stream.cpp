/*
 * Moves a collector's raw records either into a temp file or into a record buffer. The file path
 * copies the stream first and writes the descriptor last, because the byte count is known only
 * then. The block path gathers bytes across calls, hands over the complete records at the front
 * and keeps the rest for the next call.
 */
#include "resultfile/record_stream.h"

#include <cerrno>

#include "base/log.h"
#include "buffer/hx_buffer.h"
#include "resultfile/section_reader.h"
#include "resultfile/temp_section.h"
#include "utils/file_utils.h"

namespace pwr {

namespace {

constexpr size_t c_readPiece = 65536;

std::string errorText(int errnum) {
    char text[256] = {};
    pw_strerror(errnum, text, sizeof(text));
    return text;
}

// Sets `why` (when given) and fails.
int fail_i(std::string* why, const std::string& text) {
    if (why != nullptr) {
        *why = text;
    }
    return -1;
}

// Copies until the read gives 0. `bytes` grows only after a piece is written in full, so it never
// counts a piece that failed.
int copyStream_i(const StreamRead& read, FILE* temp, uint64_t& bytes, std::string* why) {
    std::vector<char> piece(c_readPiece);
    for (;;) {
        const ssize_t n = read(piece.data(), piece.size());
        if (n <= 0) {
            return n == 0 ? 0 : fail_i(why, "the records cannot be read: " + errorText(errno));
        }
        if (fwrite(piece.data(), 1, static_cast<size_t>(n), temp) != static_cast<size_t>(n)) {
            // Taken before logging, which may change errno.
            const std::string reason = errorText(errno);
            PW_LOG_TAG("kernel-collector", PW_LOG_WARNING, "WARNING: Error writing driver data to tmp file: %s\n",
                       reason.c_str());
            return fail_i(why, reason);
        }
        bytes += static_cast<uint64_t>(n);
    }
}

}  // namespace

int drainToTempSection(const StreamRead& read, FILE* temp, const std::string& clockUUID, uint64_t& bytes,
                       std::string* why) {
    bytes = 0;
    if (temp == nullptr || copyStream_i(read, temp, bytes, why) != 0) {
        PW_LOG_TAG("kernel-collector", PW_LOG_WARNING, "WARNING: Error reading/writing kernel data\n");
        // A failed copy has already set `why`; only the null file still needs its reason here.
        return temp == nullptr ? fail_i(why, "it is not open") : -1;
    }
    CollectionDescriptor descriptor;
    descriptor.byteCount = bytes;
    descriptor.sortingLevel = SORTING_PER_CPU;
    descriptor.clockUUID = clockUUID;
    if (fseeko(temp, 0, SEEK_SET) != 0) {
        const std::string reason = errorText(errno);
        PW_LOG_TAG("kernel-collector", PW_LOG_WARNING,
                   "WARNING: Error seeking back to head of tmp kernel collection section: %s\n", reason.c_str());
        return fail_i(why, reason);
    }
    // The flush belongs to the check: buffered bytes may fail to reach the file only now.
    if (writeCollectionDescriptor(temp, descriptor) != 0 || fflush(temp) != 0) {
        const std::string reason = errorText(errno);
        PW_LOG_TAG("kernel-collector", PW_LOG_WARNING,
                   "WARNING: Error writing collection descriptor to tmp kernel collection section: %s\n",
                   reason.c_str());
        return fail_i(why, reason);
    }
    return 0;
}

void ContinuousRecordBlock::append(const uint8_t* bytes, size_t n) { m_bytes.insert(m_bytes.end(), bytes, bytes + n); }

long ContinuousRecordBlock::deliver(HXBuffer& buffer) {
    size_t at = 0;
    long put = 0;
    // `at` never passes the end, so the unsigned difference cannot wrap. The length is read only
    // once a whole header is there.
    while (m_bytes.size() - at >= c_recordHeaderBytes) {
        const uint8_t* record = m_bytes.data() + at;
        const size_t size = c_recordHeaderBytes + recordPayloadLength(record);
        if (m_bytes.size() - at < size) {
            break;
        }
        if (buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(record), recordCpu(record)) != 0) {
            // Drops the records already put, so a later call starts with the refused one and puts
            // none twice.
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<long>(at));
            return -1;
        }
        ++put;
        at += size;
    }
    // One erase after the loop moves the leftover bytes once instead of once per record.
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<long>(at));
    return put;
}

}  // namespace pwr
