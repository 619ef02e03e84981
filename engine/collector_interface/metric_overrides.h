// Fixed descriptor, unit and (for two metrics) device texts of well-known
// metrics, applied by the record writers when they describe a metric.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace halvorix {

// One row; an empty view fixes nothing for that column.
struct MetricOverride {
  std::string_view metric;
  std::string_view device;
  std::string_view descriptor;
  std::string_view unit;
};

// "oC" is a lower-case letter o followed by C.
inline constexpr std::array<MetricOverride, 8> kMetricOverrides{{
    {"PKG-PWR", "", "Power", "mW"},
    {"NPU-PWR", "", "Power", "mW"},
    {"VCCIA-PWR", "CDie", "Power", "mW"},
    {"VCCGT-PWR", "GPU", "Power", "mW"},
    {"DGFX-PWR", "", "Power", "mW"},
    {"SOC-TEMP", "", "Temperature", "oC"},
    {"DGFX-TEMP", "", "Temperature", "oC"},
    {"NPU-PSTATE", "", "Frequency", "MHz"},
}};

// The name used for the look-up, the metric id and the description: the
// metric name without a leading "PMT-" when something follows it.
std::string MetricLookupName(const std::string& metricName);

// The row whose metric equals `name` exactly (case-sensitive), or null.
const MetricOverride* FindMetricOverride(const std::string& name);

}  // namespace halvorix
