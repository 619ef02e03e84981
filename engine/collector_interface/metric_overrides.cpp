/*
 * Reduces a metric name to its look-up form and scans the fixed override table for it.
 */
#include "metric_overrides.h"

namespace halvorix {

std::string MetricLookupName(const std::string& metricName) {
  static constexpr std::string_view c_prefix = "PMT-";
  // Strictly longer, so that a bare PMT- does not become an empty name.
  if (metricName.size() > c_prefix.size() && metricName.compare(0, c_prefix.size(), c_prefix) == 0) {
    return metricName.substr(c_prefix.size());
  }
  return metricName;
}

const MetricOverride* FindMetricOverride(const std::string& name) {
  for (const MetricOverride& row : kMetricOverrides) {
    if (row.metric == name) return &row;
  }
  return nullptr;
}

}  // namespace halvorix
