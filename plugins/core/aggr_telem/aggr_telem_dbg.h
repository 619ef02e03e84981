// The telemetry debug tables: for each debug feature the configuration declares
// numbered counters, each with a label, a description, free column entries and a
// counter class. Counters of the feature's residency message become blocking
// times in clock ticks, counters of its count message event counts; every
// counter class is one metric. S0ix requirement words and the devices that
// block S0ix are read once when the collection is configured and stored with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aggr_telem/aggr_telem_frame.h"
#include "kit/pending_reset.h"
#include "messages/data_element.h"
#include "messages/metric.h"

namespace pwr {
class Attribute;
class DataDescriptor;
class EntityHandle;
}  // namespace pwr

// One declared counter, shared by the feature's counter table and the kinds that read it.
struct DbgCounter {
    std::string label;
    std::string bitRange;
    std::string counterType;
    std::string description;
    std::map<std::string, std::string> columnEntries;
    std::string counterClass;
    pwr::EntityHandle* entity = nullptr;
};

// Everything of one message kind (residencies or counts) of a feature.
struct DbgMetric {
    std::map<std::string, std::shared_ptr<pwr::Metric>> metrics;
    std::map<uint16_t, const pwr::DataDescriptor*> descriptors;
    const pwr::DataDescriptor* unknownDescriptor = nullptr;
    std::shared_ptr<pwr::DataElement> dataElement;
    std::shared_ptr<pwr::DataElement> unknownDataElement;
    std::map<int, std::shared_ptr<DbgCounter>> counters;
    std::vector<uint64_t> previousValues;
    bool firstSample = true;
    uint64_t previousTsc = 0;
    // Endpoint id and GUID in the order the message first names them: the order of the
    // values in a sample, of the descriptors and of the entity/descriptor combinations.
    std::vector<std::pair<uint16_t, uint32_t>> endpoints;
};

// A one-shot read of a whole telemetry counter (`container`) on the platform: 0 with its
// value and its bit range, 1 when it cannot be read. Tests replace the endpoint read.
using DbgImmediateReader =
    std::function<int(const std::string& platform, const std::string& container, uint64_t& value,
                      std::string& bitRange)>;

class AggrTelemDbgInstance : public AggrTelemInstance {
public:
    AggrTelemDbgInstance(uint32_t pluginId, uint32_t metricId, const std::string& name, const std::string& title,
                         const std::string& metricKey, const std::string& note, const std::string& device);
    ~AggrTelemDbgInstance() override;

    // Configuration -> stored metric metadata; always 0 (values that cannot be read are left out).
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int finalizeReports() override;
    uint8_t reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    uint8_t pmtDevReset(uint32_t device, uint64_t tsc, const pwr::SystemMetadata& system) override;

    static void setImmediateReader(DbgImmediateReader reader);

    const std::map<int, std::shared_ptr<DbgCounter>>& counterTable() const { return m_counterTable; }
    const DbgMetric& residencyMetric() const { return m_residencyMetric; }
    const DbgMetric& countMetric() const { return m_countMetric; }
    const std::vector<std::string>& residencyClasses() const { return m_residencyClasses; }
    const std::vector<std::string>& countClasses() const { return m_countClasses; }
    const std::map<std::string, const pwr::Attribute*>& columnHeaderAttributes() const {
        return m_columnHeaderAttributes;
    }
    const pwr::Attribute* descriptionAttribute() const { return m_descriptionAttribute; }
    double residencyScale() const { return m_residencyScale; }
    const std::vector<uint32_t>& resetDevices() const { return m_resetDevices; }

private:
    // Configuration and metadata.
    int processS0ixInitValues_i(const std::string& platform, uint16_t substates,
                                const std::vector<std::pair<std::string, std::string>>& pending,
                                std::vector<pwr::Metadata*>& metadata);
    int readLPMRequirements_i(const std::string& platform, uint16_t substates, const std::string& key,
                              const std::string& container, pwr::MetricMetadata& record);
    int readBDFMapping_i(const std::string& platform, const std::string& key, const std::string& containers,
                         pwr::MetricMetadata& record);
    int readBits_i(const std::string& platform, const std::string& container, const char* purpose,
                   uint32_t& bits);
    int processMetricMetadata_i(const pwr::MetricMetadata& record);
    int processMsgMetadata_i(const pwr::SystemMetadata& system, const pwr::MsgMetadata& record);
    int parseCounterMetadata_i(const std::string& key, const std::string& value);
    int extractCounterNumber_i(const std::string& text) const;
    std::string extractCounterMetadataField_i(const std::string& key) const;
    std::string extractColumnEntryTag_i(const std::string& field) const;
    std::string extractColumnHeaderAttributeTag_i(const std::string& key) const;
    int populateMetricContainerMetadata_i(int number, const std::shared_ptr<DbgCounter>& counter);
    DbgMetric& kindOf_i(const std::string& counterType);
    std::vector<std::string>& classesOf_i(const std::string& counterType);

    // Reports.
    int initResidencyReports_i(const pwr::SystemMetadata& system);
    int initCountReports_i(const pwr::SystemMetadata& system);
    pwr::FieldDescription reasonDescription_i() const;
    void addEntityToCounter(const DbgMetric& kind, const std::shared_ptr<DbgCounter>& counter,
                            std::vector<pwr::Metric::EntityDescCombo>& combos);
    void resolveColumnAttributes_i();
    void createUnknownState_i();

    // Sampling.
    uint64_t getCounterDelta_i(const DbgCounter& counter, uint64_t current, uint64_t previous, double scale) const;
    int setDataForResidencyContainer_i(pwr::DataElement* element, const pwr::DataDescriptor* descriptor,
                                       const DbgCounter& counter, uint64_t value, uint64_t tsc, uint64_t duration);
    int setDataForCountContainer_i(pwr::DataElement* element, const pwr::DataDescriptor* descriptor,
                                   const DbgCounter& counter, uint64_t value, uint64_t tsc, uint64_t duration);
    int setDataForClasses_i(DbgMetric& kind, const std::vector<std::string>& classes, pwr::DataElement& element,
                            const DbgCounter& counter, uint64_t value, uint64_t tsc, uint64_t duration);

    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_metricKey;
    std::string m_title;
    std::string m_note;
    kit::PendingReset m_engineReset{Plugin::RESET_SYSTEM_STATE};
    uint64_t m_deviceResetTsc = 0;
    std::vector<uint32_t> m_resetDevices;
    double m_residencyScale = 1.0;
    bool m_hasDescriptions = false;
    std::map<int, std::shared_ptr<DbgCounter>> m_counterTable;
    std::vector<std::string> m_residencyClasses;
    std::vector<std::string> m_countClasses;
    DbgMetric m_residencyMetric;
    DbgMetric m_countMetric;
    const pwr::Attribute* m_descriptionAttribute;
    std::map<std::string, const pwr::Attribute*> m_columnHeaderAttributes;
    std::string m_device;
    bool m_reportsInitialized = false;
};

class AggrTelemDbg : public AggrTelemFrame<AggrTelemDbgInstance> {
public:
    AggrTelemDbg();
};

// How the plug-in answers for its instances.
AggrTelemFramePolicy dbgFramePolicy();

namespace telemdbg {

extern const char* const c_aggrTelemDbgTag;
const AggrTelemFeatureTable& featureTable();
// "M:<device>.[<functions>] " per device number of a stored BDF mapping ("299,64," -> "M:11.[0/3] M:0.[1] ").
std::string formatBdf(const std::string& text);

}  // namespace telemdbg
