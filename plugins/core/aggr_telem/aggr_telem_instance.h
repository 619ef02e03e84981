// What the telemetry counter plug-ins share: the columns of a feature row and
// the interface of a per-feature instance, so that one plug-in frame can serve
// the power, RAPL, count, thermal and bandwidth plug-ins alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/metric_plugin.h"

namespace pwr {
class PluginRequirement;
}

// One feature of a telemetry plug-in's constant feature table.
struct AggrTelemFeatureRow {
    std::string name;
    std::string description;
    std::string title;
    std::string metricKey;
    std::vector<std::string> groups;
    bool hidden = false;
    std::string note;
    std::vector<std::shared_ptr<pwr::PluginRequirement>> requirements;
    std::string device;
};

using PowerFeatureInfo = AggrTelemFeatureRow;
using RaplPowerFeatureInfo = AggrTelemFeatureRow;
using CountFeatureInfo = AggrTelemFeatureRow;
using ThermalsFeatureInfo = AggrTelemFeatureRow;
using AggrTelemBWFeatureInfo = AggrTelemFeatureRow;

// Stores a feature's configuration values as one metric metadata record of the
// plug-in and metric id (nothing for no values), as every telemetry instance does
// when its collection is configured.
void appendInitValues(std::vector<pwr::Metadata*>& metadata, uint32_t pluginId, uint32_t metricId,
                      const MetricPlugin::KeyValues& initValues);

// The per-feature object a telemetry plug-in keeps and routes its calls to.
class AggrTelemInstance {
public:
    virtual ~AggrTelemInstance() = default;

    virtual int initReports(WriterStream* stream, const pwr::SystemMetadata& system) = 0;
    virtual int finalizeReports() = 0;
    virtual int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) = 0;
    virtual int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                     const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                                     const FeatureMetadata& feature) = 0;
    virtual int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) = 0;
    // Forgets what earlier metadata declared; instances that keep nothing of it do nothing.
    virtual void beginResultRead() {}
    // Instances without reset handling keep the plug-in's refusal (1).
    virtual uint8_t reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) = 0;
    virtual uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system) = 0;
};
