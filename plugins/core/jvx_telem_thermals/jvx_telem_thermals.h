// The data-centre GPU temperature plug-in: package, tile, high-bandwidth
// memory and GT temperatures, one feature per row of its table. Every sample
// stands on its own: each counter becomes one temperature reported under its
// own entity (the counter's ENTITY name) below the GPU device or tile entity
// of its telemetry endpoint.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggr_telem/aggr_telem_frame.h"
#include "aggr_telem/aggr_telem_instance.h"
#include "aggr_telem/aggr_telem_left_out.h"
#include "aggr_telem/aggr_telem_residency_support.h"
#include "jvx_telem/jvx_telem_common.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "utils/pmt_helpers.h"

namespace pwr {
class EntityHandle;
}

struct JvxThermalsFeatureInfo {
    std::string name;
    std::string description;
    std::string title;
    std::string key;
    std::vector<std::string> groups;
    std::string device;
};

extern const std::map<uint32_t, JvxThermalsFeatureInfo> c_jvxThermalsFeatureInfo;
extern const char* const c_jvxTelemThermalsTag;

class JvxTelemThermalsInstance : public AggrTelemInstance {
public:
    JvxTelemThermalsInstance(uint32_t pluginId, uint32_t metricId, const std::string& name, const std::string& title,
                             const std::string& key, const std::string& device);
    ~JvxTelemThermalsInstance() override;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int finalizeReports() override;
    // Engine resets are not taken (the plug-in refuses them before they get here).
    uint8_t reset(Plugin::ResetReason, uint64_t, const pwr::SystemMetadata&) override { return 1; }
    uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system) override;

    const pwr::Metric* metric() const { return m_metric.get(); }

private:
    int initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress);
    pwr::DataElement* element_i(uint16_t endpointId, const std::string& entity);

    // Elements before the metric: the metric goes first when the instance is destroyed.
    std::unordered_map<uint16_t, std::unordered_map<std::string, std::unique_ptr<pwr::DataElement>>> m_elements;
    // Endpoints whose GUID names no GPU device or tile.
    aggr_telem::LeftOutEndpoints m_leftOut{"values"};
    std::unordered_map<uint16_t, pwr::EntityHandle*> m_endpointEntities;
    std::unique_ptr<pwr::Metric> m_metric;
    jvx::Topology m_topology{""};
    std::vector<std::string> m_counterNames;
    jvx::CounterMap m_counters;
    aggr_telem::ResetLog m_resets;  // endpoint resets only
    pwr::EndpointList m_endpoints;
    bool m_producedData = false;
    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_key;
    std::string m_device;
};

class JvxTelemThermals : public AggrTelemFrame<JvxTelemThermalsInstance> {
public:
    JvxTelemThermals();
};

// How the plug-in answers for its instances.
AggrTelemFramePolicy jvxThermalsFramePolicy();
