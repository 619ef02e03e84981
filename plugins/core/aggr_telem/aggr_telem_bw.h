// Memory and fabric bandwidth from telemetry-endpoint byte counters. A counter
// that reads lower than before is taken as a reset or wrap: its interval
// counts 0 bytes, and the first collection of the process that saw such steps
// ends with one notice of how often that happened.
#pragma once

#include "aggr_telem/aggr_telem_delta_instance.h"
#include "aggr_telem/aggr_telem_frame.h"

class AggrTelemBWInstance : public AggrTelemDeltaInstance {
public:
    AggrTelemBWInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                        std::string metricKey, std::string note, const std::string& device);

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;

    // Backward counter steps seen since the instance was made.
    uint32_t wrapCount() const { return m_wrapCount; }

protected:
    uint64_t computeDelta_i(uint64_t current, uint64_t previous, uint64_t width) override;
    int outputMetricData(std::unique_ptr<pwr::DataElement>& element, double value, uint64_t duration,
                         uint64_t tsc) override;

private:
    uint32_t m_wrapCount = 0;
    std::string m_bwNote;
};

class AggrTelemBW : public AggrTelemFrame<AggrTelemBWInstance> {
public:
    AggrTelemBW();

    // Finalises the instances, then reports the instances' backward counter steps, once per process.
    int finalizeReports() override;

    // Re-arms the once-per-process wrap notice, so that a test can see it again.
    static void rearmWrapNotice();
};

const AggrTelemFeatureTable& bandwidthFeatureTable();
// How the plug-in answers for its instances.
AggrTelemFramePolicy bandwidthFramePolicy();
