// Temperatures of the platform's domains read from telemetry-endpoint
// counters, as sampled values with the engine's temperature quantity.
#pragma once

#include "aggr_telem/aggr_telem_frame.h"
#include "aggr_telem/aggr_telem_value_instance.h"

class AggrTelemThermalsInstance : public AggrTelemValueInstance {
public:
    AggrTelemThermalsInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                              std::string note, std::string metricKey, const std::string& device);
};

class AggrTelemThermals : public AggrTelemFrame<AggrTelemThermalsInstance> {
public:
    AggrTelemThermals();
};

const AggrTelemFeatureTable& thermalsFeatureTable();
// How the plug-in answers for its instances.
AggrTelemFramePolicy thermalsFramePolicy();
