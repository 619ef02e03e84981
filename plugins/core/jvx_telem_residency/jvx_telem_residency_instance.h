// The per-feature instance of the data-centre GPU residency plug-in: every
// counter of the feature counts the crystal-clock ticks one C-state was
// resident on one telemetry endpoint (the GPU device or one of its tiles).
// Two readings become per-state residencies in TSC ticks, capped to the
// sample interval, with an optional inferred state that takes the rest, a
// device-reset state that takes the whole interval of an endpoint reset at
// the sample, and a zero "Unknown" state when the collection recorded resets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_instance.h"
#include "aggr_telem/aggr_telem_left_out.h"
#include "aggr_telem/aggr_telem_residency_states.h"
#include "aggr_telem/aggr_telem_residency_support.h"
#include "jvx_telem/jvx_telem_common.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "utils/pmt_helpers.h"

namespace pwr {
class DataDescriptor;
class EntityHandle;
}  // namespace pwr

class JvxTelemResidencyInstance : public AggrTelemInstance {
public:
    JvxTelemResidencyInstance(uint32_t pluginId, uint32_t metricId, const std::string& name, const std::string& title,
                              const std::string& device);
    ~JvxTelemResidencyInstance() override;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int finalizeReports() override;
    uint8_t reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system) override;

    const pwr::Metric* metric() const { return m_metric.get(); }
    double calcScale() const { return m_settings.calcScale; }

protected:
    virtual int setData_i(pwr::DataElement& element, uint64_t tsc, uint64_t duration);

private:
    int initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress);
    void resetCollectionState_i();
    // Sets the element's value and hands it on; 1 with `valueText`/`dataText` logged on failure.
    int emit_i(pwr::DataElement& element, uint64_t value, uint64_t tsc, uint64_t duration, const std::string& valueText,
               const std::string& dataText);
    void store_i(const hx_driver_msg* msg);

    aggr_telem::ResetLog m_resets;

    // Elements before the metric: the metric goes first when the instance is destroyed.
    aggr_telem::ResidencyElements m_elements;
    std::unique_ptr<pwr::Metric> m_metric;
    jvx::Topology m_topology{""};
    std::map<std::string, aggr_telem::ResidencyStates> m_states;  // by endpoint key (the decimal endpoint id)
    // Endpoints whose GUID names no GPU device or tile.
    aggr_telem::LeftOutEndpoints m_leftOut{"residencies"};

    aggr_telem::ResidencySettings m_settings;

    std::vector<std::string> m_counterNames;
    jvx::CounterMap m_counters;
    pwr::EndpointList m_endpoints;
    std::vector<uint64_t> m_previousValues;
    std::vector<bool> m_previousValid;
    uint64_t m_lastTsc = 0;
    bool m_baselineStored = false;
    bool m_validSamples = false;

    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_device;
};
