// A collector's raw record stream: drained whole into its temp section (file
// mode), or taken block by block into a record buffer (continuous mode), where
// a record split between two blocks is kept until its rest arrives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace pwr {

class HXBuffer;

// Reads up to n bytes of the stream; 0 at its end, negative on failure.
using StreamRead = std::function<ssize_t(void* destination, size_t n)>;

// Appends the stream to `temp` (positioned behind its 47 reserved bytes) in
// 65,536-byte reads until the end, then writes the section descriptor (sorting
// level 1, the clock's UUID) at the file's start. 0 or -1 (with a warning, and the reason in
// `why` when given).
int drainToTempSection(const StreamRead& read, FILE* temp, const std::string& clockUUID, uint64_t& bytes,
                       std::string* why = nullptr);

class ContinuousRecordBlock {
public:
    // Appends a block of the stream behind what is left of the previous one.
    void append(const uint8_t* bytes, size_t n);
    // Puts every complete record into `buffer` (by its CPU) and keeps the bytes of an
    // incomplete last record; the number of records put, or -1 when the buffer refused one.
    long deliver(HXBuffer& buffer);
    size_t pending() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace pwr
