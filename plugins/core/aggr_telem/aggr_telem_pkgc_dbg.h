// The package C-state debug metrics: what kept the package, a compute die or
// a discrete GPU out of a deep C-state or woke it. Each debug counter field is
// classified into a counter type (block cause, wake cause, cannot-go-deeper or
// high-residency count); one sampled-delta metric per type reports the field
// deltas per endpoint entity, with a descriptor per IP block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggr_telem/aggr_telem_counter_support.h"
#include "aggr_telem/aggr_telem_frame.h"
#include "aggr_telem/aggr_telem_left_out.h"
#include "aggr_telem/aggr_telem_pkgc_dbg_vocabulary.h"
#include "kit/pending_reset.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "utils/pmt_helpers.h"

namespace pwr {
class Attribute;
class DataDescriptor;
class EntityHandle;
}  // namespace pwr

class AggrTelemPkgCDbgInstance : public AggrTelemInstance {
public:
    AggrTelemPkgCDbgInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                             const std::string& device);
    ~AggrTelemPkgCDbgInstance() override;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    // The counters, fields, endpoints and the baseline sample start afresh with each collection and each read.
    void beginResultRead() override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int finalizeReports() override;
    // 1 when the reason is refused (above 4).
    uint8_t reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system) override;

    const pwr::Metric* metric(pkgcdbg::CounterType type) const;
    const std::set<pkgcdbg::CounterType>& counterTypes() const { return m_counterTypes; }

private:
    int readMessageMetadata_i(const pwr::SystemMetadata& system, const pwr::Metadata* metadata);
    int initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciBdf);
    pwr::EntityHandle* endpointEntity_i(uint32_t guid, uint16_t endpointId, uint16_t pciBdf);

    kit::PendingReset m_engineReset;
    aggr_telem::EndpointResets m_deviceResets;
    std::array<std::unique_ptr<pwr::Metric>, pkgcdbg::c_counterTypes> m_metrics;
    std::unordered_map<std::string, pwr::EntityHandle*> m_deviceEntities;
    std::unordered_map<uint16_t, std::unordered_map<std::string, const pwr::DataDescriptor*>> m_descriptors;
    std::unordered_map<uint16_t, std::unordered_map<std::string, std::unique_ptr<pwr::DataElement>>> m_elements;
    // Endpoints of a kind that has no entity.
    aggr_telem::LeftOutEndpoints m_leftOut{"values"};
    std::vector<std::string> m_counterNames;
    std::vector<uint64_t> m_previousValues;
    uint64_t m_resetStartTsc = 0;
    pwr::EntityHandle* m_dgpuEntity = nullptr;
    pwr::CounterTable m_counterFields;
    const pwr::Attribute* m_descriptionAttribute;
    bool m_hasBaseline = false;
    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    std::set<pkgcdbg::CounterType> m_counterTypes;
    pwr::EndpointList m_endpoints;
    std::unordered_map<uint16_t, uint16_t> m_dieIndexes;
    std::string m_device;
};

class AggrTelemPkgCDbg : public AggrTelemFrame<AggrTelemPkgCDbgInstance> {
public:
    AggrTelemPkgCDbg();
};

// How the plug-in answers for its instances.
AggrTelemFramePolicy pkgcDbgFramePolicy();
