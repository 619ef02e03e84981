// The `.qd7` container: a 16-byte header, then chunks {u32 tag, u32 id,
// u64 length, payload} ending with an end chunk. Streams and sections are
// chunks of their own, so several streams can be written interleaved and a
// finished file can be reopened to append streams. Layout: qdrw/FORMAT.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "qd7_records.h"

namespace qd7 {

constexpr char c_magic[8] = {'Q', 'D', '7', '\0', 'T', 'R', 'C', 'E'};
constexpr uint32_t c_formatVersion = 1;
constexpr uint32_t c_kindTrace = 1;
constexpr uint32_t c_kindMarker = 2;
constexpr size_t c_headerSize = 16;
constexpr size_t c_chunkHeaderSize = 16;

enum Tag : uint32_t {
    TagSectionBegin = 0x10,   // id = global section
    TagSectionEnd = 0x11,
    TagGlobalDescriptors = 0x12,  // id = global section; u32 count + descriptors
    TagSystem = 0x13,
    TagHost = 0x14,
    TagOs = 0x15,             // u32 count + records
    TagApplication = 0x16,
    TagVersion = 0x17,
    TagModule = 0x18,
    TagAuxiliary = 0x19,
    TagStreamBegin = 0x20,    // id = stream
    TagStreamEnd = 0x21,
    TagStreamSectionBegin = 0x22,  // payload u32 section
    TagStreamSectionEnd = 0x23,    // payload u32 section
    TagEvents = 0x24,         // u32 count + event-file bytes
    TagDescriptor = 0x25,
    TagData = 0x26,
    TagUserDefined = 0x27,
    TagStreamInfo = 0x28,
    TagUncoreInfo = 0x29,     // u32 read timer, u32 factor
    TagLbrInfo = 0x2A,        // u32 kind
    TagLbrFilter = 0x2B,      // u64 filter value
    TagUserInfo = 0x2C,
    TagEnd = 0xFF,
};

const char* tagName(uint32_t tag);

struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct StreamIndex {
    uint32_t sections = 0;  // bit per stream section present
    bool ended = false;
    std::vector<Decoded> descriptors;
    std::vector<Extent> data;
    uint64_t dataBytes = 0;
    std::optional<Extent> events;
    uint32_t eventCount = 0;
    std::vector<uint8_t> userDefined;
    std::optional<Decoded> info;
    std::optional<std::pair<uint32_t, uint32_t>> uncore;
    std::optional<uint32_t> lbrKind;
    std::optional<uint64_t> lbrFilter;
    std::optional<Decoded> userInfo;

    // Largest end of a declared field: the size of one record, 0 when unknown.
    uint32_t recordSize() const;
};

struct GlobalItem {
    uint32_t tag = 0;
    uint32_t id = 0;
    std::vector<Decoded> records;
};

struct TraceIndex {
    uint32_t fileKind = 0;
    std::vector<StreamIndex> streams;
    std::vector<GlobalItem> globals;
    uint64_t endOffset = 0;  // where the end chunk starts
};

// Reads size bytes at an offset; false on a short read.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    virtual bool read(uint64_t offset, void* buffer, size_t size) = 0;
};

class FileSource : public Source {
public:
    explicit FileSource(std::FILE* file);
    uint64_t size() const override { return m_size; }
    bool read(uint64_t offset, void* buffer, size_t size) override;

private:
    std::FILE* m_file;
    uint64_t m_size = 0;
};

class MemorySource : public Source {
public:
    MemorySource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t size() const override { return m_size; }
    bool read(uint64_t offset, void* buffer, size_t size) override;

private:
    const uint8_t* m_data;
    size_t m_size;
};

// Opens an existing regular file for reading (or reading and writing); nullptr
// with the reason otherwise. A FIFO or device is refused without waiting for a
// writer. The descriptor is kept from forked children either way: a child's
// exit would otherwise move the shared position back by what its copy of the
// stream had read ahead, under this process's reads.
std::FILE* openRegular(const std::string& path, bool update, std::string& reason);

// Longest record a field description may reach into (offset + size).
constexpr uint64_t c_maxRecordSize = 1u << 20;

// Scans a whole file into an index. Fails (false, with a reason) on a bad
// header, a chunk past the end, a record that does not decode, a chunk for
// a stream never begun, a missing end chunk or bytes after it, a global
// section number out of range, an event count its chunk cannot hold, or a
// field description reaching beyond the longest record.
bool scan(Source& source, TraceIndex& index, std::string& reason);

// Chunk writing on an open file; remembers the first write failure.
class ChunkWriter {
public:
    explicit ChunkWriter(std::FILE* file) : m_file(file) {}
    bool header(uint32_t fileKind);
    bool chunk(uint32_t tag, uint32_t id, const void* payload, uint64_t length);
    bool chunk(uint32_t tag, uint32_t id, const std::string& payload) {
        return chunk(tag, id, payload.data(), payload.size());
    }
    bool ok() const { return m_ok; }

private:
    std::FILE* m_file;
    bool m_ok = true;
};

}  // namespace qd7
