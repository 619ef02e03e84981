/*
 * Orders record places by time stamp, then section, lane and offset, and sorts plug-in ids by it.
 */
#include "resultfile/record_census.h"

#include <algorithm>
#include <tuple>

namespace pwr {

bool RecordCensus::Place::operator<(const Place& other) const {
    return std::tie(tsc, section, lane, offset) < std::tie(other.tsc, other.section, other.lane, other.offset);
}

std::vector<uint8_t> RecordCensus::firstSeen() const {
    std::vector<uint8_t> ids;
    for (size_t id = 0; id < m_tallies.size(); ++id) {
        // All ones marks an id without a record in the window. The cast below fits, as there are
        // 256 tallies.
        if (m_tallies[id].first.tsc != ~uint64_t{0}) {
            ids.push_back(static_cast<uint8_t>(id));
        }
    }
    std::sort(ids.begin(), ids.end(),
              [this](uint8_t a, uint8_t b) { return m_tallies[a].first < m_tallies[b].first; });
    return ids;
}

}  // namespace pwr
