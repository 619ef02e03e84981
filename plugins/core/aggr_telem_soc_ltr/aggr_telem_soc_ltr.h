// Latency tolerance (LTR) values published by telemetry endpoints of the SoC,
// a discrete GPU's SoC and display, and the compute dies. At set-up a
// feature's threshold registers are read once and stored with the collection;
// every sample's latency fields become latencies in ns (or "No LTR") on one
// sampled-value metric per feature, with per-field minimum and maximum, a
// thresholds table and, for most features, a latency histogram.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggr_telem/aggr_telem_attributes.h"
#include "aggr_telem/aggr_telem_counter_support.h"
#include "aggr_telem/aggr_telem_frame.h"
#include "aggr_telem/aggr_telem_instance.h"
#include "aggr_telem/aggr_telem_left_out.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "utils/pmt_helpers.h"

// The immediate read of a threshold counter: its word per endpoint id and its bit range "msb:lsb".
struct LtrThresholdReading {
    std::map<uint16_t, uint64_t> words;
    std::string bitRange;
};
// 0 with the reading, nonzero when the counter cannot be read; (switch name, counter name).
using LtrThresholdReader = std::function<int(const std::string&, const std::string&, LtrThresholdReading&)>;

class AggrTelemSocLtrInstance : public AggrTelemInstance {
public:
    struct LTRThreshold {
        std::string name;
        uint64_t value;
        uint16_t endpoint;
    };

    AggrTelemSocLtrInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                            std::string thresholdTitle, std::string minMaxTitle, bool histogram);

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int finalizeReports() override;
    uint8_t reset(Plugin::ResetReason, uint64_t, const pwr::SystemMetadata&) override { return 0; }
    uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system) override;

    const pwr::Metric* metric() const { return m_metric.get(); }
    const std::vector<LTRThreshold>& thresholds() const { return m_ltrThresholds; }

    // The threshold reader of every instance; null restores the immediate telemetry read.
    static void setThresholdReader(LtrThresholdReader reader);

private:
    int getLTRThresholds_i(const std::string& switchName, const std::pair<std::string, std::string>& entry,
                           pwr::MetricMetadata& record);
    int initDataElements_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress);
    void printThresholdReport();
    void printMinMaxReport();
    std::string convertLTRCounterToStr(const std::string& fieldName, uint64_t value) const;
    void calculateMinMaxLTR(const std::string& key, uint64_t value);

    aggr_telem::EndpointResets m_devResets;
    std::unique_ptr<pwr::Metric> m_metric;
    pwr::FieldValueMap<float> m_scaleFactors;
    aggr_telem::DeviceEntities m_components{"CDIE-"};
    std::unordered_map<uint16_t, std::unordered_map<std::string, std::unique_ptr<pwr::DataElement>>> m_elements;
    // Endpoints of a kind that has no component entity.
    aggr_telem::LeftOutEndpoints m_leftOut{"values"};
    std::map<std::string, uint64_t> m_minLtr;  // by qualified field name
    std::map<std::string, uint64_t> m_maxLtr;
    std::vector<LTRThreshold> m_ltrThresholds;
    std::vector<std::string> m_fieldNames;
    std::vector<std::string> m_counterNames;
    pwr::CounterTable m_counterFields;
    pwr::QFormatMap m_dataFormats;
    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_thresholdTitle;
    std::string m_minMaxTitle;
    bool m_histogram;
    pwr::EndpointList m_endpoints;
    bool m_producedData = false;
};

class AggrTelemSocLtr : public AggrTelemFrame<AggrTelemSocLtrInstance> {
public:
    AggrTelemSocLtr();
};

// How the plug-in answers for its instances.
AggrTelemFramePolicy socLtrFramePolicy();
