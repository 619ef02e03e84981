/*
 * Folds delivered batches into a map with one snapshot per identity key and hands out copies of
 * it. Its clock is the highest credible timestamp seen so far, not the wall time, so entries age
 * only when new data moves that clock. One mutex covers the map, the clock and the warning flag;
 * the two private helpers rely on their caller, UpdateMetrics, already holding it.
 */
#include "metric_aggregator.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "display_text.h"
#include "metric_staleness_policy.h"

namespace qvmon {

MetricAggregator::MetricAggregator(WallClockNs wall_clock_ns) : wall_clock_ns_(std::move(wall_clock_ns)) {}

std::uint64_t MetricAggregator::SystemWallClockNs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

void MetricAggregator::UpdateMetrics(std::vector<MetricSnapshot> snapshots) {
    if (snapshots.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (MetricSnapshot& snapshot : snapshots) {
        // Before any timestamp was seen, a far-future one is judged against the
        // wall clock, so one bogus first record cannot age out every later one.
        const std::uint64_t reference = latest_timestamp_ns_ != 0 ? latest_timestamp_ns_ : wall_clock_ns_();
        if (IsCredibleClockAdvance(snapshot.timestamp_ns, reference)) {
            latest_timestamp_ns_ = std::max(latest_timestamp_ns_, snapshot.timestamp_ns);
        } else {
            WarnOnceAboutImplausibleTimestamp(snapshot);
            // If no timestamp has been accepted yet this stores 0, which IsStale never counts as
            // stale.
            snapshot.timestamp_ns = latest_timestamp_ns_;
        }
        // The last record delivered for a key wins, even with an older timestamp. The key is built
        // before the move assignment takes the texts out of the snapshot.
        latest_[AggregationKey(snapshot)] = std::move(snapshot);
    }
    // Runs after the whole batch, so entries are judged against the newest time in it.
    DropStaleMetrics();
}

std::vector<MetricSnapshot> MetricAggregator::GetLatestMetrics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MetricSnapshot> result;
    result.reserve(latest_.size());
    for (const auto& entry : latest_) {
        result.push_back(entry.second);
    }
    return result;
}

void MetricAggregator::DropStaleMetrics() {
    for (auto it = latest_.begin(); it != latest_.end();) {
        if (IsStale(it->second, latest_timestamp_ns_)) {
            it = latest_.erase(it);
        } else {
            ++it;
        }
    }
}

void MetricAggregator::WarnOnceAboutImplausibleTimestamp(const MetricSnapshot& snapshot) {
    if (warned_implausible_timestamp_) {
        return;
    }
    warned_implausible_timestamp_ = true;
    std::cerr << "Warning: implausible timestamp on " << DisplayText(snapshot.name) << " (" << snapshot.timestamp_ns
              << " ns); treating it as arriving now\n";
}

}  // namespace qvmon
