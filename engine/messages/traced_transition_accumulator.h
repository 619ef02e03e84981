// Default accumulator of traced value-transition metrics: charges each
// transition's duration to the state its element carries, counts the entries
// per state and makes residency and entry-count tables per descriptor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/data.h"
#include "messages/accumulator.h"
#include "messages/pair_slots.h"
#include "messages/value_domain.h"

namespace pwr {

class DataDescriptor;
class EntityHandle;

class TracedTransitionAccumulator : public Accumulator {
public:
    enum Summary : std::uint8_t {
        RESIDENCY_PERCENTAGE = 0,
        RESIDENCY_MILLISECOND = 1,
        TRANSITION_COUNTS = 2,
        RESIDENCY_COMBINED = 3,
    };
    static const std::vector<std::string> m_summaryTableNames;

    explicit TracedTransitionAccumulator(const std::vector<Summary>& summaries) : m_summaries(summaries) {}

    int initialize(const Metric* metric, const SystemMetadata& metadata) override;
    int finalize(const Metric* metric) override;
    int processMessage(const Metric* metric) override;
    void finalizeResidencyOrTransitionSummary(const Metric* metric, bool residency, bool percentage, bool time,
                                              const TableInfo& info);
    void finalizeResidencyOrTransitionTransposeSummary(const Metric* metric, bool residency, bool percentage, bool time,
                                                       const TableInfo& info);

private:
    struct StateSums {
        std::uint64_t ticks = 0;
        std::uint64_t entries = 0;
    };
    struct Series {
        std::uint64_t count = 0;
        std::uint64_t totalTicks = 0;
        std::map<Data, StateSums> states;
    };
    // One table of a summary: its descriptor id and descriptor (null for id 0).
    struct TableTarget {
        std::uint64_t descriptorId;
        const DataDescriptor* descriptor;
    };

    std::vector<TableTarget> startSummary_i(const Metric* metric, const TableInfo& info, const TextNotes*& notes);
    std::string title_i(const Metric* metric, const TableInfo& info, bool residency, bool percentage, bool time,
                        const DataDescriptor* descriptor) const;
    const Series* series_i(std::uint64_t entityId, std::uint64_t descriptorId) const;
    bool percentage_i(const Series* series, const Data& state, double& out) const;
    bool milliseconds_i(const Series* series, const Data& state, double& out) const;

    std::vector<Summary> m_summaries;
    std::map<std::uint64_t, Series> m_series;
    std::map<std::uint64_t, ObservedValues> m_observed;
    std::map<std::uint64_t, const EntityHandle*> m_entities;
    std::map<std::uint64_t, const DataDescriptor*> m_descriptors;
    DataType m_latestType = DataType::NONE;
    double m_clockMHz = 0.0;
    int m_timePrecision = 2;
    std::vector<std::unique_ptr<TextNotes>> m_notes;
    // Per pair of the metric: its series and the state sums of its recent handle
    // values; a value kept here is already among the observed values of its descriptor.
    struct PairStates {
        Series* series = nullptr;
        HandleWays<StateSums*> states;
    };
    PairSlots<PairStates> m_pairStates;
};

}  // namespace pwr
