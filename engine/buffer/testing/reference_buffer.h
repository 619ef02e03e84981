// A plain model of the record buffer's order, the oracle of its randomised test
// and fuzz target: per lane a list kept by the put rule (a record not older than
// the lane's newest goes behind the lane's records, an older one in front of the
// first of them whose time stamp is not below its own), merged by time stamp,
// then lane, then place; a lane whose next record is an end mark (a time stamp
// of all ones) hands out no more. A pass hands out the records not handed out
// yet; a record written during a pass joins them by the same rule, so one whose
// place lies among the records handed out comes next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace hxtest {

struct ModelRecord {
    uint64_t time;
    uint32_t number;
};

class ReferenceBuffer {
public:
    static constexpr size_t c_maxLanes = 4096;
    static constexpr uint64_t c_endMark = ~uint64_t{0};

    explicit ReferenceBuffer(size_t laneCount) : m_laneCount(laneCount), m_lanes(laneCount) {}

    size_t laneCount() const { return m_lanes.size(); }

    // put_msg's result: 0, or -1 for a buffer without lanes or a lane beyond the limit.
    int put(const ModelRecord& record, uint16_t cpu) {
        if (m_lanes.empty()) {
            return -1;
        }
        const size_t lane = m_lanes.size() == 1 ? 0 : cpu;
        if (lane >= m_lanes.size()) {
            if (lane >= c_maxLanes) {
                return -1;
            }
            m_lanes.resize(lane + 1);
        }
        Lane& l = m_lanes[lane];
        const bool inOrder = record.time >= l.newest;
        placeByRule(l.all, record, inOrder);
        if (m_reading) {
            placeByRule(l.unread, record, inOrder);
        }
        if (inOrder) {
            l.newest = record.time;
        }
        return 0;
    }

    // get_msg: the next record of the pass, which starts at the first call after
    // construction, a link or a clear.
    std::optional<ModelRecord> get() {
        if (!m_reading) {
            m_reading = true;
            for (Lane& l : m_lanes) {
                l.unread.assign(l.all.begin(), l.all.end());
            }
        }
        Lane* chosen = nullptr;
        for (Lane& l : m_lanes) {
            if (!l.unread.empty() && l.unread.front().time != c_endMark &&
                (chosen == nullptr || l.unread.front().time < chosen->unread.front().time)) {
                chosen = &l;
            }
        }
        if (chosen == nullptr) {
            return std::nullopt;
        }
        const ModelRecord record = chosen->unread.front();
        chosen->unread.pop_front();
        return record;
    }

    // linkProviders: this buffer takes over the lanes of `other`, which is left without
    // lanes; both start a new pass.
    void link(ReferenceBuffer& other) {
        for (Lane& l : other.m_lanes) {
            m_lanes.push_back(std::move(l));
        }
        other.m_lanes.clear();
        other.m_reading = false;
        m_reading = false;
    }

    // clearProviders: nothing without lanes, else the constructed lane count, empty.
    void clear() {
        if (m_lanes.empty()) {
            return;
        }
        m_lanes.assign(m_laneCount, Lane{});
        m_reading = false;
    }

private:
    struct Lane {
        std::vector<ModelRecord> all;
        std::deque<ModelRecord> unread;
        uint64_t newest = 0;
    };

    template <class List>
    static void placeByRule(List& list, const ModelRecord& record, bool inOrder) {
        if (inOrder) {
            list.push_back(record);
            return;
        }
        const auto place = std::find_if(list.begin(), list.end(),
                                        [&](const ModelRecord& r) { return r.time >= record.time; });
        list.insert(place, record);
    }

    size_t m_laneCount;
    std::vector<Lane> m_lanes;
    bool m_reading = false;
};

}  // namespace hxtest
