/*
 * Counts one-second sleeps instead of measuring time, so the time spent drawing adds to the real
 * length of a run.
 */
#include "monitoring_loop.h"

#include "qvmon_signal.h"

namespace qvmon {

namespace {

constexpr std::chrono::milliseconds kTick{1000};

}  // namespace

MonitoringLoop::MonitoringLoop(MetricAggregator& aggregator, TerminalRenderer& renderer, IClock& clock)
    : aggregator_(aggregator), renderer_(renderer), clock_(clock) {}

void MonitoringLoop::Run(std::optional<std::chrono::seconds> duration) {
    std::int64_t elapsed = 0;
    // A limit of 3 s passes for elapsed 0, 1 and 2, giving frames numbered 1 to 3. A stop request
    // during the sleep still gets one last frame.
    while (ShouldContinue(elapsed, duration)) {
        ++elapsed;
        clock_.SleepFor(kTick);
        renderer_.Render(aggregator_.GetLatestMetrics(), static_cast<std::int32_t>(elapsed));
    }
}

bool MonitoringLoop::ShouldContinue(std::int64_t elapsed_seconds,
                                    const std::optional<std::chrono::seconds>& duration) const {
    if (signal::IsRequested()) {
        return false;
    }
    return !duration.has_value() || duration->count() > elapsed_seconds;
}

}  // namespace qvmon
