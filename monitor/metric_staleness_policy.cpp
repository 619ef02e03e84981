/*
 * Decides from unsigned nanosecond values whether a record has aged out and whether a timestamp
 * may move the clock.
 */
#include "metric_staleness_policy.h"

#include <algorithm>

namespace qvmon {

namespace {

constexpr std::uint64_t kNoDurationHorizonNs = 60000000000ULL;
constexpr std::uint64_t kLongDurationNs = 3600000000000ULL;
constexpr std::uint64_t kMaxHorizonNs = 10800000000000ULL;
constexpr std::uint64_t kMinHorizonNs = 5000000000ULL;

}  // namespace

std::uint64_t StalenessHorizonNs(const MetricSnapshot& snapshot) {
    const std::uint64_t duration = snapshot.duration_ns;
    if (duration == 0) {
        return kNoDurationHorizonNs;
    }
    // Tested before multiplying, so a huge duration cannot overflow; at exactly 3600 s the product
    // below equals the maximum.
    if (duration > kLongDurationNs) {
        return kMaxHorizonNs;
    }
    // A 1 s duration gives 3 s and is raised to 5 s; 10 s gives 30 s.
    return std::max(3 * duration, kMinHorizonNs);
}

bool IsStale(const MetricSnapshot& snapshot, std::uint64_t now_ns) {
    const std::uint64_t t = snapshot.timestamp_ns;
    // Handling t >= now_ns here keeps the subtraction below from wrapping.
    if (t == 0 || t >= now_ns) {
        return false;
    }
    return now_ns - t > StalenessHorizonNs(snapshot);
}

bool IsCredibleClockAdvance(std::uint64_t candidate_ns, std::uint64_t reference_ns) {
    return reference_ns == 0 || candidate_ns <= reference_ns || candidate_ns - reference_ns <= kMaxClockAdvanceNs;
}

}  // namespace qvmon
