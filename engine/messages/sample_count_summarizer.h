// Counts the samples of a metric per entity (or per entity and descriptor) and
// the intervals between them, and makes the "Total Samples Received" table.
// Embedded by the default accumulators for their SAMPLE-COUNT summary.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "messages/accumulator.h"
#include "messages/metric.h"
#include "messages/pair_slots.h"

namespace pwr {

class SampleCountSummarizer : public Accumulator {
public:
    SampleCountSummarizer(bool sampledTitle, bool withIntervals, bool perEntity)
        : m_sampledTitle(sampledTitle), m_withIntervals(withIntervals), m_perEntity(perEntity) {}

    int initialize(const Metric* metric, const SystemMetadata& metadata) override;
    int finalize(const Metric* metric) override;
    int processMessage(const Metric* metric) override;
    bool containsEntity(const std::string& name) const { return m_entityNames.count(name) != 0; }

private:
    struct Entry {
        std::uint64_t count = 0;
        std::uint64_t lastTimestamp = 0;
        std::uint64_t minInterval = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t maxInterval = 0;
        std::uint64_t totalInterval = 0;
        double firstDuration = 0.0;
        bool seen = false;
        Metric::EntityDescCombo pair;
    };

    std::uint64_t key_i(const EntityHandle* entity, const DataDescriptor* descriptor) const;
    // For a per-entity summarizer, the entry of an entity recorded earlier under the
    // same qualified name, or null: entities that share a name are one row, which
    // counts the samples of all of them.
    Entry* sameName_i(const EntityHandle* entity);
    // The pair's entry, made unseen for a new pair.
    Entry& entry_i(const EntityHandle* entity, const DataDescriptor* descriptor);
    void recordPair_i(Entry& entry, const EntityHandle* entity, const DataDescriptor* descriptor);

    bool m_sampledTitle;
    bool m_withIntervals;
    bool m_perEntity;
    bool m_hasDescriptors = false;
    std::map<std::uint64_t, Entry> m_entries;
    // The m_entries entry of each pair of the metric.
    PairSlots<Entry*> m_pairEntries;
    // The qualified name of every recorded entity, with the entry that first recorded it.
    std::map<std::string, Entry*> m_entityNames;
    double m_clockMHz = 0.0;
    int m_timePrecision = 2;
};

// Feeds a metric's data point to an accumulator's optional sample-count
// summary; 1 (with a warning naming the metric) when that summary fails.
int countSamples(SampleCountSummarizer* sampleCount, const Metric* metric);

// Feeds the sample-count summary, then calls visit(element, value, entity,
// descriptor) for every element of the data point that holds a value; 1 when
// the summary fails (nothing is visited), else 0.
template <typename Visit>
int forEachSampledValue(SampleCountSummarizer* sampleCount, const Metric* metric, Visit visit) {
    if (countSamples(sampleCount, metric) != 0) {
        return 1;
    }
    for (const DataElement* element : metric->getData().elements) {
        if (const Data* value = element->getValue()) {
            visit(*element, *value, element->getEntity(), element->getDescriptor());
        }
    }
    return 0;
}

}  // namespace pwr
