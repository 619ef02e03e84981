// The metric container through which a metric plug-in reports one measured
// quantity: it checks each sample, gives it its duration, gathers the samples
// of one timestamp into a data point, hands each point to the writers and then
// to its accumulators, which make the summary tables at finalize.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/data.h"
#include "messages/data_element.h"
#include "messages/point_cache.h"
#include "writer/metric_container_info_message.h"

class WriterStream;

namespace pwr {

class Accumulator;
class DataDescriptor;
class EntityHandle;
class Field;
class FieldDescription;
class Quantity;
class SystemMetadata;
class TableMessage;
class TextNotes;
class WriterInterfaceConfigFileParser;

// Legacy metric type read by the performance-analyser trace writer; 0 to 17.
using RealTableClass = std::uint8_t;

class Metric {
public:
    enum MetricType : std::uint8_t {
        SampledDelta = 0,
        SampledResidency = 1,
        SampledValue = 2,
        TracedValueTransition = 3,
        TracedEvent = 4,
    };

    struct DataPoint {
        std::uint64_t timestamp = 0;
        std::vector<DataElement*> elements;
    };

    struct EntityDescCombo {
        const EntityHandle* entity = nullptr;
        const DataDescriptor* descriptor = nullptr;
    };

    // Throws a C string when the writer stream or the report layouts are not set
    // up, or when a residency metric has a quantity other than time.
    Metric(const std::string& name, MetricType type, const std::string& metricContainerTag,
           const std::string& featureSwitchTag, const SystemMetadata& metadata, const Quantity* quantity);
    virtual ~Metric();
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;

    int setValueGroupInfo(const FieldDescription& description);
    int setEntityGroupInfo(const FieldDescription& description);
    int setDescriptorGroupInfo(const FieldDescription& description);
    int setFiniteSetValues(const std::vector<const DataDescriptor*>& values);
    template <typename T>
    int setFiniteSetValues(const std::vector<T>& values);
    int setEntityDescriptorCombinations(const std::vector<EntityDescCombo>& combinations);
    int setLegacyMetricType(RealTableClass type);
    void setSuppressEntityInfoInSummary(bool suppress) { m_suppressEntityInfo = suppress; }
    void setSuppressDescriptorInfoInSummary(bool suppress) { m_suppressDescriptorInfo = suppress; }
    int setPreMetricTextInfo(const std::string& text);
    int addAccumulator(std::shared_ptr<Accumulator> accumulator);
    int setTimelineTableToDisplay(TimelineTableType type);

    // Per sample: 0 accepted, 1 refused (with a warning). A duration of all ones means none.
    virtual int setData(std::uint64_t timestamp, DataElement& element, std::uint64_t duration);
    virtual int finalize();
    // Hands on the point still being gathered (the end of a continuous period); 0, or 1 when it was refused.
    int pushPendingPoint();
    // The writer stream of the metric's run is going: later data reaches no writer and is refused.
    void releaseStream() { m_stream = nullptr; }
    virtual bool isEmpty() const { return m_empty; }
    virtual int addStaticTableRowInfo(TableMessage* table);

    const DataPoint& getData() const { return m_dataPoint; }
    const std::string& getName() const { return m_name; }
    MetricType getMetricType() const { return m_type; }
    const std::string& getMetricContainerTag() const { return m_metricContainerTag; }
    const std::string& getFeatureSwitchTag() const { return m_featureSwitchTag; }
    const SystemMetadata& getSystemMetadata() const { return m_metadata; }
    const Quantity* getQuantity() const { return m_quantity; }
    std::uint32_t getMetricContainerId() const { return m_containerId; }
    WriterStream* getWriterStream() const { return m_stream; }
    const Field* getValueGroupInfo() const { return m_valueGroup; }
    const Field* getEntityGroupInfo() const { return m_entityGroup; }
    const Field* getDescriptorGroupInfo() const { return m_descriptorGroup; }
    const std::vector<Data>& getFiniteSetValues() const { return m_finiteSet; }
    const std::vector<EntityDescCombo>& getEntityDescriptorCombinations() const { return m_combinations; }
    const std::vector<const EntityHandle*>& getEntities() const { return m_entities; }
    const std::list<const DataDescriptor*>& getDescriptors() const { return m_descriptors; }
    const std::vector<std::shared_ptr<Accumulator>>& getAccumulators() const { return m_accumulators; }
    RealTableClass getLegacyMetricType() const { return m_legacyType; }
    bool getSuppressEntityInfoInSummary() const { return m_suppressEntityInfo; }
    bool getSuppressDescriptorInfoInSummary() const { return m_suppressDescriptorInfo; }
    const TextNotes* getPreMetricTextInfo() const { return m_preMetricNotes.get(); }

protected:
    int pushToStream();

private:
    void init();
    int refuse_i(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void addEntity_i(const EntityHandle* entity);
    void addDescriptor_i(const DataDescriptor* descriptor);
    bool isTraced_i() const { return m_type == TracedValueTransition || m_type == TracedEvent; }
    // The descriptor writers see for elements without one, made at first use.
    const DataDescriptor* defaultDescriptor_i() {
        return m_defaultDescriptor != nullptr ? m_defaultDescriptor : makeDefaultDescriptor_i();
    }
    const DataDescriptor* makeDefaultDescriptor_i();
    // Initialises the accumulators not ready yet; false (with a warning) when one refuses.
    bool initializeAccumulators_i();
    void appendElement_i(const DataElement& element, std::uint32_t pair);
    void releaseElements_i();

    std::string m_name;
    MetricType m_type;
    std::string m_metricContainerTag;
    std::string m_featureSwitchTag;
    const SystemMetadata& m_metadata;
    const Quantity* m_quantity;
    std::uint32_t m_containerId = 0;
    WriterStream* m_stream = nullptr;
    WriterInterfaceConfigFileParser* m_parser = nullptr;
    const Field* m_valueGroup = nullptr;
    const Field* m_entityGroup = nullptr;
    const Field* m_descriptorGroup = nullptr;
    std::vector<Data> m_finiteSet;
    std::vector<EntityDescCombo> m_combinations;
    std::vector<const EntityHandle*> m_entities;
    std::unordered_set<const EntityHandle*> m_entitySet;
    std::list<const DataDescriptor*> m_descriptors;
    std::unordered_set<const DataDescriptor*> m_descriptorSet;
    std::vector<std::shared_ptr<Accumulator>> m_accumulators;
    std::vector<bool> m_accumulatorReady;
    bool m_accumulatorsNeedInit = true;
    bool m_empty = true;
    RealTableClass m_legacyType = 0;
    bool m_suppressEntityInfo = false;
    bool m_suppressDescriptorInfo = false;
    std::unique_ptr<TextNotes> m_preMetricNotes;
    // Per (entity id, descriptor id): the time stamp of its last sample and the pair's number.
    struct PairRecord {
        std::uint64_t last = 0;
        std::uint32_t index = 0;
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, PairRecord> m_pairs;
    struct SamplingState {
        std::uint64_t point = 0;
        std::uint64_t pointDuration = 0;
        std::uint64_t pointSerial = 0;
    };
    std::unordered_map<const EntityHandle*, SamplingState> m_lastSamplingPoint;
    // What a pair's samples update: its m_pairs entry and its entity's m_lastSamplingPoint entry.
    struct PairState {
        PairRecord* record = nullptr;
        SamplingState* sampling = nullptr;
    };
    // The state of recent (entity, descriptor) pairs; a cached pair's entity is in m_entities.
    PointCache<PairState> m_pairStateCache;
    std::uint64_t m_pointSerial = 0;
    std::uint64_t m_currentTimestamp = 0;
    std::uint64_t m_lastAcceptedTimestamp = 0;
    DataPoint m_dataPoint;
    // Element copies reused from point to point; the point refers to the first ones.
    std::vector<std::unique_ptr<DataElement>> m_elementPool;
    const DataDescriptor* m_defaultDescriptor = nullptr;
    bool m_valid = true;
};

}  // namespace pwr
