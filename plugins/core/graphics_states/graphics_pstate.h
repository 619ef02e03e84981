// The integrated GPU's frequency for the graphics state plug-in: a sampled
// register decoded into MHz (sampled-value metric), and the operating
// system's frequency-change events (value-transition metric whose states are
// the frequencies). On most processors the plug-in builds the register read
// itself; on a few the configuration supplies the messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graphics_states/gpu_frequency_calculation.h"
#include "plugins/metric_plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class GraphicsPstate {
public:
    using KeyValues = std::vector<std::pair<std::string, std::string>>;

    explicit GraphicsPstate(int pluginId);
    ~GraphicsPstate();
    GraphicsPstate(const GraphicsPstate&) = delete;
    GraphicsPstate& operator=(const GraphicsPstate&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& values, const pwr::SystemMetadata& system, const FeatureMetadata&);
    // The decoder's init result: 1 while its values are incomplete.
    int initReports(const pwr::SystemMetadata& system, const pwr::EntityHandle* entity);
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* message, Plugin::ResetReason reason);
    int finalizeReports();

    void setInitValues(KeyValues values) { m_initValues = std::move(values); }
    void setTracedMsgId(int id) { m_tracedMsgId = id; }
    int tracedMsgId() const { return m_tracedMsgId; }
    uint32_t tracedFrequency() const { return m_tracedFrequency; }
    const pwr::Metric* sampledMetric() const { return m_sampledMetric.get(); }
    const pwr::Metric* tracedMetric() const { return m_tracedMetric.get(); }
    size_t frequencyDescriptorCount() const { return m_frequencyDescriptors.size(); }

private:
    int initializeMMIOCollection(std::vector<pwr::InputMsg*>& messages, const KeyValues& values);
    int processTracedMsg_i(const hx_driver_msg* message);
    bool publishTracedFrequency_i(uint64_t tsc);

    uint32_t m_pluginId;
    std::unique_ptr<pwr::Metric> m_sampledMetric;
    std::unique_ptr<GPUFrequencyCalculation> m_decoder;
    std::unique_ptr<pwr::DataElement> m_sampledElement;
    KeyValues m_initValues;
    int m_tracedMsgId = -1;
    uint32_t m_tracedFrequency = 0;
    std::unique_ptr<pwr::Metric> m_tracedMetric;
    std::unique_ptr<pwr::DataElement> m_tracedElement;
    std::map<uint32_t, const pwr::DataDescriptor*> m_frequencyDescriptors;
    // The collection's stop TSC is read at the end (a live collection knows it only then);
    // without one, the last record's TSC closes the traced chain.
    const pwr::SystemMetadata* m_system = nullptr;
    uint64_t m_lastTsc = 0;
};
