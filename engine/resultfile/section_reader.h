// Bounded reading of result-file sections from an open file: descriptors whose
// byte count must fit in what is left of the file, metadata payloads and the
// raw records of collector payloads, streamed through one work buffer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "resultfile/collection_descriptor.h"

namespace pwr {

constexpr size_t c_recordHeaderBytes = 15;
constexpr size_t c_largestRecordBytes = c_recordHeaderBytes + 0xFFFF;

// CPU number and payload length of a raw record header (15 bytes).
uint16_t recordCpu(const uint8_t* record);
uint16_t recordPayloadLength(const uint8_t* record);

class SectionReader {
public:
    // One complete record (header and payload, `size` bytes); a non-zero result stops the walk.
    using RecordSink = std::function<int(const uint8_t* record, size_t size)>;

    // The file's size is taken once here; the stream is not owned.
    explicit SectionReader(FILE* file);

    // 1 read; 0 at the end of the file (a partial descriptor counts as the end);
    // -1 on a read error or when the byte count runs past the end of the file.
    int readDescriptor(CollectionDescriptor& descriptor);
    // Reads `count` payload bytes (already checked against the file) in 65,536-byte pieces.
    int readPayload(uint64_t count, std::vector<uint8_t>& bytes);
    // Hands every complete record of a payload of `count` bytes to `sink`; bytes of an
    // incomplete record at the end of the payload are skipped and counted in `skipped`.
    int forEachRecord(uint64_t count, const RecordSink& sink, uint64_t* skipped = nullptr);

    off_t tell() const;
    bool seek(off_t position);
    uint64_t fileSize() const { return m_size; }
    // Why the last call failed.
    const std::string& error() const { return m_error; }

private:
    int fail_i(const std::string& text);

    FILE* m_file;
    uint64_t m_size = 0;
    std::vector<uint8_t> m_work;
    std::string m_error;
};

}  // namespace pwr
