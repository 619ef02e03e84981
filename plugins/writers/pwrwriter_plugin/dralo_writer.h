// Output format "dralo": the `.pwr` import file of the performance analyser.
// Every record goes into a backing store per store id (the system store and
// one per metric) and `fini` joins the stores into "<base>.pwr" in id order.
// A metric that cannot be represented is left out as a whole; a run that
// wrote no data leaves no file. Each post-processing run starts from empty
// tables and writes its own file, so a second run in one process writes a
// complete file of its own. The ids it holds are the engine's own; info types
// are numbered by one counter of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/attribute_values.h"
#include "data/data.h"
#include "plugins/writer_plugin.h"
#include "pwrwriter_plugin/dralo_records.h"
#include "pwrwriter_plugin/dralo_store.h"

namespace pwr {
// Forward declarations are enough, since the class below uses these types only through pointers
// and references.
class Attribute;
class DataDescriptor;
class DataElement;
class EntityHandle;
class Process;
class Quantity;
class Thread;
}  // namespace pwr

// Unless noted otherwise, the int and uint32 methods that write or check return 0 on success and
// another value on failure. Expected calls are `init`, one system message, metric messages, then
// `fini`; a new `init` starts the next run on the same object.
class DraloWriter : public WriterPlugin {
public:
    DraloWriter();
    ~DraloWriter() override;

    // Forgets all that is left of an earlier run and prepares the output under `outputBase`. The
    // second parameter has no effect.
    int init(const std::string& outputBase, bool continuous) override;
    int fini() override;
    using WriterPlugin::writeMessage;
    int writeMessage(const pwr::SystemMessage& message) override;
    // A failure is final for the metric: its store is marked unsupported and later samples are
    // refused as well.
    int writeMessage(const pwr::Metric& metric) override;

    // Records and stores.
    std::uint32_t addAttributeToRecord(std::uint32_t type, std::uint64_t value, dralo::HX2AttributeList* list);
    std::uint32_t writeHX2Record(std::uint64_t tsc, std::uint64_t metricId, dralo::HX2AttributeList* list);
    std::uint32_t writeRecord(std::uint64_t storeId, const dralo::Bytes& bytes);
    // Gives up the metric for the rest of the run, including records already in its store.
    void setInvalidTempFile(std::uint64_t metricId);

    // Series, processes and threads.
    static std::string getNameIdKey(const std::string& name, std::uint64_t id);
    int checkTscMonotonicity(std::uint64_t tsc, const std::string& seriesKey);
    // `seen` is true for a sighting during the run and false for the final flush, where a known
    // process gets its end record.
    int handleProcessInfo(const pwr::Process* process, bool seen);
    int handleThreadInfo(const pwr::Thread* thread, bool seen);
    int flushStoredStates();
    int getCoreThreadCount(int packageId, int coreId);

    // Metadata records.
    int handleMetricMetadata(const pwr::Metric* metric, std::uint16_t* metricTypeId);
    int writeMetricTypeMetadata();
    std::uint64_t getInfoTypeMetadataId(const std::string& infoType);
    int writeInfoMetadataHelper(const std::string& infoType, std::uint64_t infoTypeId, const std::string& longName,
                                const std::string& shortName, const std::string& description, std::uint64_t value,
                                std::uint64_t uid, std::int64_t parentUid);
    int handleQuantityMetadata(const pwr::Quantity* quantity, std::int64_t* uid);
    int writeEntityMetadataTopology(const pwr::EntityHandle* entity);
    // `fieldId` goes in and out: the caller sets it to the descriptor's id and uses the value
    // found there after the call.
    int writeStateMetadata(const std::string& longName, const std::string& shortName, std::uint64_t* fieldId);
    // On success the caller looks the colour up in `m_stateColors` under the same name; a missing
    // entry there counts as failure.
    int writeStateColorMetadata(const std::string& stateName);

    // Attribute encoding.
    int processData(const pwr::Data* value, const pwr::Quantity* quantity, dralo::HX2AttributeList* list,
                    bool asText, std::string* text);
    int processStringData(const std::string& text, dralo::HX2AttributeList* list);
    int processInfoAttributes(const pwr::AttributeValueManager* set, dralo::HX2AttributeList* list);
    int processInfoAttributes(const pwr::DynamicAttributeValueManager* set, dralo::HX2AttributeList* list);
    int processDataAttributes(const pwr::AttributeValueManager* set, dralo::HX2AttributeList* list,
                              bool firstAsText);
    int processDataAttributes(const pwr::DynamicAttributeValueManager* set, dralo::HX2AttributeList* list,
                              bool firstAsText);
    int getFirstDataAttributeAsString(const pwr::AttributeValueManager* set, std::string* text);

    // Wakelocks.
    int handleWakelockSampleNonGeneric(const pwr::Metric* metric);
    int handleWakelockSampleNonGenericHelper(std::uint64_t metricId, std::uint8_t tableClass,
                                             const pwr::EntityHandle* entity, std::uint64_t tsc,
                                             std::uint64_t duration);
    int writeAPKMetadataNonGeneric(std::uint64_t tsc, std::uint32_t uid, const std::string& package,
                                   std::uint64_t metricId);
    int writeKernelWakelockSampleNonGeneric(std::uint64_t tsc, const std::string& name, std::uint32_t pid,
                                            std::uint32_t tid, std::uint64_t timeoutTsc, std::uint16_t state,
                                            std::uint64_t metricId);
    int writeUserWakelockSampleNonGeneric(std::uint64_t tsc, const std::string& name, std::uint32_t uid,
                                          std::uint32_t pid, std::uint32_t tid, std::uint32_t reserved,
                                          std::uint16_t state, std::uint16_t wakeFlag, std::uint64_t metricId);

private:
    // The order check of one metric and entity, with the string key kept for log messages.
    struct Series {
        std::string key;
        // Points into `m_previousTsc` and is not owned, so it is valid only until that map is
        // cleared.
        std::uint64_t* previousTsc = nullptr;
    };
    struct StateInfo {
        std::string name;
        std::uint64_t fieldId = 0;
        std::uint64_t colorUid = 0;
    };
    // Compares the entity by address, which is cheaper than building the string key for each
    // sample.
    struct SeriesCacheKey {
        std::uint64_t metricId;
        const pwr::EntityHandle* entity;
        bool operator==(const SeriesCacheKey& o) const { return metricId == o.metricId && entity == o.entity; }
    };
    struct SeriesCacheHash {
        std::size_t operator()(const SeriesCacheKey& k) const {
            // Scaling the metric hash by 31 before the XOR spreads neighbouring metric ids further
            // apart. Unequal keys may still share a hash; `operator==` tells them apart.
            return std::hash<const void*>()(k.entity) ^ (std::hash<std::uint64_t>()(k.metricId) * 31);
        }
    };
    // Borrowed pointers into the message being handled, of use only until `handleMetricMessage`
    // returns.
    struct GroupItem {
        const pwr::DataElement* element;
        const pwr::DataDescriptor* descriptor;
        // False when the element's value was a handle, which has already served as the descriptor.
        bool keepsValue;
    };
    struct EntityGroup {
        const pwr::EntityHandle* entity = nullptr;
        std::vector<GroupItem> elements;
    };
    // `time` is the time last written for the process: its start at first, its end after the
    // flush. `handleThreadInfo` relies on this change.
    struct StoredProcess {
        const pwr::Process* process = nullptr;
        std::uint64_t time = 0;
    };
    struct StoredThread {
        const pwr::Thread* thread = nullptr;
        std::uint64_t time = 0;
    };

    void resetRunState();
    // The store of `id`, opened under the metric's name (or the placeholder) on first use.
    dralo::DraloBackingStoreManager* storeFor(std::uint64_t id);
    // The version that goes into each attribute record: 1 in legacy mode, 2 otherwise.
    std::uint16_t recordVersion() const { return m_legacy ? 1 : 2; }
    int writeSystemRecords(const pwr::SystemMetadata& system);
    int handleMetricMessage(const pwr::Metric& metric);
    int writeElement(const pwr::Metric& metric, const pwr::DataElement& element,
                     const pwr::DataDescriptor* descriptor, bool keepsValue, std::uint64_t previousTsc);
    int checkTsc(std::uint64_t tsc, const std::string& seriesKey, std::uint64_t& previous);
    Series& seriesFor(std::uint64_t metricId, const std::string& metricName, const pwr::EntityHandle* entity);
    // Null on failure. The pointer refers to a cache entry or to `m_uncachedState`, so it should
    // be used before the next call.
    const StateInfo* stateFor(const pwr::DataDescriptor* descriptor, std::uint64_t tsc, const std::string& metric);
    int handleMetricMetadataHelper(std::uint64_t metricId, std::uint16_t metricTypeId, const std::string& name,
                                   const std::string& description, const pwr::Quantity* quantity);
    int writeTabGroupMetadata(const std::string& longName, const std::string& shortName, std::uint64_t metricId,
                              std::uint64_t* tabGroupUid);
    int writeTimelineGroupMetadata(const std::string& longName, const std::string& shortName, std::uint64_t metricId,
                                   std::uint64_t tabGroupUid);
    int writeQuantityMetadata(const std::string& longName, const std::string& shortName, const std::string& units,
                              std::uint32_t type, std::int64_t uid, std::int64_t rateUid, double multiplier);
    int writeMetricMetadata(const std::string& name, const std::string& description, std::uint64_t metricId,
                            std::uint32_t metricTypeId, std::int32_t quantityUid, std::uint64_t tabGroupKey,
                            std::uint64_t timelineGroupKey);
    int writeEntityMetadata(const std::string& longName, const std::string& shortName, std::uint64_t id,
                            std::uint64_t parentId);
    int processInfoAttributesHelper(const pwr::Attribute* attribute, const pwr::Data* value,
                                    dralo::HX2AttributeList* list);
    int processDataAttributesHelper(const pwr::Attribute* attribute, const pwr::Data* value,
                                    dralo::HX2AttributeList* list, bool asText, std::string* text);
    int processValueText(const std::string& text, dralo::HX2AttributeList* list, std::string* out);
    std::uint64_t encodeReal(double value) const;

    // Owns the stores that the other members and methods refer to by pointer.
    dralo::DraloWriterImpl m_impl{".pwr"};
    // Scratch buffer for one record; whoever fills it clears it first, and its content means
    // nothing between calls.
    dralo::Bytes m_record;
    dralo::HX2AttributeList m_list;
    std::uint64_t m_systemStoreId = ~0ULL;
    // Null until a system message arrives. Code that reads the start or end TSC has to allow for
    // that and falls back to 0.
    std::unique_ptr<dralo::SystemInfo> m_systemInfo;
    bool m_legacy = false;
    // Shortcut to the store of `m_lastStoreId`; null forces a new lookup.
    dralo::DraloBackingStoreManager* m_lastStore = nullptr;
    std::uint64_t m_lastStoreId = ~0ULL;

    std::map<std::uint64_t, std::string> m_metricNames;
    // Has to stay a container whose elements do not move on insertion, because each `Series` keeps
    // a pointer to its value.
    std::map<std::string, std::uint64_t> m_previousTsc;
    std::unordered_map<SeriesCacheKey, Series, SeriesCacheHash> m_series;
    // Next free thread number for each pair of package and core, used only while the topology is
    // read.
    std::map<std::pair<int, int>, int> m_coreThreadCount;
    std::map<std::string, StoredProcess> m_processes;
    // Keyed by tid, pid and start time, so a tid that is used again gets an entry of its own.
    std::map<std::string, StoredThread> m_threads;
    std::map<std::uint32_t, std::string> m_packageNames;

    std::map<std::string, std::int64_t> m_infoTypeIds;
    std::map<std::string, std::int64_t> m_writtenInfoRecords;
    std::map<std::uint64_t, std::uint64_t> m_metricTypeUids;
    std::map<std::int64_t, std::string> m_handledMetrics;
    std::map<std::uint64_t, std::uint64_t> m_tabGroupOfMetric;
    std::map<std::uint64_t, std::uint64_t> m_timelineGroupOfMetric;
    std::map<std::int64_t, std::int64_t> m_writtenQuantities;
    std::map<std::string, std::int64_t> m_entityParents;
    std::unordered_set<const pwr::EntityHandle*> m_entitiesWritten;
    std::map<std::string, std::int64_t> m_stateIds;
    std::map<std::string, std::int64_t> m_stateColors;
    // Holds only states found in `m_stateIds`. Pointers to the entries survive a rehash, so
    // `stateFor` can hand them out.
    std::unordered_map<const pwr::DataDescriptor*, StateInfo> m_states;
    std::map<std::string, std::int64_t> m_stringUids;
    // The constructor and `resetRunState` set this and the next three uids to `c_noGroup`, so the
    // 0 given here does not outlast construction.
    std::uint64_t m_cStateTabUid = 0;
    std::uint64_t m_cStateTimelineUid = 0;
    std::uint64_t m_temperatureTabUid = 0;
    std::uint64_t m_powerTabUid = 0;
    // Grows to the largest number of entities seen in one sample and is then reused; it may hold
    // more groups than the current sample has.
    std::vector<EntityGroup> m_groups;
    // One slot for a state that could not be cached; the next such state overwrites it.
    StateInfo m_uncachedState;
};
