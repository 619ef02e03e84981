// Memory and fabric bandwidth from telemetry-endpoint byte counters. A counter
// that reads lower than before is taken as a reset or wrap: its interval
// counts 0 bytes, and the first collection of the process that saw such steps
// ends with one notice of how often that happened.
#pragma once

#include <functional>

#include "aggr_telem/aggr_telem_delta_instance.h"
#include "aggr_telem/aggr_telem_frame.h"

class AggrTelemBWInstance : public AggrTelemDeltaInstance {
public:
    // `noticedWraps` gives the count that the wrap notice reports.
    AggrTelemBWInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                        std::string metricKey, std::string note, const std::string& device,
                        std::function<uint64_t()> noticedWraps);

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // The first instance of the process whose counters stepped back gives the
    // wrap notice (log line and writers' header), before its own tables.
    int finalizeReports() override;

    // Backward counter steps seen since the instance was made.
    uint32_t wrapCount() const { return m_wrapCount; }

protected:
    uint64_t computeDelta_i(uint64_t current, uint64_t previous, uint64_t width) override;
    int outputMetricData(std::unique_ptr<pwr::DataElement>& element, double value, uint64_t duration,
                         uint64_t tsc) override;

private:
    uint32_t m_wrapCount = 0;
    std::string m_bwNote;
    std::function<uint64_t()> m_noticedWraps;
};

class AggrTelemBW : public AggrTelemFrame<AggrTelemBWInstance> {
public:
    AggrTelemBW();

    // Backward counter steps of every instance: the count of the wrap notice.
    uint64_t wrapCount() const;

    // Re-arms the once-per-process wrap notice, so that a test can see it again.
    static void rearmWrapNotice();
};

const AggrTelemFeatureTable& bandwidthFeatureTable();
// How the plug-in answers for its instances.
AggrTelemFramePolicy bandwidthFramePolicy();
