#include "monitoring_loop.h"

#include "qvmon_signal.h"

namespace qvmon {

namespace {

constexpr std::chrono::milliseconds kTick{1000};
// How often and how long the loop looks for the collection's first values.
constexpr std::chrono::milliseconds kFirstMetricsStep{100};
constexpr int kFirstMetricsSteps = 50;

}  // namespace

MonitoringLoop::MonitoringLoop(MetricAggregator& aggregator, TerminalRenderer& renderer, IClock& clock)
    : aggregator_(aggregator), renderer_(renderer), clock_(clock) {}

void MonitoringLoop::Run(std::optional<std::chrono::seconds> duration) {
    WaitForFirstMetrics(duration);
    std::int64_t elapsed = 0;
    while (ShouldContinue(elapsed, duration)) {
        ++elapsed;
        clock_.SleepFor(kTick);
        renderer_.Render(aggregator_.GetLatestMetrics(), static_cast<std::int32_t>(elapsed));
    }
}

// A collection's first values arrive a period after it started, which may be
// as late as the first frame: the frames count from the first values, so none
// of them is drawn empty. A collection that delivers nothing still gets its
// frames once the wait is over.
void MonitoringLoop::WaitForFirstMetrics(const std::optional<std::chrono::seconds>& duration) {
    for (int step = 0; step < kFirstMetricsSteps && ShouldContinue(0, duration) &&
                       aggregator_.GetLatestMetrics().empty();
         ++step) {
        clock_.SleepFor(kFirstMetricsStep);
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
