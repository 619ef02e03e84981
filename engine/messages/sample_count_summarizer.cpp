/*
 * Counts the sampling instants of each table row, measures the gaps between them and writes the
 * result as one table. processMessage finds an Entry for each element, by a cached pointer or
 * through entry_i, and updates it; finalize adds declared pairs that had no samples, then pushes
 * the header and one row per Entry. m_entries owns the entries, while m_pairEntries and
 * m_entityNames point into it. That works because a std::map does not move its nodes, so no entry
 * may be erased while those pointers are in use. initialize has to run first, as it sets the clock
 * and the decimals for finalize.
 */
#include "messages/sample_count_summarizer.h"

#include <algorithm>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/formatter.h"
#include "entity/entity_handle.h"
#include "messages/metric.h"
#include "messages/summary_tables.h"
#include "messages/table_message.h"
#include "writer/writer_stream.h"

namespace pwr {

int SampleCountSummarizer::initialize(const Metric*, const SystemMetadata& metadata) {
    m_clockMHz = summary::clockMHz(metadata);
    m_timePrecision = summary::timePrecision(metadata);
    return 0;
}

std::uint64_t SampleCountSummarizer::key_i(const EntityHandle* entity, const DataDescriptor* descriptor) const {
    // Per-entity mode drops the descriptor from the key, so samples of CPU0 with descriptors a and
    // b share one entry. Otherwise a missing descriptor takes id 0.
    const std::uint64_t descriptorId = (descriptor != nullptr && !m_perEntity) ? descriptor->getId() : 0;
    return summary::pairKey(entity->getId(), descriptorId);
}

SampleCountSummarizer::Entry* SampleCountSummarizer::sameName_i(const EntityHandle* entity) {
    if (!m_perEntity) {
        return nullptr;
    }
    const auto named = m_entityNames.find(entity->getQualifiedName());
    return named == m_entityNames.end() ? nullptr : named->second;
}

SampleCountSummarizer::Entry& SampleCountSummarizer::entry_i(const EntityHandle* entity,
                                                            const DataDescriptor* descriptor) {
    const std::uint64_t key = key_i(entity, descriptor);
    const auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        return found->second;
    }
    // The key is new here. In per-entity mode a second entity with a known name joins the existing
    // entry and gets no key of its own in m_entries.
    Entry* named = sameName_i(entity);
    return named != nullptr ? *named : m_entries[key];
}

void SampleCountSummarizer::recordPair_i(Entry& entry, const EntityHandle* entity, const DataDescriptor* descriptor) {
    entry.pair = Metric::EntityDescCombo{entity, descriptor};
    // emplace does nothing for a name that is already there; without per-entity mode an entity
    // comes here once per descriptor.
    m_entityNames.emplace(entity->getQualifiedName(), &entry);
}

int SampleCountSummarizer::processMessage(const Metric* metric) {
    const auto& point = metric->getData();
    const std::uint64_t t = point.timestamp;
    const std::uint32_t metricId = metric->getMetricContainerId();
    for (const DataElement* element : point.elements) {
        const EntityHandle* entity = element->getEntity();
        const DataDescriptor* descriptor = element->getDescriptor();
        // The slot spares a known pair the key and name lookups. Several slots can hold the same
        // Entry, as entities sharing a name or descriptors of one entity may count together.
        Entry* const* known = m_pairEntries.find(metricId, element->pairIndex_i());
        Entry& entry = known != nullptr ? **known
                                        : *m_pairEntries.store(metricId, element->pairIndex_i(), &entry_i(entity, descriptor));
        // The first sample has no predecessor and so no interval. Its duration is kept for
        // finalize to print if no interval ever follows.
        if (!entry.seen) {
            entry.seen = true;
            recordPair_i(entry, entity, descriptor);
            m_hasDescriptors = m_hasDescriptors || descriptor != nullptr;
            entry.firstDuration = static_cast<double>(element->getDuration());
            entry.count = 1;
            entry.lastTimestamp = t;
            continue;
        }
        // An element at the timestamp of the previous one belongs to the same instant and adds
        // neither a count nor a zero interval. Samples at 1000, 3000 and 4000 give intervals of
        // 2000 and 1000: minimum 1000, maximum 2000, total 3000, count 3. The difference is
        // unsigned, so timestamps must not go backwards.
        if (entry.lastTimestamp != t) {
            const std::uint64_t interval = t - entry.lastTimestamp;
            entry.minInterval = std::min(entry.minInterval, interval);
            entry.maxInterval = std::max(entry.maxInterval, interval);
            entry.totalInterval += interval;
            entry.count += 1;
        }
        entry.lastTimestamp = t;
    }
    return 0;
}

int SampleCountSummarizer::finalize(const Metric* metric) {
    const TableInfo info = summary::tableInfo(m_parser, *metric, "SAMPLE-COUNT");
    const std::string suffix =
        std::string(" Summary") + (m_sampledTitle ? " - Sampled" : "") + ": Total Samples Received";
    auto table = summary::table(summary::title(info, *metric, suffix), *metric, nullptr);
    TableObject& object = *table->getTableObject();
    // Per-entity rows mix descriptors, so that mode has no descriptor column even when samples
    // carried descriptors.
    const bool descriptorColumn = m_hasDescriptors && !m_perEntity;
    object.addField(summary::fieldOrEmpty(metric->getEntityGroupInfo()), DataType::HANDLE, nullptr, false);
    if (descriptorColumn) {
        object.addField(summary::fieldOrEmpty(metric->getDescriptorGroupInfo()), DataType::HANDLE, nullptr, false);
    }
    // Column 0 is the entity, so the count sits at 1, or at 2 behind a descriptor column. The
    // interval cells are placed relative to it.
    const unsigned int countColumn = descriptorColumn ? 2 : 1;
    table->addField("Total # of samples", DataType::UINT, false);
    if (m_withIntervals) {
        const RealFormatter formatter(0, m_timePrecision);
        table->addField("Min sampling interval (msec)", DataType::REAL, formatter, false);
        table->addField("Max sampling interval (msec)", DataType::REAL, formatter, false);
        table->addField("Avg sampling interval (msec)", DataType::REAL, formatter, false);
    }
    object.createTable_i(1);
    m_stream->pushMessage(*table);

    // Declared pairs that never had a sample still get an entry, with count 0. The name check
    // leaves out an entity whose namesake has a row, and recording each new pair makes that check
    // hold for later combinations of this loop too.
    for (const Metric::EntityDescCombo& combo : metric->getEntityDescriptorCombinations()) {
        if (combo.entity == nullptr) {
            continue;
        }
        const std::uint64_t key = key_i(combo.entity, combo.descriptor);
        if (m_entries.count(key) != 0 || sameName_i(combo.entity) != nullptr) {
            continue;
        }
        recordPair_i(m_entries[key], combo.entity, combo.descriptor);
    }

    // Rows come out in key order, not in order of arrival.
    for (const auto& keyed : m_entries) {
        const Entry& entry = keyed.second;
        if (entry.pair.entity != nullptr) {
            table->setFieldValue(0, *entry.pair.entity);
        }
        if (descriptorColumn && entry.pair.descriptor != nullptr) {
            table->setFieldValue(1, *entry.pair.descriptor);
        }
        table->setFieldValue(countColumn, static_cast<unsigned long>(entry.count));
        if (m_withIntervals) {
            // Untouched extremes mean that at most one instant was seen, so the first duration
            // takes their place. One sample of 1001 ticks at 2 MHz gives 0.5005 ms in all three
            // cells; a pair without samples gives 0.
            const bool noInterval = entry.minInterval == std::numeric_limits<std::uint64_t>::max();
            const double minimum = noInterval ? entry.firstDuration : static_cast<double>(entry.minInterval);
            const double maximum = entry.maxInterval == 0 ? entry.firstDuration : static_cast<double>(entry.maxInterval);
            double minMs = 0.0;
            double maxMs = 0.0;
            double avgMs = 0.0;
            const bool haveMin = summary::ticksToMs(minimum, m_clockMHz, minMs);
            const bool haveMax = summary::ticksToMs(maximum, m_clockMHz, maxMs);
            // There is one interval fewer than samples: a total of 3000 over 3 samples averages
            // 3000 / 2 = 1500 ticks. The zero test also keeps counts 0 and 1 away from the
            // division, where count - 1 would wrap or be 0.
            const bool haveAvg =
                entry.totalInterval == 0
                    ? summary::ticksToMs(entry.firstDuration, m_clockMHz, avgMs)
                    : summary::ticksToMs(static_cast<double>(entry.totalInterval) / static_cast<double>(entry.count - 1),
                                         m_clockMHz, avgMs);
            // A failed conversion, as with a clock of 0, leaves the cell unset instead of showing
            // 0.
            if (haveMin) {
                table->setFieldValue(countColumn + 1, minMs);
            }
            if (haveMax) {
                table->setFieldValue(countColumn + 2, maxMs);
            }
            if (haveAvg) {
                table->setFieldValue(countColumn + 3, avgMs);
            }
        }
        m_stream->pushMessage(*table);
    }
    return 0;
}

int countSamples(SampleCountSummarizer* sampleCount, const Metric* metric) {
    // A null summarizer means that there is no sample-count summary to feed, which counts as
    // success.
    if (sampleCount && sampleCount->processMessage(metric) != 0) {
        PW_LOG(2, "WARNING: Failed to process %s for sample count.\n", metric->getName().c_str());
        return 1;
    }
    return 0;
}

}  // namespace pwr
