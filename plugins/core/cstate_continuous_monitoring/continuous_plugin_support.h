// What the metric plug-ins of continuous collections share: a capability that
// stays out of the feature list and the constant check, and a set-up that
// refuses a collection which is not continuous and otherwise stores the
// configuration values as the plug-in's metric record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/metric_plugin.h"
#include "plugins/metric_plugin_capability.h"

namespace continuous {

std::unique_ptr<pwr::MetricPluginCapability> hiddenCapability(const std::string& feature,
                                                               const std::string& description,
                                                               const std::string& metricKey);

// 1 with a warning under `tag` when the collection is not continuous, else 0 with the record stored.
int initializeCollection(const char* tag, int32_t pluginId, const pwr::SystemMetadata& system,
                         const MetricPlugin::KeyValues& initValues, std::vector<pwr::Metadata*>& metadata);

}  // namespace continuous
