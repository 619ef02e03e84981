/*
 * Builds the hidden capability that a continuous plug-in registers, and sets up its collection: a
 * zero quantum in the system metadata is refused, otherwise all configured pairs leave as one
 * metadata record.
 */
#include "cstate_continuous_monitoring/continuous_plugin_support.h"

#include "base/log.h"
#include "system/keyvalue_metadata.h"
#include "system/system_metadata.h"

namespace continuous {

std::unique_ptr<pwr::MetricPluginCapability> hiddenCapability(const std::string& feature,
                                                               const std::string& description,
                                                               const std::string& metricKey) {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(feature, description, metricKey, 0);
    // Added to the flags the capability already has, so those set by its constructor survive.
    capability->setFlags(capability->getFlags() | pwr::PluginCapability::c_flagHidden |
                         pwr::PluginCapability::c_flagNoConstantCheck);
    return capability;
}

int initializeCollection(const char* tag, int32_t pluginId, const pwr::SystemMetadata& system,
                         const MetricPlugin::KeyValues& initValues, std::vector<pwr::Metadata*>& metadata) {
    if (system.continuousQuantumUs == 0) {
        PW_LOG_TAG(tag, pwr::PW_LOG_WARNING, "WARNING: %s: Should only be used in continuous mode!\n", tag);
        return 1;
    }
    // Owned by the unique_ptr while the values are added, so an exception there frees it;
    // release() then leaves the raw pointer to the caller's list.
    auto record = std::make_unique<pwr::MetricMetadata>(pluginId, 0);
    for (const auto& [key, value] : initValues) {
        record->addValue(key, value);
    }
    metadata.push_back(record.release());
    return 0;
}

}  // namespace continuous
