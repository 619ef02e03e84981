#include "resultfile/section_layout.h"

namespace pwr {

SectionLayout::SectionLayout(bool perCpu, size_t lanes, uint64_t maxExtents)
    : m_perCpu(perCpu),
      m_byLane(perCpu && lanes > 1),
      m_wholeLimit(maxExtents),
      m_laneLimit(maxExtents),
      m_laneExtents(m_byLane ? lanes : 0),
      m_laneTsc(m_byLane ? lanes : 0, 0) {}

std::vector<SectionLayout::Extents> SectionLayout::lanes() {
    std::vector<Extents> lanes;
    // Lanes per CPU, as the copy would make, when the section allows both.
    if (m_byLane) {
        lanes = std::move(m_laneExtents);
    } else if (m_whole) {
        lanes.push_back(std::move(m_wholeExtents));
    }
    return lanes;
}

}  // namespace pwr
