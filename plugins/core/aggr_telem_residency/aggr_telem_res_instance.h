// The per-feature instance of the telemetry residency plug-in: free-running
// per-state counters of a device (ticks of a crystal clock, several states
// packed as bit fields of one endpoint register) become per-state residencies
// in TSC ticks for every sample interval, with an optional inferred state that
// gets the rest of the interval, a state for intervals in which the device was
// reset and an "Unknown" state when the collection recorded resets. The
// crystal clock is decoded at set-up into CALC-SCALE (TSC ticks per counter
// tick), which travels with the stored collection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_attributes.h"
#include "aggr_telem/aggr_telem_instance.h"
#include "aggr_telem/aggr_telem_residency_states.h"
#include "aggr_telem/aggr_telem_residency_support.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "utils/pmt_helpers.h"

namespace pwr {
class DataDescriptor;
class EntityHandle;
}  // namespace pwr

class AggrTelemResInstance : public AggrTelemInstance {
public:
    AggrTelemResInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title, std::string note,
                         std::string device);
    ~AggrTelemResInstance() override;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int finalizeReports() override;
    uint8_t reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system) override;

    const std::string& name() const { return m_name; }
    const pwr::Metric* metric() const { return m_metric.get(); }
    double calcScale() const { return m_settings.calcScale; }

protected:
    int initDescriptors_i(uint32_t guid, const std::string& entityKey, uint16_t pciLocation,
                          const pwr::CounterField& field);
    std::string getSubEntityKeySuffix_i(const pwr::CounterField& field) const;
    std::string getElementDescriptor_i(const std::string& counterName) const;
    void resetCollectionState_i();
    // Stores a value in an element and hands it to the metric; 0, or 1 with `valueText`/`dataText` logged.
    int emit_i(pwr::DataElement& element, uint64_t value, uint64_t tsc, uint64_t duration, const std::string& valueText,
               const std::string& dataText);
    // The counter fields of a payload word, null for a counter group the message metadata lacks.
    const std::vector<pwr::CounterField>* fieldsOf_i(const std::string& counterGroup) const;
    bool linesUp_i(const hx_driver_msg* msg) const;
    // Every counter group has its fields; false, with the unknown group logged, otherwise.
    bool groupsKnown_i() const;
    // An entity key whose states cannot be made (its endpoint's GUID names no
    // known device) is told once a pass and left out: the other endpoints'
    // residencies are still reported.
    void leaveOut_i(const std::string& key, const _hx_aggregator_info& endpoint);
    bool leftOut_i(const std::string& key) const { return m_leftOut.count(key) != 0; }

    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_note;
    std::string m_device;
    std::string m_entityName;

    aggr_telem::ResidencySettings m_settings;

    std::vector<std::string> m_counterGroups;
    pwr::CounterTable m_counters;
    pwr::EndpointList m_endpoints;
    pwr::FieldValueMap<float> m_scaleFactors;
    pwr::FieldTable m_subEntityCounters;

    std::map<std::string, aggr_telem::ResidencyStates> m_keys;
    std::set<std::string> m_leftOut;
    aggr_telem::DeviceEntities m_devices{"CDIE-"};

    std::vector<uint64_t> m_previousValues;
    uint64_t m_previousTsc = 0;
    bool m_firstSample = true;
    bool m_hasBaseline = false;
    bool m_validSample = false;
    aggr_telem::ResetLog m_resets;

    // Elements before the metric: the metric goes first when the instance is destroyed.
    aggr_telem::ResidencyElements m_elements;
    std::unique_ptr<pwr::Metric> m_metric;
};

// A feature whose values come from elsewhere: its samples are taken and ignored.
class AggrTelemResInstanceCustomSample : public AggrTelemResInstance {
public:
    using AggrTelemResInstance::AggrTelemResInstance;
    int process(const pwr::SystemMetadata&, const hx_driver_msg*) override { return 0; }
};
