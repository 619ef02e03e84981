// P-states (operating frequencies in MHz) of the SoC's IP blocks read from
// telemetry-endpoint counters: sampled values with the engine's frequency
// quantity, one feature per row of the P-state feature table.
#pragma once

#include "aggr_telem/aggr_telem_frame.h"
#include "aggr_telem/aggr_telem_value_instance.h"

class AggrTelemPStateInstance : public AggrTelemValueInstance {
public:
    AggrTelemPStateInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                            std::string note, std::string metricKey, const std::string& device);
};

class AggrTelemPState : public AggrTelemFrame<AggrTelemPStateInstance> {
public:
    AggrTelemPState();
};

// How the plug-in answers for its instances.
AggrTelemFramePolicy pStateFramePolicy();
