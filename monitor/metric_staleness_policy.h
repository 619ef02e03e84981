// When a stored snapshot has stopped reporting, and when a new timestamp is a
// believable step of the aggregator's clock. All times in nanoseconds.
#pragma once

#include <cstdint>

#include "metric_snapshot.h"

namespace qvmon {

inline constexpr std::uint64_t kMaxClockAdvanceNs = 86400000000000ULL;  // one day

// Three times the record's duration, at least 5 s, at most 10,800 s; 60 s without a duration.
std::uint64_t StalenessHorizonNs(const MetricSnapshot& snapshot);

bool IsStale(const MetricSnapshot& snapshot, std::uint64_t now_ns);

// False only for a jump of more than one day past a nonzero reference.
bool IsCredibleClockAdvance(std::uint64_t candidate_ns, std::uint64_t reference_ns);

}  // namespace qvmon
