/*
 * Samples hardware resources into fixed-size records and keeps them in a private file until they
 * are copied out. A Message owns one record buffer and refills it on each execution; a Reader runs
 * the messages whose trigger mask fits the signalled action and stores each successful record. The
 * calls go addMessage, initialize, action as often as signalled, appendResults and finally
 * release, which closes the file the records live in. m_bytes ties the steps together: it counts
 * whole records only, and both the next write and the final copy go by it.
 */
#include "userhw/user_hw_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "base/clock_source.h"
#include "base/log.h"
#include "driver/byte_order.h"
#include "base/temp_paths.h"
#include "utils/file_utils.h"

namespace hxuser {

namespace {

constexpr const char* c_tag = "hxusercollector";
constexpr size_t c_copyChunk = 65536;
constexpr size_t c_tscOffset = 0;

// A private, already unlinked file in the engine's temporary directory; -1 on failure.
int openRecordFile() {
    const std::string directory = pwr::hx_temp_directory_path();
    if (pwr::mkpath(directory) != 0) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Couldn't create a temp file for storing output!\n");
        return -1;
    }
    std::string name = directory + "_halv_" + std::to_string(getpid()) + "_XXXXXX";
    // Registered until it is unlinked, so that no moment leaves it behind.
    pwr::TempPath registration;
    const int descriptor = pwr::createRegisteredFile(name, 0, registration);
    if (descriptor < 0) {
        // Saved at once, because the logging calls below may change errno before it is printed.
        const int errnum = errno;
        PW_LOGS(pwr::PW_LOG_WARNING) << "couldn't open a temp file for Reader" << ": errnum=" << errnum << ": "
                                     << std::strerror(errnum) << std::endl;
        return -1;
    }
    // With the name gone the descriptor is the only way to the file, and the system frees its
    // space once that is closed, even if the process dies.
    unlink(name.c_str());
    return descriptor;
}

}  // namespace

Message::Message(const hx_driver_msg& header, std::vector<std::unique_ptr<HWResource>> resources,
                 uint8_t triggerMask, std::string feature)
    : m_record(pwr::c_recordHeaderSize + header.payloadLength),
      m_resources(std::move(resources)),
      m_triggerMask(triggerMask),
      m_feature(std::move(feature)) {
    // Encoded once: execute() later overwrites only the timestamp and the payload, so the other
    // header fields stay fixed for the life of the message.
    pwr::encodeRecordHeader(header, m_record.data());
}

bool Message::initialize() {
    // Stops at the first resource that fails and leaves m_initialized false, so execute() refuses
    // the whole message.
    for (const std::unique_ptr<HWResource>& resource : m_resources) {
        if (resource->initialize() != 0) {
            return false;
        }
    }
    m_initialized = true;
    return true;
}

int Message::execute() {
    if (!m_initialized) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Trying to execute an uninitialized message?!\n");
        return -22;
    }
    // Taken before the first resource is touched, so the record carries the time at which sampling
    // began.
    pwr::le::putU64(m_record.data() + c_tscOffset, pwr::getHXATimestamp());
    char* position = reinterpret_cast<char*>(m_record.data() + pwr::c_recordHeaderSize);
    for (const std::unique_ptr<HWResource>& resource : m_resources) {
        // A write takes no room in the payload, so the position stays where it is.
        if (resource->isWrite()) {
            const int result = resource->write();
            if (result < 0) {
                PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: write error: %s\n", std::strerror(-result));
                return -22;
            }
            continue;
        }
        // Reads are packed in list order without gaps, so the header's payloadLength must cover
        // the sum of their sizes. Reads of 8 and 4 bytes land at payload offsets 0 and 8 and need
        // 12 bytes.
        const int result = resource->read(position);
        if (result < 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: read error: %s\n", std::strerror(-result));
            return -22;
        }
        position += resource->getSize();
    }
    return 0;
}

Reader::~Reader() { release(); }

void Reader::release() {
    if (m_descriptor >= 0) {
        close(m_descriptor);
        // Makes a second release() harmless, such as an explicit call followed by the destructor,
        // and lets appendResults() return early.
        m_descriptor = -1;
    }
    m_messages.clear();
}

int Reader::initialize() {
    if (m_messages.empty()) {
        return 1;
    }
    // One usable message is enough to go on. Those that failed stay in the list, and execute()
    // gets -22 from them whenever their trigger comes.
    bool any = false;
    for (const std::unique_ptr<Message>& message : m_messages) {
        if (message->initialize()) {
            any = true;
        } else {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Couldn't initialize a message\n");
        }
    }
    if (!any) {
        return 1;
    }
    m_descriptor = openRecordFile();
    return m_descriptor < 0 ? 1 : 0;
}

int Reader::action(int command, unsigned long, const void*, int&) {
    if (command == READ_BEGIN || command == READ_POLL || command == READ_END) {
        if (execute(command) != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't execute Reader[%zu]!\n", m_cpu);
        }
    } else {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invalid command %d passed to reader thread %zu!\n", command,
                   m_cpu);
    }
    // A failed execution is only logged; the result depends on the command alone.
    return command == READ_END ? 1 : 0;
}

int Reader::execute(int action) {
    int failure = 0;
    for (const std::unique_ptr<Message>& message : m_messages) {
        // The action is a bit number in the trigger mask: 0x12 has bits 1 and 4 set and so runs on
        // READ_POLL and READ_END.
        if (!message->runsOn(action)) {
            continue;
        }
        const int result = message->execute();
        if (result != 0) {
            // A message that fails stores nothing and does not stop the others; a later failure
            // replaces this result.
            failure = result;
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't execute a message for feature %s: %s\n",
                       message->feature().c_str(), std::strerror(-result));
            continue;
        }
        const size_t payloadSize = message->recordSize() - pwr::c_recordHeaderSize;
        if (!writeAt_i(message->record(), pwr::c_recordHeaderSize, m_bytes,
                       "write error while writing header to temp file") ||
            !writeAt_i(message->record() + pwr::c_recordHeaderSize, payloadSize, m_bytes + pwr::c_recordHeaderSize,
                       "write error while writing payload to temp file")) {
            // Bytes of a record cut short are not kept: only whole records count.
            if (ftruncate(m_descriptor, static_cast<off_t>(m_bytes)) != 0) {
                PW_LOGS(pwr::PW_LOG_WARNING) << "ftruncate error on reader temp file" << std::endl;
            }
            return -5;
        }
        // Moves on only after both writes succeeded. With m_bytes at 100 and a 27-byte record, the
        // header fills 100 to 114, the payload 115 to 126, and the next record starts at 127.
        m_bytes += message->recordSize();
    }
    return failure;
}

bool Reader::writeAt_i(const uint8_t* bytes, size_t size, uint64_t offset, const char* what) const {
    // Cleared because a short write sets no errno; it is then reported as EIO instead of some
    // older error.
    errno = 0;
    const ssize_t n = pwrite(m_descriptor, bytes, size, static_cast<off_t>(offset));
    if (n >= 0 && static_cast<size_t>(n) == size) return true;
    const int errnum = errno != 0 ? errno : EIO;
    PW_LOGS(pwr::PW_LOG_WARNING) << what << ": errnum=" << errnum << ": " << std::strerror(errnum) << std::endl;
    return false;
}

int Reader::appendResults(FILE* output) const {
    if (m_descriptor < 0) {
        return 0;
    }
    std::vector<char> chunk(c_copyChunk);
    uint64_t offset = 0;
    while (offset < m_bytes) {
        // The last chunk is cut to what is left: 150000 bytes are copied as 65536, 65536 and
        // 18928.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), m_bytes - offset));
        const ssize_t n = pread(m_descriptor, chunk.data(), want, static_cast<off_t>(offset));
        // Zero means the file ends before m_bytes. It has to count as an error, since offset would
        // otherwise never advance and the loop would not end.
        if (n <= 0) {
            return n < 0 ? -errno : -EIO;
        }
        // A stream may fail without setting errno (a value from before the write
        // says nothing) and even with a full count, leaving only its error mark.
        errno = 0;
        const size_t written = std::fwrite(chunk.data(), 1, static_cast<size_t>(n), output);
        if (written != static_cast<size_t>(n) || std::ferror(output) != 0) {
            return errno != 0 ? -errno : -EIO;
        }
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

}  // namespace hxuser
