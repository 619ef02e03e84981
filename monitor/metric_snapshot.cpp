/*
 * Builds the identity key of a snapshot and sorts snapshots for display.
 */
#include "metric_snapshot.h"

#include <algorithm>
#include <tuple>

namespace qvmon {

namespace {

// The length prefix keeps field borders unambiguous: "ab","c" gives "2:ab1:c" while "a","bc" gives
// "1:a2:bc", whatever characters the texts hold.
void AppendField(std::string& key, const std::string& field) {
    key += std::to_string(field.size());
    key += ':';
    key += field;
}

}  // namespace

std::string AggregationKey(const MetricSnapshot& snapshot) {
    std::string key;
    key.reserve(snapshot.name.size() + snapshot.entity.size() + snapshot.descriptor.size() + 24);
    AppendField(key, snapshot.name);
    AppendField(key, snapshot.entity);
    AppendField(key, std::to_string(snapshot.pid));
    AppendField(key, snapshot.descriptor);
    return key;
}

void SortMetrics(std::vector<MetricSnapshot>& snapshots) {
    std::sort(snapshots.begin(), snapshots.end(), [](const MetricSnapshot& a, const MetricSnapshot& b) {
        // The process name takes part in the order but not in the key.
        return std::tie(a.name, a.entity, a.pid, a.descriptor, a.process_name) <
               std::tie(b.name, b.entity, b.pid, b.descriptor, b.process_name);
    });
}

}  // namespace qvmon
