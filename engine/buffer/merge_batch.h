// Puts one batch of the record buffer's merge in time-stamp order. The merge
// takes, from every lane, the records up to a common bound and orders them
// here at once: bucketing by time stamp and a short insertion pass cost a few
// independent steps per record, where a tournament costs a chain of dependent
// compares for each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugins/hx_driver_msg.h"

namespace pwr {

struct MergeItem {
    uint64_t time;
    const hx_driver_msg* record;
};

// Items of one lane, in the lane's order.
struct MergeRun {
    const MergeItem* items;
    size_t count;
    uint16_t lane;
};

class MergeBatchSorter {
public:
    // Writes the items of `runs` to `out` ordered by time; equal times keep the
    // order of the runs and, within a run, the run's order. Every time lies in
    // [lowest, highest]; `total` counts the items.
    void sort(const std::vector<MergeRun>& runs, uint64_t lowest, uint64_t highest, size_t total, MergeItem* out);

private:
    void sortBucket_i(MergeItem* items, size_t count);

    // Per bucket its first place, then (after the scatter) its end.
    std::vector<uint32_t> m_places;
    std::vector<size_t> m_crowded;
    std::vector<uint32_t> m_order;
    std::vector<MergeItem> m_items;
};

}  // namespace pwr
