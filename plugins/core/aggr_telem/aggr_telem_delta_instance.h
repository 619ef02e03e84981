// The per-feature instance of the telemetry metrics that report the growth of
// free-running counters (energy, entry counts, bytes): it learns from the
// stored message metadata which counters a sample carries and how each field
// is scaled, builds the identities of its values per endpoint, and turns each
// pair of consecutive samples into wrap-corrected, scaled deltas on one
// sampled-delta metric. Subclasses replace the delta rule, the output and the
// report columns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggr_telem/aggr_telem_attributes.h"
#include "aggr_telem/aggr_telem_counter_support.h"
#include "aggr_telem/aggr_telem_instance.h"
#include "aggr_telem/aggr_telem_left_out.h"
#include "kit/pending_reset.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "utils/pmt_helpers.h"

namespace pwr {
class DataDescriptor;
class EntityHandle;
class Quantity;
}  // namespace pwr

class AggrTelemDeltaInstance : public AggrTelemInstance {
public:
    AggrTelemDeltaInstance(uint32_t pluginId, uint32_t metricId, const std::string& name, const std::string& title,
                           const std::string& metricKey, const std::string& note, const pwr::Quantity* quantity,
                           const std::string& device);
    ~AggrTelemDeltaInstance() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    // The counters, fields and endpoints are declared afresh by each collection and each read.
    void beginResultRead() override;
    uint8_t reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system) override;

    const std::string& name() const { return m_name; }
    const pwr::Metric* metric() const { return m_metric.get(); }
    const std::string& entityName() const { return m_entityName; }

protected:
    using ElementMap = std::unordered_map<std::string, std::unique_ptr<pwr::DataElement>>;

    virtual int initDescriptors_i(uint32_t guid, const std::string& entityKey, uint16_t pciAddress,
                                  const pwr::CounterField& field);
    virtual uint64_t computeDelta_i(uint64_t current, uint64_t previous, uint64_t width);
    virtual int outputMetricData(std::unique_ptr<pwr::DataElement>& element, double value, uint64_t duration,
                                 uint64_t tsc);
    // The message-metadata part of processMetadata: counters, fields and endpoints; 0 or 1.
    int readMessageMetadata_i(const pwr::SystemMetadata& system, const pwr::Metadata* metadata, bool checkMetricId);
    void applyCounterDeclarations_i();

    kit::PendingReset m_engineReset{0};
    std::unique_ptr<pwr::Metric> m_metric;
    aggr_telem::DeviceEntities m_devices{"CDIE "};
    std::unordered_map<std::string, ElementMap> m_elements;
    // Entity keys whose entities cannot be made: no device type, or no device, to place them on.
    aggr_telem::LeftOutEndpoints m_leftOut{"values"};
    std::unordered_map<std::string, std::unordered_map<std::string, const pwr::DataDescriptor*>> m_descriptors;
    pwr::FieldTable m_subEntityFields;
    std::vector<std::string> m_counterNames;
    std::vector<uint64_t> m_previousValues;
    uint64_t m_resetBaseTsc = 0;
    pwr::FieldValueMap<double> m_dividers;
    pwr::FieldValueMap<double> m_scaleFactors;
    pwr::QFormatMap m_qformats;
    pwr::CounterTable m_counterFields;
    std::string m_entityGroup;
    std::string m_entityName;
    aggr_telem::EndpointResets m_endpointResets;
    bool m_hasPrevious = false;
    bool m_hasDelta = false;
    pwr::EndpointList m_endpoints;
    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_metricKey;
    std::string m_note;
    const pwr::Quantity* m_quantity;
    std::string m_device;
};

// The note every telemetry instance prints (and queues) when it saw no usable sample; always 1.
int reportNotEnoughSamples(const std::string& featureName);
