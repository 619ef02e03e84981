// Bounded reading of result-file sections from an open file: descriptors whose
// byte count must fit in what is left of the file, metadata payloads and the
// raw records of collector payloads, streamed through one work buffer (pooled
// memory of a store window's size, so reading a file faults in no fresh pages).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "buffer/store_window.h"
#include "resultfile/collection_descriptor.h"

namespace pwr {

constexpr size_t c_recordHeaderBytes = 15;
constexpr size_t c_largestRecordBytes = c_recordHeaderBytes + 0xFFFF;

// CPU number, plug-in id and payload length of a raw record header (15 bytes).
inline uint16_t recordCpu(const uint8_t* record) { return static_cast<uint16_t>(record[8] | (record[9] << 8)); }
inline uint8_t recordPluginId(const uint8_t* record) { return record[10]; }
inline uint16_t recordPayloadLength(const uint8_t* record) {
    return static_cast<uint16_t>(record[13] | (record[14] << 8));
}

// The bytes at the end of a collector payload that hold no whole record.
struct RecordTail {
    uint64_t bytes = 0;
    bool allZero = true;
};

class SectionReader {
public:
    // The file's size is taken once here; the stream is not owned.
    explicit SectionReader(FILE* file);

    // 1 read; 0 at the end of the file (a partial descriptor counts as the end);
    // -1 on a read error or when the byte count runs past the end of the file. With
    // `present`, a byte count that runs past the end is no error: `present` gets the
    // payload bytes the file still holds (the byte count when it holds them all).
    int readDescriptor(CollectionDescriptor& descriptor, uint64_t* present = nullptr);
    // Reads `count` payload bytes in 65,536-byte pieces; bytes past the end of the file
    // fail as a read at the end of the file does, without being read.
    int readPayload(uint64_t count, std::vector<uint8_t>& bytes);
    // Hands every complete record of a payload of `count` bytes to `sink` as
    // `int sink(const uint8_t* record, size_t size)` (header and payload; a non-zero
    // result stops the walk); bytes of an incomplete record at the end of the payload
    // are skipped and described in `tail`. A read that finds nothing is warned about
    // (and on standard error whether the stream met an error or the end of the file).
    template <class Sink>
    int forEachRecord(uint64_t count, Sink&& sink, RecordTail* tail = nullptr);

    off_t tell() const;
    bool seek(off_t position);
    uint64_t fileSize() const { return m_size; }
    // Why the last call failed, and the system's error number of that failure (0 when
    // no system call failed: the end of the file, or a refused record).
    const std::string& error() const { return m_error; }
    int errorNumber() const { return m_errno; }

private:
    int fail_i(const std::string& text, int errnum);
    // Reads up to `remaining` bytes into the work memory behind the `held` bytes there; 0 on failure.
    size_t fill_i(size_t held, uint64_t remaining);
    // Moves the work memory's bytes from `from` to `held` to its front.
    void keep_i(size_t from, size_t held);

    FILE* m_file;
    uint64_t m_size = 0;
    StoreWindow m_work;
    std::string m_error;
    int m_errno = 0;
};

template <class Sink>
int SectionReader::forEachRecord(uint64_t count, Sink&& sink, RecordTail* tail) {
    uint64_t remaining = count;
    size_t held = 0;
    while (remaining > 0) {
        const size_t n = fill_i(held, remaining);
        if (n == 0) {
            return -1;
        }
        remaining -= n;
        held += n;
        const auto* const work = reinterpret_cast<const uint8_t*>(m_work.data());
        size_t at = 0;
        while (held - at >= c_recordHeaderBytes) {
            const size_t size = c_recordHeaderBytes + recordPayloadLength(work + at);
            if (held - at < size) {
                break;
            }
            if (sink(work + at, size) != 0) {
                return fail_i("record refused", 0);
            }
            at += size;
        }
        keep_i(at, held);
        held -= at;
    }
    if (tail != nullptr) {
        const auto* const work = reinterpret_cast<const uint8_t*>(m_work.data());
        tail->bytes = held;
        tail->allZero = std::all_of(work, work + held, [](uint8_t b) { return b == 0; });
    }
    return 0;
}

}  // namespace pwr
