// Building a plug-in's metric: the engine's Metric constructor throws its
// refusal as a C string, which must not leave the plug-in. Each plug-in words
// its own error line, so the line is the caller's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "messages/metric.h"

namespace kit {

// The metric, or null after `logRefusal` was given the engine's reason.
std::unique_ptr<pwr::Metric> makeMetric(const std::string& title, pwr::Metric::MetricType type,
                                        const std::string& containerTag, const std::string& switchTag,
                                        const pwr::SystemMetadata& system, const pwr::Quantity* quantity,
                                        const std::function<void(const char* reason)>& logRefusal);

}  // namespace kit
