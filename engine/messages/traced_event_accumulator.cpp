/*
 * Counts the events of a traced-event metric as messages arrive and turns the counts into summary
 * tables at the end. processMessage fills maps keyed by value and by event name for each (entity,
 * descriptor) pair; finalize walks the requested summaries and builds the tables from them, so it
 * must follow the last message. Repeated handle values take a short path through m_pairCounts,
 * which points straight into those map entries: the maps may grow, but no entry may be erased
 * while the pointers are in use.
 */
#include "messages/traced_event_accumulator.h"

#include <algorithm>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/handles.h"
#include "entity/entity_handle.h"
#include "messages/summary_tables.h"
#include "messages/table_message.h"
#include "writer/writer_stream.h"

namespace pwr {

// Indexed by the Summary enum value in finalize, so the order here has to match the enum:
// TOP_TEN_EVENT is 2 and selects the third name.
const std::vector<std::string> TracedEventAccumulator::m_summaryTableNames = {"SAMPLE-COUNT", "EVENT-NAME-COUNTS",
                                                                              "TOP-TEN-EVENT"};

namespace {

const std::string c_noName;

// The name of the handle a value holds; the empty name for any other value.
const std::string& eventName(const Data& value) {
    const DataHandle* handle = nullptr;
    // Three conditions guard the name: the value must be of handle type, toHandle must return 0
    // and the pointer must be set. A number such as 7 fails the first and is counted under the
    // empty name.
    if (value.getType() == DataType::HANDLE && value.toHandle(handle) == 0 && handle != nullptr) {
        return handle->getName();
    }
    return c_noName;
}

}  // namespace

TracedEventAccumulator::TracedEventAccumulator(const std::vector<Summary>& summaries) : m_summaries(summaries) {
    if (std::find(summaries.begin(), summaries.end(), SAMPLE_COUNT) != summaries.end()) {
        m_sampleCount = std::make_unique<SampleCountSummarizer>(false, false, false);
    }
}

int TracedEventAccumulator::initialize(const Metric* metric, const SystemMetadata& metadata) {
    if (m_sampleCount) {
        m_sampleCount->initialize(metric, metadata);
    }
    return 0;
}

int TracedEventAccumulator::processMessage(const Metric* metric) {
    if (m_summaries.empty()) {
        return 0;
    }
    const std::uint32_t metricId = metric->getMetricContainerId();
    return forEachSampledValue(m_sampleCount.get(), metric, [this, metricId](const DataElement& element,
                                                                            const Data& value,
                                                                            const EntityHandle* entity,
                                                                            const DataDescriptor* descriptor) {
        // Set ahead of the short path so that repeated handles update it too; finalizeTopXSummary
        // uses it as the type of the value column.
        m_latestType = value.getType();
        // A handle value orders by its id alone, and a resolved handle keeps its name.
        unsigned long handleId = 0;
        const bool byHandle = value.handleId(handleId);
        HandleWays<CachedCounts>* known = byHandle ? m_pairCounts.find(metricId, element.pairIndex_i()) : nullptr;
        if (known != nullptr) {
            if (CachedCounts* cached = known->find(handleId)) {
                *cached->nameCount += 1;
                *cached->valueCount += 1;
                cached->pair->events += 1;
                return;
            }
        }
        // From here on the value is new to the pair's slot, or cannot be kept there. Descriptor id
        // 0 stands for no descriptor, the same id finalizeNameCountSummary uses for its table
        // without a descriptor.
        const std::uint64_t descriptorId = descriptor ? descriptor->getId() : 0;
        const std::uint64_t key = summary::pairKey(entity->getId(), descriptorId);
        const std::string& name = eventName(value);
        auto pair = m_pairs.find(key);
        if (pair == m_pairs.end()) {
            pair = m_pairs.emplace(key, PairCounts()).first;
            pair->second.pair = EntityDescCombo{entity, descriptor};
            m_entities.emplace(entity->getId(), entity);
            if (descriptor != nullptr) {
                m_descriptors.emplace(descriptorId, descriptor);
            }
        }
        auto counts = m_nameCounts.find(name);
        if (counts == m_nameCounts.end()) {
            counts = m_nameCounts.emplace(name, std::map<std::uint64_t, std::uint64_t>()).first;
        }
        // The reference stays valid while other names and pairs are added, because std::map does
        // not move its entries. The short path relies on that when it keeps the address.
        std::uint64_t& nameCount = counts->second[key];
        nameCount += 1;
        auto names = m_names.find(descriptorId);
        if (names == m_names.end()) {
            names = m_names.emplace(descriptorId, std::set<std::string>()).first;
        }
        if (names->second.find(name) == names->second.end()) {
            names->second.insert(name);
        }
        auto slot = pair->second.values.find(value);
        if (slot == pair->second.values.end()) {
            slot = pair->second.values.emplace(value, 0).first;
        }
        slot->second += 1;
        pair->second.events += 1;
        // An empty name may mean the handle is not resolved yet. Keeping its counters would charge
        // later events to the empty name even after the handle gains one, so such a value is
        // looked up in full each time.
        if (byHandle && !name.empty()) {
            if (known == nullptr) {
                known = &m_pairCounts.store(metricId, element.pairIndex_i(), HandleWays<CachedCounts>());
            }
            known->store(handleId, CachedCounts{&pair->second, &nameCount, &slot->second});
        }
    });
}

int TracedEventAccumulator::finalize(const Metric* metric) {
    for (Summary s : m_summaries) {
        if (s == SAMPLE_COUNT) {
            if (m_sampleCount) {
                m_sampleCount->finalize(metric);
            }
        } else if (s == EVENT_NAME_COUNTS) {
            finalizeNameCountSummary(metric, summary::tableInfo(m_parser, *metric, m_summaryTableNames[s]));
        } else if (s == TOP_TEN_EVENT) {
            finalizeTopXSummary(metric, 10, summary::tableInfo(m_parser, *metric, m_summaryTableNames[s]));
        }
    }
    return 0;
}

void TracedEventAccumulator::finalizeNameCountSummary(const Metric* metric, const TableInfo& info) {
    // Declared entities and descriptors join those seen in events, so an entity without events
    // still gets a cell with 0. emplace leaves an entry alone if its id is already known.
    for (const EntityDescCombo& combo : metric->getEntityDescriptorCombinations()) {
        if (combo.entity != nullptr) {
            m_entities.emplace(combo.entity->getId(), combo.entity);
        }
        if (combo.descriptor != nullptr) {
            m_descriptors.emplace(combo.descriptor->getId(), combo.descriptor);
        }
    }
    const std::size_t descriptorCount = m_descriptors.size();
    const TextNotes* notes = summary::notes(m_notes, info);
    std::vector<std::pair<std::uint64_t, const DataDescriptor*>> targets;
    // One table per descriptor; events without a descriptor are counted in a table
    // only when no descriptor is known at all (their pairs still get top tables).
    if (m_descriptors.empty()) {
        targets.emplace_back(0, nullptr);
    }
    for (const auto& descriptor : m_descriptors) {
        targets.emplace_back(descriptor.first, descriptor.second);
    }
    const std::string valueName = metric->getValueGroupInfo() ? metric->getValueGroupInfo()->getName() : std::string();
    for (const auto& target : targets) {
        std::string suffix = " Summary: Type Count";
        // With a single known descriptor its name is left out of the title; from two on the name
        // tells the tables apart.
        if (target.second != nullptr && descriptorCount >= 2) {
            suffix += " for " + target.second->getName();
        }
        auto table = summary::table(summary::title(info, *metric, suffix), *metric, notes);
        table->addField(valueName, DataType::STRING, true);
        table->addField("Count", DataType::UINT, false);
        for (const auto& entity : m_entities) {
            table->addEntity(entity.second);
        }
        table->createTable();
        // Pushed before any row is set, so the table is announced even when the lookup below finds
        // no names for the descriptor and skips on.
        m_stream->pushMessage(*table);
        const auto names = m_names.find(target.first);
        if (names == m_names.end()) {
            continue;
        }
        for (const std::string& name : names->second) {
            table->setFieldValue(0, name);
            const auto& counts = m_nameCounts[name];
            for (const auto& entity : m_entities) {
                // A pair that did not see this name has no entry and shows 0. The key must be made
                // by the same pairKey call as in processMessage, entity id first.
                const auto count = counts.find(summary::pairKey(entity.first, target.first));
                summary::setEntityCell(*table, entity.second, 1,
                                       static_cast<unsigned long>(count == counts.end() ? 0 : count->second));
            }
            m_stream->pushMessage(*table);
        }
    }
}

void TracedEventAccumulator::finalizeTopXSummary(const Metric* metric, std::uint8_t count, const TableInfo& info) {
    const TextNotes* notes = summary::notes(m_notes, info);
    // Walks only pairs that had events: a declared combination without any gets no table here.
    for (const auto& keyed : m_pairs) {
        const PairCounts& pair = keyed.second;
        std::string suffix = " Summary: Top " + std::to_string(count) + " Most-Frequent";
        if (pair.pair.entity != nullptr) {
            suffix += " for " + pair.pair.entity->getName();
        }
        if (pair.pair.descriptor != nullptr) {
            suffix += " and " + pair.pair.descriptor->getName();
        }
        auto table = summary::table(summary::title(info, *metric, suffix), *metric, notes);
        table->getTableObject()->addField(summary::fieldOrEmpty(metric->getValueGroupInfo()), m_latestType, nullptr,
                                          false);
        table->addField("Count", DataType::UINT, false);
        table->createTable();
        std::vector<std::pair<const Data*, std::uint64_t>> ranked;
        for (const auto& value : pair.values) {
            ranked.emplace_back(&value.first, value.second);
        }
        // Higher counts come first and equal counts put the larger value first. With 12 and 3 seen
        // twice and 11 seen once, the order is 12, 3, 11.
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : *b.first < *a.first;
        });
        const std::size_t rows = std::min<std::size_t>(count, ranked.size());
        for (std::size_t i = 0; i < rows; ++i) {
            table->setFieldValue(0, *ranked[i].first);
            table->setFieldValue(1, static_cast<unsigned long>(ranked[i].second));
            m_stream->pushMessage(*table);
        }
    }
}

}  // namespace pwr
