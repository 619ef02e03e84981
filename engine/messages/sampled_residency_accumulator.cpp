/*
 * Adds up the ticks each entity spends in each state and turns the sums into percentages and
 * milliseconds. initialize has to run first, because it fixes the clock, the time precision and
 * the order of the states. processMessage then adds ticks to m_states and sample durations to
 * m_entityTicks. finalize goes through the requested summaries and writes each table in normal or
 * transposed form, and both forms take their cells from percentage_i and milliseconds_i.
 */
#include "messages/sampled_residency_accumulator.h"

#include <algorithm>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/formatter.h"
#include "entity/entity_handle.h"
#include "messages/summary_tables.h"
#include "messages/table_message.h"
#include "writer/writer_stream.h"

namespace pwr {

// finalize indexes this list with the Summary value, so the order here must match the enum.
const std::vector<std::string> SampledResidencyAccumulator::m_summaryTableNames = {
    "SAMPLE-COUNT", "RESIDENCY-PERCENTAGE", "RESIDENCY-MILLISECOND", "RESIDENCY-COMBINED"};

SampledResidencyAccumulator::SampledResidencyAccumulator(const std::vector<Summary>& summaries)
    : m_summaries(summaries) {
    // The counter exists only when SAMPLE_COUNT was requested, which is why the other methods test
    // the pointer before they use it.
    if (std::find(summaries.begin(), summaries.end(), SAMPLE_COUNT) != summaries.end()) {
        m_sampleCount = std::make_unique<SampleCountSummarizer>(false, true, true);
    }
}

int SampledResidencyAccumulator::initialize(const Metric* metric, const SystemMetadata& metadata) {
    m_clockMHz = summary::clockMHz(metadata);
    m_timePrecision = summary::timePrecision(metadata);
    if (m_sampleCount) {
        m_sampleCount->initialize(metric, metadata);
    }
    // The state list is rebuilt with the metric's own descriptors first. States first met in
    // samples follow, then those known only from declared combinations, and the tables show them
    // in this order.
    m_stateList.clear();
    m_stateSet.clear();
    for (const DataDescriptor* state : metric->getDescriptors()) {
        addState_i(state);
    }
    return 0;
}

void SampledResidencyAccumulator::addState_i(const DataDescriptor* state) {
    // The set rejects duplicates while the vector keeps the order of first sight. initialize
    // passes its descriptors on unchecked, so the table methods skip null entries.
    if (m_stateSet.insert(state).second) {
        m_stateList.push_back(state);
    }
}

int SampledResidencyAccumulator::processMessage(const Metric* metric) {
    // With no summary requested nothing is gathered, not even sample counts.
    if (m_summaries.empty()) {
        return 0;
    }
    if (countSamples(m_sampleCount.get(), metric) != 0) {
        return 1;
    }
    // The number must go up before the loop. Points start at 1, while a new EntitySums holds 0, so
    // an entity's first duration is counted.
    ++m_point;
    for (const DataElement* element : metric->getData().elements) {
        const std::uint64_t entityId = element->getEntity()->getId();
        const DataDescriptor* state = element->getDescriptor();
        // A sample without a state is stored under id 0 and does not enter the state list.
        const std::uint64_t key = summary::pairKey(entityId, state ? state->getId() : 0);
        const Data* value = element->getValue();
        unsigned long ticks = 0;
        // A missing value or one that is not unsigned ends the message with 1. Elements handled
        // before it in the same message stay in the sums.
        if (value == nullptr || value->getType() != DataType::UINT) {
            PW_LOG(2, "WARNING: %s: MetricType::SampledResidency metric type is requiredto have values of type pw_u64_t\n",
                   metric->getName().c_str());
            return 1;
        }
        value->toUInt(ticks);
        auto found = m_states.find(key);
        // Entity and state are registered only when their pair is new; later samples of the pair
        // go straight to the sums.
        if (found == m_states.end()) {
            m_entities.emplace(entityId, element->getEntity());
            if (state != nullptr) {
                addState_i(state);
            }
            found = m_states.emplace(key, StateSums()).first;
        }
        found->second.ticks += static_cast<double>(ticks);
        found->second.count += 1;
        auto entity = m_entityTicks.find(entityId);
        if (entity == m_entityTicks.end()) {
            entity = m_entityTicks.emplace(entityId, EntitySums()).first;
        }
        // One point can hold several states of the same entity, but its duration may count only
        // once. With 600 ticks in C0 and 400 in C6 over 1000 ticks, adding it for both would give
        // 2000 and halve the percentages.
        if (entity->second.point != m_point) {
            entity->second.point = m_point;
            entity->second.ticks += static_cast<double>(element->getDuration());
        }
    }
    return 0;
}

int SampledResidencyAccumulator::finalize(const Metric* metric) {
    for (Summary s : m_summaries) {
        if (s == SAMPLE_COUNT) {
            if (m_sampleCount) {
                m_sampleCount->finalize(metric);
            }
            continue;
        }
        // A value past the last enum entry would read beyond the end of the name list below.
        if (s > RESIDENCY_COMBINED) {
            continue;
        }
        const TableInfo info = summary::tableInfo(m_parser, *metric, m_summaryTableNames[s]);
        // RESIDENCY_COMBINED differs from both values compared here, so it sets both flags and
        // gets both kinds of column.
        const bool percentage = s != RESIDENCY_MILLISECOND;
        const bool time = s != RESIDENCY_PERCENTAGE;
        if (info.isTableTransposed()) {
            finalizeResidencyTransposeSummary(metric, percentage, time, info);
        } else {
            finalizeResidencySummary(metric, percentage, time, info);
        }
    }
    return 0;
}

// Divides the pair's ticks by the entity's summed durations: 1600 of 3000 ticks give 53.33. The
// state must not be null, since its id is read without a check.
bool SampledResidencyAccumulator::percentage_i(std::uint64_t entityId, const DataDescriptor* state,
                                               double& out) const {
    const auto sums = m_states.find(summary::pairKey(entityId, state->getId()));
    // A pair that was never sampled counts as zero and fills its cell. A sampled pair whose entity
    // has no duration goes on with a total of 0.0 instead.
    if (sums == m_states.end() || sums->second.count == 0) {
        out = 0.0;
        return true;
    }
    const auto entity = m_entityTicks.find(entityId);
    return summary::percentage(sums->second.ticks, entity == m_entityTicks.end() ? 0.0 : entity->second.ticks, out);
}

// Needs the clock but not the entity's total, so a time can be shown where the percentage cannot.
// At 1 MHz, 1600 ticks are 1600 µs, or 1.6 ms.
bool SampledResidencyAccumulator::milliseconds_i(std::uint64_t entityId, const DataDescriptor* state,
                                                 double& out) const {
    const auto sums = m_states.find(summary::pairKey(entityId, state->getId()));
    if (sums == m_states.end() || sums->second.count == 0) {
        out = 0.0;
        return true;
    }
    return summary::ticksToMs(sums->second.ticks, m_clockMHz, out);
}

void SampledResidencyAccumulator::startTable_i(const Metric* metric, bool percentage, bool time, const TableInfo& info,
                                               std::string& title, const TextNotes*& notes) {
    title = summary::title(info, *metric,
                           std::string(" Summary: Residency") +
                               (percentage && time ? " (Percentage and Time)" : percentage ? " (Percentage)" : " (Time)"));
    notes = summary::notes(m_notes, info);
    // Declared pairs without samples are added here, before the tables are laid out, so that they
    // appear with zeros. Entities and states already known are ignored, so repeating this for each
    // table changes nothing.
    for (const Metric::EntityDescCombo& combo : metric->getEntityDescriptorCombinations()) {
        if (combo.entity != nullptr) {
            m_entities.emplace(combo.entity->getId(), combo.entity);
        }
        if (combo.descriptor != nullptr) {
            addState_i(combo.descriptor);
        }
    }
}

// Writes one row per state, with the residency columns repeated for each entity.
void SampledResidencyAccumulator::finalizeResidencySummary(const Metric* metric, bool percentage, bool time,
                                                           const TableInfo& info) {
    std::string title;
    const TextNotes* notes = nullptr;
    startTable_i(metric, percentage, time, info, title, notes);
    auto table = summary::table(title, *metric, notes);
    TableObject& object = *table->getTableObject();
    object.addField(summary::fieldOrEmpty(metric->getDescriptorGroupInfo()), DataType::HANDLE, nullptr, true);
    if (percentage) {
        table->addField("Residency (%)", DataType::REAL, RealFormatter(0, 2), false);
    }
    if (time) {
        table->addField("Residency (msec)", DataType::REAL, RealFormatter(0, m_timePrecision), false);
    }
    // Column 0 holds the state. The time column moves from 1 to 2 when the percentage column
    // stands before it.
    const unsigned int timeColumn = percentage ? 2 : 1;
    for (const auto& entity : m_entities) {
        object.addEntity(entity.second);
    }
    // Fields and entities have to be in place before the table is created. It is pushed once
    // before any row is filled, then once more for each row.
    object.createTable();
    m_stream->pushMessage(*table);
    for (const DataDescriptor* state : m_stateList) {
        if (state == nullptr) {
            PW_LOG(2, "WARNING: MetricType::SampledResidency: Descriptor is not valid\n");
            continue;
        }
        table->setFieldValue(0, *state);
        for (const auto& entity : m_entities) {
            double value = 0.0;
            // When no value can be computed the cell is left unset, which is not the same as
            // showing zero.
            if (percentage && percentage_i(entity.first, state, value)) {
                summary::setEntityCell(*table, entity.second, 1, value);
            }
            if (time && milliseconds_i(entity.first, state, value)) {
                summary::setEntityCell(*table, entity.second, timeColumn, value);
            }
        }
        m_stream->pushMessage(*table);
    }
}

void SampledResidencyAccumulator::finalizeResidencyTransposeSummary(const Metric* metric, bool percentage, bool time,
                                                                    const TableInfo& info) {
    std::string title;
    const TextNotes* notes = nullptr;
    startTable_i(metric, percentage, time, info, title, notes);
    auto table = summary::table(title, *metric, notes);
    TableObject& object = *table->getTableObject();
    object.addField(summary::fieldOrEmpty(metric->getEntityGroupInfo()), DataType::HANDLE, nullptr, false);
    // Null states are filtered out beforehand, so that the index i means the same state when
    // columns are added and when cells are filled.
    std::vector<const DataDescriptor*> states;
    for (const DataDescriptor* state : m_stateList) {
        if (state != nullptr) {
            states.push_back(state);
        }
    }
    if (percentage) {
        for (const DataDescriptor* state : states) {
            table->addField(state->getName() + " (%)", DataType::REAL, RealFormatter(0, 2), false);
        }
    }
    if (time) {
        for (const DataDescriptor* state : states) {
            table->addField(state->getName() + " (msec)", DataType::REAL, RealFormatter(0, m_timePrecision), false);
        }
    }
    object.createTable();
    m_stream->pushMessage(*table);
    // All percentage columns come before all time columns. With two states, the combined table has
    // percentages in columns 1 and 2 and times from column 3; a table with times alone starts at
    // 1.
    const auto timeBase = static_cast<unsigned int>(1 + (percentage ? states.size() : 0));
    for (const auto& entity : m_entities) {
        table->setFieldValue(0, *entity.second);
        for (std::size_t i = 0; i < states.size(); ++i) {
            double value = 0.0;
            if (percentage && percentage_i(entity.first, states[i], value)) {
                table->setFieldValue(static_cast<unsigned int>(1 + i), value);
            }
            if (time && milliseconds_i(entity.first, states[i], value)) {
                table->setFieldValue(static_cast<unsigned int>(timeBase + i), value);
            }
        }
        m_stream->pushMessage(*table);
    }
}

}  // namespace pwr
