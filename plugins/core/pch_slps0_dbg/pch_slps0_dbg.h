// The SLP_S0 debug metric plug-in: samples the chipset's SLP_S0 debug and wake
// registers in SSRAM and reports, per chipset IP named in the configuration,
// whether its bit shows it blocking SLP_S0 entry ("Blocking Reasons") or having
// woken the platform ("Wakeup Reasons"), with an ever-observed Yes/No summary.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/metric_plugin.h"

namespace pwr {
class DataDescriptor;
class EntityHandle;
class MsgMetadata;
class MetricMetadata;
}  // namespace pwr

struct FeaturePchSlpS0DbgInfo {
    std::string name;
    std::string description;
    std::string title;
    std::string metricKey;
    std::vector<std::string> groupNames;
    bool hidden = false;
    std::string device;
};

extern const std::map<uint32_t, FeaturePchSlpS0DbgInfo> c_featurePchSlpS0DbgInfo;
extern const char* const c_pchSlpS0DbgTag;

struct PchSlpS0DbgCounter_t {
    uint32_t bitPosition = 0;
};

class PCHSlpS0DbgInstance {
public:
    // Bit tables 0-2 are the debug registers DBG0-DBG2, 3 and 4 the wake registers WAKE1 and WAKE2.
    static constexpr size_t c_tables = 5;

    PCHSlpS0DbgInstance(uint32_t pluginId, uint32_t metricId, const std::string& name, const std::string& title,
                        const std::string& metricKey, const std::string& device);
    virtual ~PCHSlpS0DbgInstance();

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& pairs);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const hx_driver_msg* record);
    int finalizeReports();

    const std::map<std::string, uint32_t>& registerPositions() const { return m_registerPositions; }
    const std::map<std::string, PchSlpS0DbgCounter_t>& bitTable(size_t index) const { return m_bitTables[index]; }

private:
    int processMsgMetadata_i(const pwr::MsgMetadata& metadata);
    int processMetricMetadata_i(const pwr::MetricMetadata& metadata);
    int sampleRegister_i(const hx_driver_msg* record, const std::string& registerName, size_t table, bool wake);

    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::unique_ptr<pwr::Metric> m_blockingMetric;
    std::unique_ptr<pwr::Metric> m_wakeMetric;
    std::unique_ptr<pwr::DataElement> m_element;
    std::map<std::string, const pwr::EntityHandle*> m_blockingEntities;
    std::map<std::string, const pwr::EntityHandle*> m_wakeEntities;
    std::map<std::string, uint32_t> m_registerPositions;
    std::array<std::map<std::string, PchSlpS0DbgCounter_t>, c_tables> m_bitTables;
    std::map<int, const pwr::DataDescriptor*> m_stateDescriptors;
    std::string m_name;
    std::string m_title;
    std::string m_metricKey;
    std::string m_device;
};

class PCHSlpS0Dbg : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "69c763e0-2e91-11e7-9598-0800200c9a66";

    PCHSlpS0Dbg();
    ~PCHSlpS0Dbg() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Another read of a result makes the features, their metrics and entities anew from its metadata.
    void beginResultRead() override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    int addFeatureInstance(uint32_t id);
    PCHSlpS0DbgInstance* instance(uint32_t id) const;

private:
    std::map<uint32_t, std::unique_ptr<PCHSlpS0DbgInstance>> m_instances;
    std::map<std::string, uint32_t> m_featureIds;
};
