// Scanning and writing of `.qd7` chunks.
#include "qd7_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/output_file.h"

namespace qd7 {
namespace {

// The limit is 64 * 1024 * 1024 = 67108864 bytes. It bounds what scan loads into memory for one
// chunk; data and event chunks may be larger, because they are not loaded.
constexpr uint64_t c_maxRecordChunk = 64ull << 20;  // records and descriptor lists

// The record must use up the payload exactly: bytes left over after it count as damage, just like
// a record cut short.
bool decodeAll(const std::vector<uint8_t>& payload, const Schema& schema, Decoded& out) {
    size_t pos = 0;
    return decodeRecord(schema, payload.data(), payload.size(), pos, out) && pos == payload.size();
}

constexpr uint32_t c_globalSections = 9;
constexpr uint64_t c_eventsHeader = 16;
constexpr uint64_t c_eventEntry = 64;

// A field description that stays within the longest record.
bool fieldFits(const Decoded& d) {
    // The offset is taken from byte 4 and the size from byte 12 of the decoded descriptor, so this
    // and recordSize depend on that layout.
    uint32_t offset, size;
    std::memcpy(&offset, d.bytes.data() + 4, 4);
    std::memcpy(&size, d.bytes.data() + 12, 4);
    // The sum is made in 64 bits. In 32 bits an offset of 0xFFFFFFFF and a size of 2 would wrap to
    // 1 and pass.
    return uint64_t{offset} + size <= c_maxRecordSize;
}

bool fieldsFit(const std::vector<Decoded>& list) { return std::all_of(list.begin(), list.end(), fieldFits); }

// Reads a 4-byte count followed by that many records, and nothing after them. On failure the
// output may hold some records already decoded.
bool decodeCounted(const std::vector<uint8_t>& payload, const Schema& schema, std::vector<Decoded>& out) {
    if (payload.size() < 4) {
        return false;
    }
    uint32_t count;
    std::memcpy(&count, payload.data(), 4);
    size_t pos = 4;
    // Checked before the resize, so a damaged count cannot ask for a huge allocation. With a
    // schema size of 16 and a payload of 36 bytes, (36 - 4) / 16 = 2, so a count of 3 is refused.
    if ((payload.size() - pos) / schema.size < count) {
        return false;
    }
    out.resize(count);
    for (Decoded& d : out) {
        if (!decodeRecord(schema, payload.data(), payload.size(), pos, d)) {
            return false;
        }
    }
    return pos == payload.size();
}

// Gives the schema of the global chunks that hold a single record. TagOs is not among them because
// its chunk holds a counted list, which scan decodes on its own branch. Null tells scan that the
// tag is unknown.
const Schema* globalSchema(uint32_t tag) {
    switch (tag) {
    case TagSystem: return &systemSchema();
    case TagHost: return &hostSchema();
    case TagApplication: return &applicationSchema();
    case TagVersion: return &versionSchema();
    case TagModule: return &moduleSchema();
    case TagAuxiliary: return &auxiliarySchema();
    default: return nullptr;
    }
}

}  // namespace

// Gives the text that scan puts into its messages about damaged chunks. The result is a string
// literal and so must not be freed; an unknown tag gives a text too, not null.
const char* tagName(uint32_t tag) {
    switch (tag) {
    case TagSectionBegin: return "section-begin";
    case TagSectionEnd: return "section-end";
    case TagGlobalDescriptors: return "section-descriptors";
    case TagSystem: return "system";
    case TagHost: return "host";
    case TagOs: return "os";
    case TagApplication: return "application";
    case TagVersion: return "version";
    case TagModule: return "module";
    case TagAuxiliary: return "auxiliary";
    case TagStreamBegin: return "stream-begin";
    case TagStreamEnd: return "stream-end";
    case TagStreamSectionBegin: return "stream-section-begin";
    case TagStreamSectionEnd: return "stream-section-end";
    case TagEvents: return "events";
    case TagDescriptor: return "descriptor";
    case TagData: return "data";
    case TagUserDefined: return "user-defined";
    case TagStreamInfo: return "stream-info";
    case TagUncoreInfo: return "uncore-info";
    case TagLbrInfo: return "lbr-info";
    case TagLbrFilter: return "lbr-filter";
    case TagUserInfo: return "user-info";
    case TagEnd: return "end";
    default: return "unknown";
    }
}

// The record size is the furthest end of any field, so the order of the descriptors and gaps
// between fields do not matter: fields at 0 and 24, both 8 long, give 32. The result is 0 if there
// are no descriptors or the end does not fit 32 bits.
uint32_t StreamIndex::recordSize() const {
    uint64_t size = 0;
    for (const Decoded& d : descriptors) {
        uint32_t offset, length;
        std::memcpy(&offset, d.bytes.data() + 4, 4);
        std::memcpy(&length, d.bytes.data() + 12, 4);
        size = std::max<uint64_t>(size, uint64_t{offset} + length);
    }
    return size > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(size);
}

// Measures the size once, by seeking to the end. Bytes added to the file later lie outside that
// size, and read refuses them.
FileSource::FileSource(std::FILE* file) : m_file(file) {
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        m_size = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
}

bool FileSource::read(uint64_t offset, void* buffer, size_t size) {
    // Written as a subtraction because offset + size could wrap. With a file of 12 bytes, offset
    // 10 and size 5, the 2 bytes left are too few and the read is refused as a whole, not
    // shortened.
    if (offset > m_size || m_size - offset < size) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    // Each read seeks for itself, so reads may come in any order, but they move the position of
    // the shared FILE.
    if (std::fseek(m_file, static_cast<long>(offset), SEEK_SET) != 0) {
        return false;
    }
    return std::fread(buffer, 1, size, m_file) == size;
}

bool MemorySource::read(uint64_t offset, void* buffer, size_t size) {
    if (offset > m_size || m_size - offset < size) {
        return false;
    }
    // An empty read may come with a null pointer, which memcpy does not allow even for zero bytes.
    if (size > 0) {
        std::memcpy(buffer, m_data + offset, size);
    }
    return true;
}

// Opens an existing regular file and returns null with a reason for anything else. On success the
// descriptor belongs to the FILE, so fclose closes both.
std::FILE* openRegular(const std::string& path, bool update, std::string& reason) {
    // Without O_NONBLOCK, opening a named pipe could wait for its other end before the file type
    // can be tested. The flag is taken off again once the file is known to be regular.
    const int fd = ::open(path.c_str(), (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // The test is made on the open descriptor and not on the path, so it is about the very file
    // that will be read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    pwr::keepFromForkedChildren(fd);
    std::FILE* file = ::fdopen(fd, update ? "r+b" : "rb");
    if (file == nullptr) {
        // Taken before the close, which may change errno.
        reason = std::strerror(errno);
        ::close(fd);
    }
    return file;
}

// Checks the whole file in one pass and builds the index from it: the header, then chunk after
// chunk, each with a tag, an id and a length, until the end chunk. Any false return comes with a
// reason, and the index may then be partly filled.
bool scan(Source& source, TraceIndex& index, std::string& reason) {
    index = TraceIndex{};
    uint8_t header[c_headerSize];
    if (!source.read(0, header, sizeof header) || std::memcmp(header, c_magic, 8) != 0) {
        reason = "not a .qd7 file";
        return false;
    }
    uint32_t version;
    std::memcpy(&version, header + 8, 4);
    std::memcpy(&index.fileKind, header + 12, 4);
    if (version != c_formatVersion || (index.fileKind != c_kindTrace && index.fileKind != c_kindMarker)) {
        reason = "unsupported format version or file kind";
        return false;
    }
    uint64_t pos = c_headerSize;
    std::vector<uint8_t> payload;
    while (true) {
        uint8_t ch[c_chunkHeaderSize];
        if (!source.read(pos, ch, sizeof ch)) {
            reason = "file ends without an end chunk";
            return false;
        }
        uint32_t tag, id;
        uint64_t length;
        std::memcpy(&tag, ch, 4);
        std::memcpy(&id, ch + 4, 4);
        std::memcpy(&length, ch + 8, 8);
        const uint64_t body = pos + c_chunkHeaderSize;
        // The subtraction cannot wrap, because reading the chunk header has shown that body is not
        // past the end. With a size of 100 and body at 90, a length of 11 is refused.
        if (length > source.size() - body) {
            reason = "chunk runs past the end of the file";
            return false;
        }
        if (tag == TagEnd) {
            if (length != 0 || body != source.size()) {
                reason = "bytes after the end chunk";
                return false;
            }
            // Only {0xFF, 0, 0} ends a file: abandoning an append writes exactly
            // that back, so the file it gives back is the file that was opened.
            if (id != 0) {
                reason = "damaged end chunk";
                return false;
            }
            // This is the position of the end chunk's own header, where the chunks before it stop.
            index.endOffset = pos;
            return true;
        }
        // These chunks can be very large, so just their place in the file is recorded. The payload
        // buffer still holds an earlier chunk in their case, so their branches below must work
        // from body and length.
        const bool bulk = tag == TagData || tag == TagEvents;
        if (!bulk) {
            if (length > c_maxRecordChunk) {
                reason = "record chunk too large";
                return false;
            }
            payload.resize(length);
            if (!source.read(body, payload.data(), payload.size())) {
                reason = "read failure";
                return false;
            }
        }
        // Relies on the numeric order of the tags: all tags from TagStreamBegin up to TagEnd
        // belong to a stream, and there id is the stream's number.
        if (tag >= TagStreamBegin && tag < TagEnd) {
            if (tag == TagStreamBegin) {
                // Streams must be begun as 0, 1, 2 and so on, which lets the id serve directly as
                // the index into the vector.
                if (id != index.streams.size()) {
                    reason = "streams out of order";
                    return false;
                }
                index.streams.emplace_back();
                // The continue skips the step at the bottom of the loop, so the position must be
                // moved here.
                pos = body + length;
                continue;
            }
            if (id >= index.streams.size()) {
                reason = "chunk of a stream never begun";
                return false;
            }
            StreamIndex& s = index.streams[id];
            bool good = true;
            uint32_t word = 0;
            switch (tag) {
            case TagStreamEnd:
                s.ended = true;
                break;
            case TagStreamSectionBegin:
            case TagStreamSectionEnd:
                good = payload.size() == 4;
                if (good) {
                    std::memcpy(&word, payload.data(), 4);
                    // Section numbers run from 0 to 4, which also keeps the shift below in range.
                    // Beginning section 2 sets bit 4 of the mask; an end chunk is checked but does
                    // not change it.
                    good = word < 5;
                }
                if (good && tag == TagStreamSectionBegin) {
                    s.sections |= 1u << word;
                }
                break;
            case TagEvents: {
                // The payload starts with a 4-byte count, and the event file follows it. A count
                // of 3 needs 16 + 3 * 64 = 208 bytes after the count, so a length of at least 212.
                // A later events chunk replaces the earlier one.
                good = length >= 4 && source.read(body, &s.eventCount, 4);
                // The event file's header and one entry per event must be there.
                good = good && (s.eventCount == 0 ||
                                c_eventsHeader + uint64_t{s.eventCount} * c_eventEntry <= length - 4);
                s.events = Extent{body + 4, length - 4};
                break;
            }
            case TagDescriptor:
                // The entry is added first and decoded in place. fieldFits runs only after a good
                // decode, since it reads fixed positions in the decoded bytes.
                good = decodeAll(payload, descriptorSchema(), s.descriptors.emplace_back()) &&
                       fieldFits(s.descriptors.back());
                break;
            case TagData:
                // A stream's data may be spread over several chunks, so their extents are kept in
                // file order: chunks of 64 and 32 bytes give two extents and a total of 96.
                s.data.push_back({body, length});
                s.dataBytes += length;
                break;
            case TagUserDefined:
                // A copy is needed because the payload buffer is used again for the next chunk.
                s.userDefined = payload;
                break;
            case TagStreamInfo:
                good = decodeAll(payload, streamInfoSchema(), s.info.emplace());
                break;
            case TagUncoreInfo: {
                good = payload.size() == 8;
                if (good) {
                    uint32_t a, b;
                    std::memcpy(&a, payload.data(), 4);
                    std::memcpy(&b, payload.data() + 4, 4);
                    s.uncore = std::make_pair(a, b);
                }
                break;
            }
            case TagLbrInfo:
                good = payload.size() == 4;
                if (good) {
                    std::memcpy(&word, payload.data(), 4);
                    s.lbrKind = word;
                }
                break;
            case TagLbrFilter:
                good = payload.size() == 8;
                if (good) {
                    std::memcpy(&s.lbrFilter.emplace(), payload.data(), 8);
                }
                break;
            case TagUserInfo:
                good = decodeAll(payload, userInfoSchema(), s.userInfo.emplace());
                break;
            default:
                reason = "unknown stream chunk";
                return false;
            }
            if (!good) {
                reason = std::string("damaged ") + tagName(tag) + " chunk";
                return false;
            }
        } else {
            // Chunks outside the streams are kept as one list in file order, section begin and end
            // marks included, so the order in which they were written can be read off the index.
            GlobalItem item{tag, id, {}};
            bool good = true;
            if (tag == TagSectionBegin || tag == TagSectionEnd) {
                // For section marks and descriptor lists the id is a section number from 0 to 8,
                // and a mark carries no payload.
                good = id < c_globalSections && payload.empty();
            } else if (tag == TagGlobalDescriptors) {
                good = id < c_globalSections && decodeCounted(payload, descriptorSchema(), item.records) &&
                       fieldsFit(item.records);
            } else if (tag == TagOs) {
                good = decodeCounted(payload, osSchema(), item.records);
            } else if (const Schema* schema = globalSchema(tag)) {
                good = decodeAll(payload, *schema, item.records.emplace_back());
            } else {
                reason = "unknown chunk";
                return false;
            }
            if (!good) {
                reason = std::string("damaged ") + tagName(tag) + " chunk";
                return false;
            }
            index.globals.push_back(std::move(item));
        }
        pos = body + length;
    }
}

// Writes the 8-byte magic, the version and the file kind, in the places where scan reads them. It
// must be the first thing written, as scan expects it at offset 0.
bool ChunkWriter::header(uint32_t fileKind) {
    uint8_t h[c_headerSize];
    std::memcpy(h, c_magic, 8);
    std::memcpy(h + 8, &c_formatVersion, 4);
    std::memcpy(h + 12, &fileKind, 4);
    // m_ok stays false after the first failure, and later calls then write nothing. A caller can
    // so write many chunks and test the result once. True means the stream took the bytes, which
    // may still be in its buffer.
    m_ok = m_ok && std::fwrite(h, 1, sizeof h, m_file) == sizeof h;
    return m_ok;
}

// The length goes out before the payload, so it must be known in full when the call is made. If
// the payload fails partway, the chunk stays incomplete in the file.
bool ChunkWriter::chunk(uint32_t tag, uint32_t id, const void* payload, uint64_t length) {
    uint8_t h[c_chunkHeaderSize];
    std::memcpy(h, &tag, 4);
    std::memcpy(h + 4, &id, 4);
    std::memcpy(h + 8, &length, 8);
    m_ok = m_ok && std::fwrite(h, 1, sizeof h, m_file) == sizeof h;
    // A chunk without payload, such as an end chunk or a section mark, may be written with a null
    // pointer.
    if (length > 0) {
        m_ok = m_ok && std::fwrite(payload, 1, length, m_file) == length;
    }
    return m_ok;
}

}  // namespace qd7
