/*
 * Turns failed steps of a temp section into the collectors' log lines and appends single records
 * to its stream. The section is created first, records follow, and finishing comes last, because
 * it goes back to the head of the file to write a descriptor with the final byte count. Section
 * failures end in the log; a refused record goes to standard error.
 */
#include "collectors/collector_section.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/clock_source.h"
#include "base/log.h"
#include "driver/driver_record.h"

namespace pwr {

using Failure = TempSectionFile::Failure;

bool createCollectorSection(TempSectionFile& section, const std::string& prefix, const std::string& name,
                            const char* readOnlyText) {
    const Failure failure = section.create(prefix, name);
    if (failure == Failure::None) return true;
    // Read at once, because building a path or logging may change errno before it is printed.
    const int errnum = errno;
    if (failure != Failure::Create) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Error leaving space for section descriptor in output file %s: errnum=%d: %s\n",
               section.path().c_str(), errnum, std::strerror(errnum));
    } else if (errnum == EROFS) {
        // Passed through "%s" so that a percent sign in the text is printed as it stands.
        PW_LOG(PW_LOG_ERROR, "%s", readOnlyText);
    } else {
        // The name is rebuilt without the random ending: prefix "/d/" and name "X" give
        // "/d/X_tmp".
        PW_LOG(PW_LOG_WARNING, "WARNING: Error creating temp output file %s: errnum=%d: %s\n",
               (prefix + name + "_tmp").c_str(), errnum, std::strerror(errnum));
    }
    return false;
}

bool finishCollectorSection(TempSectionFile& section, uint64_t payloadBytes, const char* sectionKind) {
    const Failure failure = section.finish({payloadBytes, SORTING_PER_CPU, getHXAClockUUID()});
    if (failure == Failure::None) return true;
    const int errnum = errno;
    if (failure == Failure::Rewind) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Error seeking back to head of tmp %s collection section: errnum=%d: %s\n",
               sectionKind, errnum, std::strerror(errnum));
    } else {
        PW_LOG(PW_LOG_WARNING, "WARNING: Error writing collection descriptor to tmp %s collection section: errnum=%d: %s\n",
               sectionKind, errnum, std::strerror(errnum));
    }
    return false;
}

bool writeSectionRecord(FILE* stream, const hx_driver_msg& header, const uint8_t* payload) {
    uint8_t headerBytes[c_recordHeaderSize];
    encodeRecordHeader(header, headerBytes);
    if (std::fwrite(headerBytes, 1, sizeof(headerBytes), stream) != sizeof(headerBytes)) {
        std::perror("fwrite error for header");
        return false;
    }
    // A payload length of 0 passes, since fwrite then returns 0. On failure the header has already
    // been given to the stream, so the record stays incomplete.
    if (std::fwrite(payload, 1, header.payloadLength, stream) != header.payloadLength) {
        std::perror("fwrite error for payload");
        return false;
    }
    return true;
}

}  // namespace pwr
