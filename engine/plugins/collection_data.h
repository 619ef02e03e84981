// What a collector reports when it finalises a collection or hands over
// continuous results: its time span in its own clock and in wall time, its
// sample counts, its clock's UUID and its temp file.
#pragma once

#include <cstdint>
#include <string>

struct CollectionData {
    uint64_t startTimestamp = 0;
    uint64_t stopTimestamp = 0;
    uint64_t startTimeval = 0;  // CLOCK_REALTIME nanoseconds
    uint64_t stopTimeval = 0;   // CLOCK_REALTIME nanoseconds
    uint64_t producedSamples = 0;
    uint64_t droppedSamples = 0;
    std::string clockUUID;
    std::string filePath;  // empty when the collector wrote no temp file

    void reset() { *this = CollectionData(); }
};
