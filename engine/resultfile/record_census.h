// What the check of a result file's collector sections learns about the records
// it keeps, so that post-processing need not read the file once more to learn
// it: per plug-in id, the records and their bytes, and which of its records
// inside the collection's time window the record buffer hands out first. The
// buffer's order is (time stamp, section, lane, place in the file) while every
// section is read where it lies; a section copied into stores of its own is
// re-sorted there, which leaves the census incomplete.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace pwr {

class RecordCensus {
public:
    // Where a record stands in the buffer's order (the time stamp is all ones while there is none).
    struct Place {
        uint64_t tsc = ~uint64_t{0};
        uint32_t section = 0;
        uint32_t lane = 0;
        uint64_t offset = 0;
        bool operator<(const Place& other) const;
    };
    struct Tally {
        uint64_t records = 0;
        uint64_t bytes = 0;
        // The first record inside the window.
        Place first;
    };

    // An incomplete census (describes nothing).
    RecordCensus() = default;
    // A census of records whose window is [start, stop] (time stamps, both included).
    RecordCensus(uint64_t start, uint64_t stop) : m_complete(true), m_start(start), m_stop(stop) {}

    // The next kept record, in the order of the file: `size` bytes at file `offset`, in
    // `lane` of `section`. A record that equals the first one so far in time stamp and
    // section and comes later in the file goes first only from a lower lane.
    void add(uint8_t pluginId, uint64_t size, uint64_t tsc, uint32_t section, uint32_t lane, uint64_t offset) {
        Tally& t = m_tallies[pluginId];
        ++t.records;
        t.bytes += size;
        if (tsc >= m_start && tsc <= m_stop &&
            (tsc < t.first.tsc || (tsc == t.first.tsc && section == t.first.section && lane < t.first.lane))) {
            t.first = {tsc, section, lane, offset};
        }
    }
    // A section whose records are not handed out in the order of the file.
    void markReordered() { m_complete = false; }

    bool complete() const { return m_complete; }
    uint64_t start() const { return m_start; }
    uint64_t stop() const { return m_stop; }
    const Tally& tally(uint8_t pluginId) const { return m_tallies[pluginId]; }
    // The plug-in ids with a record inside the window, in the order of their first ones.
    std::vector<uint8_t> firstSeen() const;

private:
    bool m_complete = false;
    uint64_t m_start = 0;
    uint64_t m_stop = 0;
    std::array<Tally, 256> m_tallies{};
};

}  // namespace pwr
