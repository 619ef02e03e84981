// Energy per power rail or domain (system, package, SoC, compute die,
// graphics, NPU, voltage rails) from telemetry-endpoint counters.
#pragma once

#include "aggr_telem/aggr_telem_delta_instance.h"
#include "aggr_telem/aggr_telem_frame.h"

// A delta instance of energies, whose reports name their columns after the
// device (or the metadata's entity group) and "Component".
class AggrTelemPowerInstance : public AggrTelemDeltaInstance {
public:
    AggrTelemPowerInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                           std::string metricKey, const std::string& note, const std::string& device);

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
};

class AggrTelemPower : public AggrTelemFrame<AggrTelemPowerInstance> {
public:
    AggrTelemPower();
};

const AggrTelemFeatureTable& powerFeatureTable();
// How the plug-in answers for its instances.
AggrTelemFramePolicy powerFramePolicy();
