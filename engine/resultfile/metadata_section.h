// Decoding of a result-file metadata section that reads only as much of the
// section as its records take: zero-filled space, a record that does not decode
// and a record the section cannot hold all end the walk, so a damaged or padded
// section costs memory and time in proportion to what it really holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace pwr {

class Metadata;
class SectionReader;

struct MetadataSectionWalk {
    // Which records the section may hold; the walk ends at the first one refused.
    std::function<bool(const Metadata&)> accept = [](const Metadata&) { return true; };
    size_t maxRecords = SIZE_MAX;
    // Largest part of the section held in memory at once; a record that needs more ends the walk.
    size_t maxWindowBytes = SIZE_MAX;
};

struct MetadataSectionResult {
    uint64_t unreadBytes = 0;  // bytes of the section after the last record kept
    size_t peakWindowBytes = 0;
};

// Decodes the records of a section of `count` bytes starting at the reader's
// position into `out`, and leaves the reader at the end of the section.
// 0, or -1 when the file cannot be read (the reader's error says why; a read
// that finds nothing, also at the end of the file, is warned about).
int decodeMetadataSection(SectionReader& reader, uint64_t count, unsigned version, const MetadataSectionWalk& walk,
                          std::vector<std::unique_ptr<Metadata>>& out, MetadataSectionResult& result);

}  // namespace pwr
