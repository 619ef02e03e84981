// The per-feature instance of the telemetry metrics that report readings
// rather than growth (temperatures, frequencies): every sample's counter
// fields become values of one sampled-value metric, per endpoint, without a
// previous sample, wrap handling or rates.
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
#include "messages/data_element.h"
#include "messages/metric.h"
#include "utils/pmt_helpers.h"

namespace pwr {
class EntityHandle;
class Quantity;
}  // namespace pwr

class AggrTelemValueInstance : public AggrTelemInstance {
public:
    enum QuantityType : uint32_t { FREQUENCY = 0, PERCENT = 1, VOLTAGE = 2, CURRENT = 3 };

    AggrTelemValueInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                           QuantityType type, std::string note, std::string metricKey, const std::string& device);
    AggrTelemValueInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                           const pwr::Quantity* quantity, std::string note, std::string metricKey,
                           const std::string& device);
    ~AggrTelemValueInstance() override;

    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    // The counters, fields and endpoints are declared afresh by each collection and each read.
    void beginResultRead() override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    // Value instances keep no reset state: resets are refused (1), so the record is not processed.
    uint8_t reset(Plugin::ResetReason, uint64_t, const pwr::SystemMetadata&) override { return 1; }
    uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system) override;

    const std::string& name() const { return m_name; }
    const pwr::Metric* metric() const { return m_metric.get(); }
    const pwr::Quantity* quantity() const { return m_quantity; }
    const std::string& deviceInUse() const { return m_deviceInUse; }

protected:
    virtual int initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress);

private:
    void applyCounterDeclarations_i();
    void resetCollectionState_i();

    aggr_telem::DeviceEntities m_devices{"CDIE-"};
    std::unique_ptr<pwr::Metric> m_metric;
    pwr::FieldValueMap<float> m_scaleFactors;
    pwr::QFormatMap m_qformats;
    std::unordered_map<uint16_t, std::unordered_map<std::string, std::unique_ptr<pwr::DataElement>>> m_elements;
    // Endpoints whose entities cannot be made: no device type, or no device, to place them on.
    aggr_telem::LeftOutEndpoints m_leftOut{"values"};
    std::string m_stateGroup;
    std::string m_entityGroup;
    std::string m_deviceInUse;
    std::vector<std::string> m_counterNames;
    pwr::CounterTable m_counterFields;
    aggr_telem::EndpointResets m_endpointResets;
    pwr::EndpointList m_endpoints;
    bool m_validSamples = false;
    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    const pwr::Quantity* m_quantity = nullptr;
    std::string m_note;
    std::string m_metricKey;
    std::string m_device;
};
