// Default accumulator of traced-event metrics: counts events per (entity,
// descriptor), per event name (the name of a handle value) and per value, and
// makes type-count tables per descriptor and most-frequent tables per pair.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/data.h"
#include "messages/accumulator.h"
#include "messages/metric.h"
#include "messages/pair_slots.h"
#include "messages/sample_count_summarizer.h"

namespace pwr {

class TracedEventAccumulator : public Accumulator {
public:
    enum Summary : std::uint8_t {
        SAMPLE_COUNT = 0,
        EVENT_NAME_COUNTS = 1,
        TOP_TEN_EVENT = 2,
    };
    using EntityDescCombo = Metric::EntityDescCombo;
    static const std::vector<std::string> m_summaryTableNames;

    explicit TracedEventAccumulator(const std::vector<Summary>& summaries);

    int initialize(const Metric* metric, const SystemMetadata& metadata) override;
    int finalize(const Metric* metric) override;
    int processMessage(const Metric* metric) override;
    void finalizeNameCountSummary(const Metric* metric, const TableInfo& info);
    void finalizeTopXSummary(const Metric* metric, std::uint8_t count, const TableInfo& info);

private:
    struct PairCounts {
        std::uint64_t events = 0;
        std::map<Data, std::uint64_t> values;
        EntityDescCombo pair;
    };

    std::vector<Summary> m_summaries;
    std::unique_ptr<SampleCountSummarizer> m_sampleCount;
    DataType m_latestType = DataType::NONE;
    std::map<std::string, std::map<std::uint64_t, std::uint64_t>> m_nameCounts;
    std::map<std::uint64_t, std::set<std::string>> m_names;
    std::map<std::uint64_t, PairCounts> m_pairs;
    std::map<std::uint64_t, const EntityHandle*> m_entities;
    std::map<std::uint64_t, const DataDescriptor*> m_descriptors;
    std::vector<std::unique_ptr<TextNotes>> m_notes;
    // The counters of a resolved handle value of a pair; a kept event's name is
    // already among the names of its descriptor.
    struct CachedCounts {
        PairCounts* pair = nullptr;
        std::uint64_t* nameCount = nullptr;
        std::uint64_t* valueCount = nullptr;
    };
    // Per pair of the metric, the counters of its recent handle values.
    PairSlots<HandleWays<CachedCounts>> m_pairCounts;
};

}  // namespace pwr
