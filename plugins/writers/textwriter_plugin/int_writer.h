// The trace CSV writer, output format "int": every metric sample over time in
// "<output base>_trace.csv", one table per metric, entity and derived quantity
// (values, instantaneous rate, residency time and percentage) or, for traced
// metrics, per entity and state. Tables live in column stores until `fini`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/temp_paths.h"
#include "plugins/writer_plugin.h"
#include "textwriter_plugin/backing_store_wrapper.h"
#include "writer/metric_container_info_message.h"

namespace pwr {
class Data;
class DataDescriptor;
class DataElement;
class Quantity;
}  // namespace pwr

class IntWriterV2 : public WriterPlugin {
public:
    enum Calculations { NoCalculation = 0, InstantaneousRate = 1, ResidencyPercentage = 2, TimeInMicroSeconds = 3 };
    enum TimeConversion { Milliseconds = 0, Microseconds = 1 };

    struct SampledDataColumnIndices {
        std::uint16_t sampleNumber = 0;
        std::uint16_t time = 0;
        std::uint16_t duration = 0;
        std::unordered_map<std::uint64_t, std::uint16_t> values;
        std::unordered_map<std::uint32_t, std::uint16_t> attributes;
        // The value column used last: a table mostly has one.
        bool haveLastValue = false;
        std::uint64_t lastValueKey = 0;
        std::uint16_t lastValueColumn = 0;
    };

    struct TableInfo {
        std::unique_ptr<BackingStoreWrapper> store;
        std::uint64_t sampleCount = 0;
        // The sampled writing call that started the pending row (0: none yet).
        std::uint64_t rowStartedBy = 0;
        bool columnsReady = false;
        SampledDataColumnIndices sampled;
        std::uint16_t tracedSampleNumber = 0;
        std::uint16_t tracedTime = 0;
        std::uint16_t tracedEntity = 0;
        std::uint16_t tracedDescriptor = 0;
        std::uint16_t tracedValue = 0;
        std::uint16_t tracedDuration = 0;
        bool hasDescriptorColumn = false;
        std::unordered_map<std::uint32_t, std::uint16_t> tracedAttributes;
    };

    IntWriterV2();
    ~IntWriterV2() override;

    int init(const std::string& outputBase, bool continuous) override;
    int fini() override;
    int writeMessage(const pwr::TextMessage& message) override;
    int writeMessage(const pwr::SystemMessage& message) override;
    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;
    using WriterPlugin::writeMessage;

    virtual int writeSampledGeneric(const pwr::Metric& metric, std::uint64_t tableId, Calculations calculation,
                                    const pwr::Quantity* quantity, const std::string& titleSuffix,
                                    const std::string& emptyValue);
    virtual int writeTracedMetric(const pwr::Metric& metric);

    int writeSampledDeltaMetric(const pwr::Metric& metric);
    int writeSampledResidencyMetric(const pwr::Metric& metric);
    std::string convertTicksToTime(std::uint64_t ticks, TimeConversion conversion) const;

protected:
    // For derived writers: no capability, no environment switches.
    IntWriterV2(const std::string& uuid, const std::string& extension);

    // The table, created with its store on first use.
    TableInfo* getTable(std::uint64_t tableKey, std::uint64_t tableId, const std::string& title,
                        const std::string& emptyValue);
    // Looks a table up without creating it.
    TableInfo* findTable(std::uint64_t tableKey, std::uint64_t tableId);
    // The cell text of a value by calculation; 1 (with a warning) when it cannot be computed.
    int calculateCell(const pwr::Metric& metric, const pwr::Data& value, std::uint64_t duration,
                      Calculations calculation, std::string& out, bool vekGate) const;
    // Fixed columns and the state/expected/dynamic attribute columns of a traced table; 1 on an unknown attribute.
    int setUpTracedColumns(const pwr::Metric& metric, const pwr::DataElement& element,
                           const pwr::DataDescriptor* state, TableInfo& table, bool entityColumn,
                           bool vekGate);
    // Fills and completes one traced row; 1 on an attribute failure (the row stays pending).
    int writeTracedRow(const pwr::Metric& metric, const pwr::DataElement& element,
                       const pwr::DataDescriptor* state, TableInfo& table, bool entityColumn, bool vekGate);
    // Forgets every table and the values of the previous collection.
    void resetTables();
    bool warnEnabled(bool vekGate) const;

    std::string m_extension;
    std::string m_outputFileName;
    FILE* m_output = nullptr;
    std::unique_ptr<pwr::StagedOutput> m_staged;
    double m_clockFrequencyMHz = 0.0;
    std::int32_t m_durationDecimals = 2;
    std::uint64_t m_collectionStart = 0;
    // The memory budget and spill stream all tables of this writer share.
    std::shared_ptr<ColumnStorePool> m_storePool = std::make_shared<ColumnStorePool>();
    std::map<std::uint64_t, std::map<std::uint64_t, TableInfo>> m_tables;
    bool m_timelineTsc = false;
    bool m_residencyTicks = false;
    std::map<std::uint32_t, pwr::TimelineTableType> m_timelineTables;

    // The text of a time or a duration in ticks; the last text of each slot is kept,
    // as the samples of one point share their time and mostly their duration.
    enum TimeSlot { TimeOfSample = 0, DurationOfSample = 1 };
    const std::string& cachedTime(TimeSlot slot, std::uint64_t ticks, TimeConversion conversion);

private:
    // The tables of m_tables by key and id: open addressing over a power-of-two
    // array of slots, so a look-up is a multiply, a mask and mostly one compare.
    class TableIndex {
    public:
        TableInfo* find(std::uint64_t key, std::uint64_t id) const;
        void insert(std::uint64_t key, std::uint64_t id, TableInfo* table);
        void clear();

    private:
        struct Slot {
            std::uint64_t key = 0;
            std::uint64_t id = 0;
            TableInfo* table = nullptr;
        };
        std::size_t start_i(std::uint64_t key, std::uint64_t id) const;

        std::vector<Slot> m_slots;
        std::size_t m_used = 0;
    };
    struct CachedTime {
        bool valid = false;
        TimeConversion conversion = Milliseconds;
        std::uint64_t ticks = 0;
        std::string text;
    };
    void forgetTimes_i();

    // Every table of m_tables by its key and id, so a look-up is one hash probe.
    TableIndex m_tableIndex;
    // Last table looked up, so consecutive samples of one table skip the probe.
    std::uint64_t m_lastKey = 0;
    std::uint64_t m_lastId = 0;
    TableInfo* m_lastTable = nullptr;
    CachedTime m_times[2];
    // Numbers the sampled writing calls, so a table tells whether this call started its row.
    std::uint64_t m_sampledCall = 0;
    // The stores whose row this call started, in order, reused from call to call.
    std::vector<BackingStoreWrapper*> m_startedRows;
    std::string m_cell;
};

// Units suffix of a value column: " (%)", " (usec)" or " (<units>)" of the quantity.
std::string unitsSuffixFor(IntWriterV2::Calculations calculation, const pwr::Quantity* quantity);
// The first attribute value of a descriptor as " (<text>)", or empty.
std::string firstAttributeSuffix(const pwr::DataDescriptor* descriptor);
