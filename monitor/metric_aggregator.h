// Keeps the latest snapshot of every metric identity from the delivered
// bundles, guards its clock against implausible timestamps and forgets
// metrics that stopped reporting. Fed on the library's thread, read by the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "metric_snapshot.h"

namespace qvmon {

class MetricAggregator {
public:
    using WallClockNs = std::function<std::uint64_t()>;

    // The wall clock (ns since the epoch) judges the very first timestamp.
    explicit MetricAggregator(WallClockNs wall_clock_ns = SystemWallClockNs);

    void UpdateMetrics(std::vector<MetricSnapshot> snapshots);
    // Copies of all stored snapshots, unsorted.
    std::vector<MetricSnapshot> GetLatestMetrics() const;

    static std::uint64_t SystemWallClockNs();

private:
    void DropStaleMetrics();
    void WarnOnceAboutImplausibleTimestamp(const MetricSnapshot& snapshot);

    WallClockNs wall_clock_ns_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, MetricSnapshot> latest_;
    std::uint64_t latest_timestamp_ns_ = 0;
    bool warned_implausible_timestamp_ = false;
};

}  // namespace qvmon
