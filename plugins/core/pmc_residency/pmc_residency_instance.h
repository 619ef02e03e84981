// One feature of the power-management controller's residency counters: the
// set-up that builds the feature's MMIO message from SSRAM/PWRM locations, the
// metadata that names the counters and their bit ranges, and the residency
// metric computed from the counter increases between two samples. The Sxix
// substate and PCD IP-active features derive from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/pending_reset.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "messages/table_message.h"
#include "pmt/counter_field.h"
#include "plugins/metric_plugin.h"
#include "utils/chipset_helpers.h"

namespace pwr {
class Attribute;
class DataDescriptor;
class EntityHandle;
class MsgMetadata;
class MetricMetadata;
}  // namespace pwr

// 0: residency in the states of one domain (time no counter covers can be an
// inferred state); 1: active time of independent IP counters.
enum MeasurementType : uint32_t { MEASUREMENT_RESIDENCY = 0, MEASUREMENT_ACTIVE_TIME = 1 };

struct modPhyLaneInfo_t {
    uint32_t functionValue = 0;
    uint32_t functionStartBit = 0;
    uint32_t functionMask = 0;
    uint32_t rateValue = 0;
    uint32_t rateStartBit = 0;
    uint32_t rateMask = 0;
    uint32_t lane = 0;
};

class PMCResidencyInstance {
public:
    static constexpr uint32_t c_noReset = 5;

    PMCResidencyInstance(uint32_t pluginId, uint32_t metricId, const std::string& name, const std::string& title,
                         const std::string& metricKey, const std::string& note, MeasurementType type, bool modPhy);
    virtual ~PMCResidencyInstance();
    PMCResidencyInstance(const PMCResidencyInstance&) = delete;
    PMCResidencyInstance& operator=(const PMCResidencyInstance&) = delete;

    virtual int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    virtual int finalizeReports();
    virtual int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg);
    virtual int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata);
    virtual int initializeCollection(std::vector<pwr::InputMsg*>& inputMsgs, std::vector<pwr::Metadata*>& metadataOut,
                                     const MetricPlugin::KeyValues& keyValues, const pwr::SystemMetadata& system,
                                     const FeatureMetadata& feature);
    virtual uint8_t reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system);

    const std::string& name() const { return m_name; }
    const std::unordered_map<uint32_t, uint64_t>& baseAddresses() const { return m_baseAddresses; }
    const std::map<uint32_t, std::string>& counterNames() const { return m_counterNames; }
    const std::vector<pwr::CounterField>& counterFields() const { return m_counterFields; }
    const std::map<uint32_t, std::pair<std::string, std::string>>& laneAssignment() const { return m_laneAssignment; }
    double scale() const { return m_scale; }

protected:
    // The counter words of a record reduced to their bit ranges; false when the record
    // cannot be decoded: an unsupported counter size (a warning for every record), more
    // counters than named fields or a count that differs from the baseline's (one warning each).
    bool decodeCounters_i(const hx_driver_msg* msg, std::vector<uint64_t>& values);
    uint64_t delta_i(size_t index, const std::vector<uint64_t>& values) const;
    // Records an engine reset; 1, with `signature` in the warning, for an unknown reason.
    uint8_t recordReset_i(const char* signature, Plugin::ResetReason reason, uint64_t tsc);
    // Keeps the record's values as the next baseline, unreported (true), when there is no
    // baseline yet, a reset asks for one (`rebaseline`, which keeps the previous TSC) or the
    // record holds too few counters (`tooFew`).
    bool takeAsBaseline_i(uint64_t tsc, const std::vector<uint64_t>& values, bool rebaseline, bool tooFew);
    // A reported record becomes the baseline of the next one.
    void advanceBaseline_i(uint64_t tsc, const std::vector<uint64_t>& values);
    // Counter ticks capped, with a warning, to the record's interval.
    uint64_t capToElapsed_i(uint64_t ticks, uint64_t elapsed) const;
    // The entity of a reported counter below the system, with its description when every counter has one.
    pwr::EntityHandle* counterEntity_i(size_t index, const std::string& counterName) const;
    // Starts a new configuration: everything learned from set-up and metadata is forgotten.
    virtual void clearConfiguration_i();
    // Starts a new collection's samples: no baseline, first-sample flag set.
    void clearSamples_i();
    // Starts a report set-up: new samples, and a new "Description" attribute for described counters
    // (the attribute lives in the id registry, which a session's end frees).
    void openReports_i();
    void warnOnce_i(const std::string& key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool createMetric_i(std::unique_ptr<pwr::Metric>& metric, const std::string& name, const std::string& container,
                        const pwr::SystemMetadata& system);
    bool describedCounters_i() const { return m_counterFields.size() == m_counterDescriptions.size(); }
    void setScaleFromClock_i(double& scale, const pwr::SystemMetadata& system) const;
    // delta x scale in whole ticks: 0 for negative or non-finite products, all ones beyond 64 bits.
    static uint64_t scaledTicks_i(uint64_t delta, double scale);
    // Sets the value on the sample element (entity, descriptor) and hands it to
    // the metric; `refusal` is the warning when the metric refuses it.
    int setSample_i(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor, uint64_t value,
                    uint64_t tsc, uint64_t duration, const char* refusal);

    uint32_t m_pluginId;
    uint64_t m_counterMask = ~uint64_t{0};
    double m_scale = 1.0;
    uint32_t m_counterSize = 4;
    std::string m_counterColumnHeader = "Counter";
    std::string m_measurementColumnHeader = "Residency";
    std::string m_inferredState;
    pwr::EnableRegisters m_enableRegisters;
    std::unordered_map<uint32_t, uint64_t> m_baseAddresses;
    std::unique_ptr<pwr::Metric> m_metric;
    const pwr::DataDescriptor* m_valueDescriptor = nullptr;
    std::vector<const pwr::EntityHandle*> m_entityHandles;
    const pwr::EntityHandle* m_inferredEntity = nullptr;
    std::unique_ptr<pwr::DataElement> m_sampleElement;
    std::map<uint32_t, std::string> m_counterNames;
    std::vector<pwr::CounterField> m_counterFields;
    std::vector<std::string> m_counterDescriptions;
    // Carries the counter descriptions on entities; null when the counters are not described.
    const pwr::Attribute* m_descriptionAttribute = nullptr;
    std::vector<uint64_t> m_previousValues;
    uint64_t m_previousTsc = 0;
    bool m_firstSample = true;
    std::unique_ptr<pwr::DataElement> m_unknownElement;
    const pwr::DataDescriptor* m_unknownDescriptor = nullptr;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_metricKey;
    std::string m_note;
    // The engine reset recorded for a coming record; its reason is c_noReset when there is none.
    kit::PendingReset m_pendingReset;
    MeasurementType m_measurementType;
    std::unordered_map<uint32_t, modPhyLaneInfo_t> m_laneSettings;
    std::map<uint32_t, std::pair<std::string, std::string>> m_laneAssignment;
    bool m_modPhy;
    std::map<uint32_t, std::string> m_functionNames;
    std::map<std::pair<uint32_t, uint32_t>, std::string> m_rateNames;
    std::unique_ptr<pwr::TableMessage> m_laneTable;
    // Set once the reports of a collection are finalised: the next metadata starts a new configuration.
    bool m_reportsFinished = false;
    std::map<std::string, bool> m_warned;

private:
    int resolveBaseAddresses(uint64_t bar, uint64_t mask, const std::map<std::string, uint64_t>& offsets);
    int enableRegisters_i(std::vector<pwr::InputMsg*>& inputMsgs, std::vector<pwr::Metadata*>& metadataOut);
    int buildMessage_i(std::vector<pwr::InputMsg*>& inputMsgs, const pwr::SystemMetadata& system,
                       const std::vector<std::string>& counterKeys, const std::map<std::string, uint64_t>& counterOffsets,
                       const std::map<uint32_t, uint64_t>& additionalOffsets);
    void addModPhyMetadata_i(std::vector<pwr::Metadata*>& metadataOut,
                             const std::vector<pwr::KeyValuePair>& modPhyPairs, uint32_t modPhyOffset);
    int processMsgMetadata_i(const pwr::MsgMetadata& metadata);
    int processMetricMetadata_i(const pwr::MetricMetadata& metadata);
    void addBitRange_i(const std::string& counterName, const std::string& range);
    void createModPhyTable_i();
    int createModPhyLaneTableData_i(const std::pair<std::string, std::string>& pair);
    void modPhyCreateFuncRateMap_i();
};
