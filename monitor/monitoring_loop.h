// The main thread's once-a-second loop: wait, take the latest metrics, draw a
// frame; until the stop flag is set or the requested duration has passed. The
// first frame comes one second after the loop starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "clock.h"
#include "metric_aggregator.h"
#include "terminal_renderer.h"

namespace qvmon {

class MonitoringLoop {
public:
    MonitoringLoop(MetricAggregator& aggregator, TerminalRenderer& renderer, IClock& clock);

    // No duration: until the stop flag is set.
    void Run(std::optional<std::chrono::seconds> duration);
    bool ShouldContinue(std::int64_t elapsed_seconds, const std::optional<std::chrono::seconds>& duration) const;

private:
    MetricAggregator& aggregator_;
    TerminalRenderer& renderer_;
    IClock& clock_;
};

}  // namespace qvmon
