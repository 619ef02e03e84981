// Package and DRAM energy from RAPL energy counters exposed through telemetry
// endpoints. The energy unit is read from the machine once while the
// collection is configured and stored with the result, so a processed
// collection is scaled by the unit of the machine that measured it.
#pragma once

#include "aggr_telem/aggr_telem_power.h"

class AggrTelemRaplPowerInstance : public AggrTelemPowerInstance {
public:
    AggrTelemRaplPowerInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                               std::string metricKey, const std::string& note, const std::string& device);

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;

    uint32_t powerUnit() const { return m_powerUnit; }

private:
    // Reads the unit counter at once and records its bits 12:8 as "PWR-UNIT"; 1 when it cannot be read.
    int getPowerUnit_i(const std::string& platformName, const std::string& counterName, pwr::MetricMetadata& record);

    uint32_t m_powerUnit = 0;
    bool m_unitKnown = false;
};

class AggrTelemRaplPower : public AggrTelemFrame<AggrTelemRaplPowerInstance> {
public:
    AggrTelemRaplPower();
};

const AggrTelemFeatureTable& raplPowerFeatureTable();
// How the plug-in answers for its instances.
AggrTelemFramePolicy raplPowerFramePolicy();
