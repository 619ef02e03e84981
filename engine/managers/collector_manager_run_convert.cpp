// Conversion of the collectors' temp files to the engine's reference clock:
// a file whose records carry another clock's time stamps is rewritten record
// by record into a new private file with converted time stamps.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/temp_paths.h"
#include "managers/collector_manager.h"
#include "plugins/hx_driver_msg.h"
#include "resultfile/collection_descriptor.h"
#include "utils/file_utils.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// Room for a full read piece and the largest record carried over from the previous one.
constexpr size_t c_readPiece = 65536;
constexpr size_t c_largestRecord = sizeof(hx_driver_msg) + 65535;
constexpr size_t c_payloadLengthOffset = 13;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

std::string errorText(int errnum) {
    char text[256] = {};
    pwr::pw_strerror(errnum, text, sizeof(text));
    return text;
}

// A new private file for converted records, registered for removal from its creation;
// null after the error message.
FilePtr createConvertedFile(std::string& path, pwr::TempPath& registration) {
    const std::string directory = pwr::hx_temp_directory_path();
    if (pwr::mkpath(directory) != 0) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Couldn't create an output file for storing converted sample timestamps!\n");
        return nullptr;
    }
    std::string name = directory + "_halv_" + std::to_string(getpid()) + "_XXXXXX";
    const int fd = pwr::createRegisteredFile(name, 0, registration);
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        const int errnum = errno;
        if (fd >= 0) {
            ::close(fd);
            unlink(name.c_str());
        }
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR opening output file %s: %s\n", name.c_str(), errorText(errnum).c_str());
        return nullptr;
    }
    path = name;
    return FilePtr(file);
}

// Copies `byteCount` payload bytes of `in` to `out`, converting each record's time stamp.
bool convertRecords(FILE* in, FILE* out, uint64_t byteCount, const pwr::HXClockSync& sync, uint64_t& written,
                    const std::string& path) {
    std::vector<uint8_t> buffer(c_readPiece + c_largestRecord);
    size_t carried = 0;
    uint64_t remaining = byteCount;
    written = 0;
    while (remaining > 0) {
        const size_t room = buffer.size() - carried;
        const size_t want = remaining < room ? static_cast<size_t>(remaining) : std::min(room, c_readPiece);
        const size_t n = std::fread(buffer.data() + carried, 1, want, in);
        if (n == 0) {
            const int errnum = errno;
            PW_LOGS(PW_LOG_WARNING) << "fread error while parsing timestamps" << ": errnum=" << errnum << ": "
                                    << errorText(errnum) << std::endl;
            return false;
        }
        remaining -= n;
        const size_t available = carried + n;
        size_t position = 0;
        while (available - position >= sizeof(hx_driver_msg)) {
            uint8_t* record = buffer.data() + position;
            uint16_t payloadLength = 0;
            std::memcpy(&payloadLength, record + c_payloadLengthOffset, sizeof(payloadLength));
            const size_t recordSize = sizeof(hx_driver_msg) + payloadLength;
            if (recordSize > available - position) {
                break;
            }
            uint64_t tsc = 0;
            std::memcpy(&tsc, record, sizeof(tsc));
            tsc = pwr::convertTimestamp(sync, tsc);
            std::memcpy(record, &tsc, sizeof(tsc));
            if (std::fwrite(record, 1, recordSize, out) != recordSize) {
                PW_LOG(PW_LOG_WARNING, "WARNING: ERROR writing to temp collector file %s: %s\n", path.c_str(),
                       errorText(errno).c_str());
                return false;
            }
            written += recordSize;
            position += recordSize;
        }
        carried = available - position;
        std::memmove(buffer.data(), buffer.data() + position, carried);
    }
    if (carried != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: %zu bytes of an incomplete record dropped from collector file %s\n", carried,
               path.c_str());
    }
    return true;
}

// Converts one temp file: `out` becomes the path to use (the input's own when
// it needs no conversion, else a new file, registered in `registration`). False on
// failure (nothing left behind).
bool convertFile(const std::string& path, const std::deque<pwr::HXClockSync>& syncs, std::string& out,
                 pwr::TempPath& registration) {
    FILE* raw = nullptr;
    if (!pwr::openFileHandle(&raw, path.c_str(), "rb")) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR opening input file %s: %s\n", path.c_str(), errorText(errno).c_str());
        return false;
    }
    FilePtr in(raw);
    uint8_t header[pwr::c_collectionDescriptorSize];
    // The reason is the read's own: none ("Success") for a file that ends within the descriptor.
    errno = 0;
    if (std::fread(header, 1, sizeof(header), in.get()) != sizeof(header)) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR reading collector file %s: %s\n", path.c_str(), errorText(errno).c_str());
        return false;
    }
    pwr::CollectionDescriptor descriptor = pwr::CollectionDescriptor::decode(header);
    pwr::HXClockSync sync;
    if (!pwr::wasClockSynchronized(descriptor.clockUUID, syncs, sync) || sync.uuidA == sync.uuidB) {
        out = path;
        return true;
    }
    std::string newPath;
    FilePtr output = createConvertedFile(newPath, registration);
    if (output == nullptr) {
        return false;
    }
    uint64_t written = 0;
    bool ok = std::fwrite(header, 1, sizeof(header), output.get()) == sizeof(header);
    if (!ok) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR writing to temp collector file %s: %s\n", newPath.c_str(),
               errorText(errno).c_str());
    }
    ok = ok && convertRecords(in.get(), output.get(), descriptor.byteCount, sync, written, newPath);
    if (ok && written != descriptor.byteCount) {
        // The descriptor must announce exactly the records that were kept.
        descriptor.byteCount = written;
        descriptor.encode(header);
        ok = std::fseek(output.get(), 0, SEEK_SET) == 0 &&
             std::fwrite(header, 1, sizeof(header), output.get()) == sizeof(header);
    }
    ok = std::fclose(output.release()) == 0 && ok;
    if (!ok) {
        unlink(newPath.c_str());
        return false;
    }
    out = newPath;
    return true;
}

}  // namespace

bool CollectorManager::convertCollectorFiles_i(std::vector<std::string>& files,
                                               const std::deque<pwr::HXClockSync>& clockSyncs) {
    std::vector<std::string> converted;
    std::vector<pwr::TempPath> made;
    for (const std::string& path : files) {
        std::string out;
        pwr::TempPath registration;
        if (!convertFile(path, clockSyncs, out, registration)) {
            // Keep every original: drop the copies made so far.
            for (size_t i = 0; i < converted.size(); ++i) {
                if (converted[i] != files[i]) {
                    unlink(converted[i].c_str());
                }
            }
            return false;
        }
        converted.push_back(out);
        made.push_back(std::move(registration));
    }
    for (pwr::TempPath& registration : made) {
        m_collectedFiles.push_back(std::move(registration));
    }
    for (size_t i = 0; i < converted.size(); ++i) {
        if (converted[i] != files[i]) {
            unlink(files[i].c_str());
        }
    }
    files.swap(converted);
    return true;
}
