// Default accumulator of sampled-residency metrics: sums per (entity, state)
// the clock ticks spent in the state and per entity the sample durations, and
// makes residency tables in percent, milliseconds or both, normal or transposed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "messages/accumulator.h"
#include "messages/sample_count_summarizer.h"

namespace pwr {

class DataDescriptor;
class EntityHandle;

class SampledResidencyAccumulator : public Accumulator {
public:
    enum Summary : std::uint8_t {
        SAMPLE_COUNT = 0,
        RESIDENCY_PERCENTAGE = 1,
        RESIDENCY_MILLISECOND = 2,
        RESIDENCY_COMBINED = 3,
    };
    static const std::vector<std::string> m_summaryTableNames;

    explicit SampledResidencyAccumulator(const std::vector<Summary>& summaries);

    int initialize(const Metric* metric, const SystemMetadata& metadata) override;
    int finalize(const Metric* metric) override;
    int processMessage(const Metric* metric) override;
    void finalizeResidencySummary(const Metric* metric, bool percentage, bool time, const TableInfo& info);
    void finalizeResidencyTransposeSummary(const Metric* metric, bool percentage, bool time, const TableInfo& info);

private:
    struct StateSums {
        std::uint64_t count = 0;
        double ticks = 0.0;
    };
    struct EntitySums {
        double ticks = 0.0;
        std::uint64_t point = 0;
    };

    void startTable_i(const Metric* metric, bool percentage, bool time, const TableInfo& info, std::string& title,
                      const TextNotes*& notes);
    // The cells of (entity, state): false for a value that cannot be computed.
    bool percentage_i(std::uint64_t entityId, const DataDescriptor* state, double& out) const;
    bool milliseconds_i(std::uint64_t entityId, const DataDescriptor* state, double& out) const;
    void addState_i(const DataDescriptor* state);

    std::vector<Summary> m_summaries;
    std::unique_ptr<SampleCountSummarizer> m_sampleCount;
    std::map<std::uint64_t, StateSums> m_states;
    std::map<std::uint64_t, EntitySums> m_entityTicks;
    std::map<std::uint64_t, const EntityHandle*> m_entities;
    std::vector<const DataDescriptor*> m_stateList;
    std::set<const DataDescriptor*> m_stateSet;
    std::uint64_t m_point = 0;
    double m_clockMHz = 0.0;
    int m_timePrecision = 2;
    std::vector<std::unique_ptr<TextNotes>> m_notes;
};

}  // namespace pwr
