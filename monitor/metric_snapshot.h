// One metric value copied out of a data bundle, owning its texts; plus the
// identity key the aggregator keeps snapshots under and the display order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvmon {

struct MetricSnapshot {
    std::string name;
    std::string entity;
    std::string unit;
    std::string process_name;
    std::string descriptor;
    double value = 0.0;
    std::uint64_t timestamp_ns = 0;
    std::uint64_t duration_ns = 0;
    std::uint32_t pid = 0;
};

// Length-prefixed name, entity, decimal pid and descriptor ("4:Temp4:cpu04:12343:max").
std::string AggregationKey(const MetricSnapshot& snapshot);

// Display order: name, entity, pid, descriptor, process name.
void SortMetrics(std::vector<MetricSnapshot>& snapshots);

}  // namespace qvmon
