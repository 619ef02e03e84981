// What the per-sample residency instances of the telemetry family share: the
// settings of a feature's METRIC record that shape its states, the metric they
// report into, the resets recorded for a sample's TSC, and the step from a
// counter delta to a residency in TSC ticks capped to the interval.
// Each instance keeps its own states, entities and error returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_counter_support.h"
#include "data/conversions.h"
#include "kit/pending_reset.h"
#include "messages/metric.h"
#include "plugins/metric_plugin.h"

namespace aggr_telem {

// The METRIC-record settings of a residency feature.
struct ResidencySettings {
    double calcScale = 0.0;
    std::string defaultState;
    uint8_t defaultStatePosition = 0;
    std::string stateGroup;
    std::string entityGroup;
    std::string devResetState = "Unknown";
};

constexpr uint8_t c_lastStatePosition = 255;

// Takes one key of the METRIC record into `settings`; false for a key that is none of
// them. The position ("LAST" or a number) is read as a `PositionNumber`.
template <typename PositionNumber>
bool readResidencySetting(const std::string& key, const std::string& value, ResidencySettings& settings) {
    const auto has = [&key](const char* word) { return key.find(word) != std::string::npos; };
    if (has("CALC-SCALE")) {
        settings.calcScale = pwr::extractNumber<double>(value, false);
    } else if (has("DEFAULT-STATE-POSITION")) {
        settings.defaultStatePosition = value == "LAST"
                                            ? c_lastStatePosition
                                            : static_cast<uint8_t>(pwr::extractNumber<PositionNumber>(value, false));
    } else if (has("DEFAULT-STATE")) {
        settings.defaultState = value;
    } else if (has("STATE-GROUP")) {
        settings.stateGroup = value;
    } else if (has("ENTITY-GROUP")) {
        settings.entityGroup = value;
    } else if (has("PMT-DEV-RESET-STATE")) {
        settings.devResetState = value;
    } else {
        return false;
    }
    return true;
}

// The sampled-residency metric of feature `name` (switch "PMT-<NAME>" unless the name holds
// "PMT"), its groups set from `settings`; null, with the error logged, when it cannot be made.
std::unique_ptr<pwr::Metric> makeResidencyMetric(const std::string& name, const std::string& title,
                                                 const ResidencySettings& settings, const pwr::SystemMetadata& system);

// Finalizes the metric at the end of a report; 1 only when a non-empty metric fails.
int finalizeResidencyMetric(const std::string& name, pwr::Metric* metric, bool validSamples);

// The engine reset and the endpoint resets recorded for the next samples.
class ResetLog {
public:
    // Records an engine reset; 1 (with `signature` in the warning) for an unknown reason.
    uint8_t recordReset(const std::string& name, const char* signature, Plugin::ResetReason reason, uint64_t tsc);
    void recordDevReset(uint32_t endpointId, uint64_t tsc) { m_devResets.record(endpointId, tsc); }
    // Consumes the engine reset recorded for `tsc`: true when it makes the sample a baseline only.
    bool takeBaselineReset(uint64_t tsc) { return m_reset.take(tsc) < 3; }
    bool isDevResetEndpoint(uint64_t tsc, uint32_t endpointId) const { return m_devResets.includes(tsc, endpointId); }
    uint64_t devResetTsc() const { return m_devResets.tsc(); }
    void clear() { *this = ResetLog(); }

private:
    kit::PendingReset m_reset;
    EndpointResets m_devResets;
};

// A counter delta as TSC ticks (times CALC-SCALE and the counter's scale), capped to the
// interval and, when `capToRest` (an inferred state takes the rest), to what `used` leaves
// of it; each cap is logged under `name` naming `counter`.
uint64_t residencyTicks(const std::string& name, uint64_t delta, double calcScale, double scale, uint64_t used,
                        uint64_t interval, bool capToRest, const std::string& counter);

}  // namespace aggr_telem
