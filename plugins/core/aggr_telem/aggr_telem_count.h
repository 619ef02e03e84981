// How often hardware units entered a state, and how often limit reasons or
// power limits fired, from telemetry-endpoint event counters: deltas of
// counts, without rates.
#pragma once

#include "aggr_telem/aggr_telem_delta_instance.h"
#include "aggr_telem/aggr_telem_frame.h"

class AggrTelemCountInstance : public AggrTelemDeltaInstance {
public:
    // Each instance creates its own "Occurrence" quantity, which has no rate form.
    AggrTelemCountInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                           std::string metricKey, const std::string& note, const std::string& device);
};

class AggrTelemCount : public AggrTelemFrame<AggrTelemCountInstance> {
public:
    AggrTelemCount();
};

const AggrTelemFeatureTable& countFeatureTable();
// How the plug-in answers for its instances.
AggrTelemFramePolicy countFramePolicy();
