// Where the usable records of a collector section lie in the result file, so they
// can be read where they are instead of being copied into spill stores. Possible
// when the section's order already is the order the record buffer's merge would
// give: records whose every CPU comes in time order make one lane per CPU over
// that CPU's byte ranges (as long as the ranges are few); records in order of
// (time stamp, lane) make one lane over the whole section. Any other section is
// copied and sorted as before.
#pragma once

#include <cstdint>
#include <vector>

#include "buffer/file_extent_store.h"

namespace pwr {

class SectionLayout {
public:
    using Extents = std::vector<FileExtentStore::Extent>;

    // A section of `lanes` lanes (one per CPU when `perCpu`, else one); the ranges
    // kept for the per-CPU layout are given up beyond `maxExtents`.
    SectionLayout(bool perCpu, size_t lanes, uint64_t maxExtents);

    // The next usable record: `size` bytes at file offset `offset`, on `cpu` (below the lane count when perCpu).
    void keep(uint64_t offset, uint64_t size, uint64_t tsc, unsigned cpu) {
        const unsigned lane = m_perCpu ? cpu : 0;
        // The flags are only written when they drop, which keeps them out of the record-to-record dependency.
        if (m_whole) {
            if (tsc < m_lastTsc || (tsc == m_lastTsc && lane < m_lastLane) ||
                !add_i(m_wholeExtents, offset, size, m_wholeLimit)) {
                m_whole = false;
            }
            m_lastTsc = tsc;
            m_lastLane = lane;
        }
        if (m_byLane) {
            if (tsc < m_laneTsc[lane] || !add_i(m_laneExtents[lane], offset, size, m_laneLimit)) {
                m_byLane = false;
            }
            m_laneTsc[lane] = tsc;
        }
    }

    // The lanes to read in place, each as the file ranges of its records; empty
    // when the section must be copied and sorted.
    std::vector<Extents> lanes();

private:
    // Adds the record's range to `extents`, joined to the last one when it follows it; false past the limit.
    static bool add_i(Extents& extents, uint64_t offset, uint64_t size, uint64_t& limit) {
        if (!extents.empty() && extents.back().offset + extents.back().length == offset) {
            extents.back().length += size;
            return true;
        }
        if (limit == 0) {
            return false;
        }
        --limit;
        extents.push_back({offset, size});
        return true;
    }

    bool m_perCpu;
    bool m_whole = true;
    bool m_byLane;
    uint64_t m_lastTsc = 0;
    unsigned m_lastLane = 0;
    uint64_t m_wholeLimit;
    uint64_t m_laneLimit;
    Extents m_wholeExtents;
    std::vector<Extents> m_laneExtents;
    std::vector<uint64_t> m_laneTsc;
};

}  // namespace pwr
