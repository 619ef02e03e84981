// Default accumulator of sampled-delta metrics: sums the increases and the
// durations per (entity, descriptor) and makes the average-rate and total
// table, or a totals-only table when no rate can be computed.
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

namespace pwr {

class SampledDeltaAccumulator : public Accumulator {
public:
    enum Summary : std::uint8_t {
        SAMPLE_COUNT = 0,
        AVERAGE_RATE_TOTAL = 1,
        TOTAL_DELTA = 2,
    };
    static const std::vector<std::string> m_summaryTableNames;

    explicit SampledDeltaAccumulator(const std::vector<Summary>& summaries);

    // Sets up rates and derives the summary list from the constructor's list, so a repeated call changes nothing.
    int initialize(const Metric* metric, const SystemMetadata& metadata) override;
    int finalize(const Metric* metric) override;
    int processMessage(const Metric* metric) override;
    void finalizeAvgAndTotalSummary(const Metric* metric, const TableInfo& info);
    void finalizeAvgAndTotalTransposeSummary(const Metric* metric, const TableInfo& info);
    void finalizeTotalSummary(const Metric* metric, const TableInfo& info);
    // The rate of `total` over `durationTicks` as text with two decimals; `rate` gets the number
    // (left unset, with an empty text, when the duration or the clock is zero).
    std::string calcRate(const Data& total, std::uint64_t durationTicks, Data& rate) const;
    const std::vector<Summary>& getSummaries() const { return m_summaries; }

private:
    struct PairSums {
        std::uint64_t count = 0;
        double duration = 0.0;
        Data total;
        Metric::EntityDescCombo pair;
    };

    // The sums of the pair, made (starting at zero in the type of `value`) for a new pair.
    PairSums& pairSums_i(const EntityHandle* entity, const DataDescriptor* descriptor, const Data& value);
    std::unique_ptr<TableMessage> startTable_i(const Metric* metric, const TableInfo& info, const std::string& suffix);
    unsigned int addPairColumns_i(const Metric* metric, TableMessage& table);
    void mergeCombinations_i(const Metric* metric);

    const std::vector<Summary> m_requested;
    std::vector<Summary> m_summaries;
    std::unique_ptr<SampleCountSummarizer> m_sampleCount;
    bool m_hasDescriptors = false;
    bool m_ratesOn = false;
    std::string m_unitsSuffix;
    std::string m_rateUnitsSuffix;
    std::map<std::uint64_t, PairSums> m_pairs;
    // The m_pairs entry of recent (entity, descriptor) pairs.
    PointCache<PairSums*> m_pairCache;
    double m_clockMHz = 0.0;
    double m_rateFactor = 1.0;
    std::vector<std::unique_ptr<TextNotes>> m_notes;
    std::map<std::uint64_t, const EntityHandle*> m_entities;
    std::map<std::uint64_t, const DataDescriptor*> m_descriptors;
};

}  // namespace pwr
