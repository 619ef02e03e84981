// Default accumulator of sampled-value metrics: per (entity, descriptor) the
// count, minimum, maximum, sum and time-weighted sum, and per descriptor and
// entity how often and for how long each value was seen; makes min/max,
// occurrence, distribution and approximated-residency tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/data.h"
#include "messages/accumulator.h"
#include "messages/metric.h"
#include "messages/point_cache.h"
#include "messages/sample_count_summarizer.h"
#include "messages/value_domain.h"

namespace pwr {

class SampledValueAccumulator : public Accumulator {
public:
    enum Summary : std::uint8_t {
        SAMPLE_COUNT = 0,
        MIN_MAX_AVG = 1,
        NUMBER_OF_OCCURENCES = 2,
        RELATIVE_FREQUENCY_PERCENTAGE = 3,
        MIN_MAX = 4,
        APPROXIMATED_RESIDENCY = 5,
    };
    using EntityDescCombo = Metric::EntityDescCombo;
    static const std::vector<std::string> m_summaryTableNames;

    explicit SampledValueAccumulator(const std::vector<Summary>& summaries);

    int initialize(const Metric* metric, const SystemMetadata& metadata) override;
    int finalize(const Metric* metric) override;
    int processMessage(const Metric* metric) override;
    void finalizeMinMaxSummary(const Metric* metric, bool average, const TableInfo& info);
    void finalizeOccurrencesSummary(const Metric* metric, bool counts, const TableInfo& info);
    void finalizeOccurrencesTransposeSummary(const Metric* metric, bool counts, const TableInfo& info);
    void finalizeApproximatedResidencySummary(const Metric* metric, const TableInfo& info);
    void finalizeApproximatedResidencyTransposeSummary(const Metric* metric, const TableInfo& info);

private:
    struct PairStats {
        std::uint64_t count = 0;
        bool numeric = false;
        Data minimum;
        Data maximum;
        Data sum;
        double weightedSum = 0.0;
        std::uint64_t totalWeight = 0;
        EntityDescCombo pair;
    };
    struct ValueStats {
        std::uint64_t count = 0;
        std::uint64_t residency = 0;
    };
    using EntityValues = std::map<std::uint64_t, std::map<Data, ValueStats>>;
    // What a pair's samples update: its stats, its values' counts and its descriptor's observed values.
    struct PairState {
        PairStats* stats = nullptr;
        std::map<Data, ValueStats>* values = nullptr;
        ObservedValues* observed = nullptr;
    };
    // The state of a pair, made with its first sample's type.
    PairState pairState_i(const EntityHandle* entity, const DataDescriptor* descriptor, DataType type);
    enum class Cell { Count, Percentage, Residency };

    // The per-descriptor tables: one builder call over every descriptor id with observed values.
    void perDescriptorTables_i(const Metric* metric, const TableInfo& info, const std::string& suffix, Cell cell,
                               bool transposed);
    const Field* valueColumn_i(const Metric* metric, std::uint64_t descriptorId) const;
    // The cell of (descriptor, entity, value): a count or a percentage; false when it cannot be computed.
    bool cellValue_i(Cell cell, std::uint64_t descriptorId, std::uint64_t entityId, const Data& value,
                     unsigned long& count, double& real) const;
    int setCell_i(TableMessage& table, unsigned int column, Cell cell, std::uint64_t descriptorId,
                  std::uint64_t entityId, const Data& value) const;
    static double asDouble_i(const Data& value);

    std::vector<Summary> m_summaries;
    std::unique_ptr<SampleCountSummarizer> m_sampleCount;
    DataType m_latestType = DataType::NONE;
    std::string m_unitsSuffix;
    std::map<std::uint64_t, PairStats> m_pairs;
    std::map<std::uint64_t, const EntityHandle*> m_entities;
    std::map<std::uint64_t, const DataDescriptor*> m_descriptors;
    double m_clockMHz = 0.0;
    std::map<std::uint64_t, EntityValues> m_values;
    std::map<std::uint64_t, ObservedValues> m_observed;
    std::vector<std::unique_ptr<TextNotes>> m_notes;
    // The state of recent (entity, descriptor) pairs, before the map look-ups.
    PointCache<PairState> m_pairCache;
};

}  // namespace pwr
