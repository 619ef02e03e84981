/*
 * Sums, for each (entity, descriptor) pair, the ticks and entries of the states a traced
 * transition metric reports, and turns the sums into residency and entry-count tables. initialize
 * reads the clock and time precision that the millisecond columns need, processMessage charges
 * each element's duration to the state it carries, and finalize picks a plain or transposed table
 * per requested summary. Both builders start with startSummary_i and read sums through series_i
 * and its two helpers. m_pairStates points into the series maps for repeated handles, so their
 * entries must stay in place between messages.
 */
#include "messages/traced_transition_accumulator.h"

#include "data/data_descriptor.h"
#include "data/formatter.h"
#include "entity/entity_handle.h"
#include "messages/metric.h"
#include "messages/summary_tables.h"
#include "messages/table_message.h"
#include "writer/writer_stream.h"

namespace pwr {

// Indexed by the Summary enum value in finalize, so both have to keep the same order.
const std::vector<std::string> TracedTransitionAccumulator::m_summaryTableNames = {
    "RESIDENCY-PERCENTAGE", "RESIDENCY-MILLISECOND", "TRANSITION-COUNTS", "RESIDENCY-COMBINED"};

int TracedTransitionAccumulator::initialize(const Metric*, const SystemMetadata& metadata) {
    m_clockMHz = summary::clockMHz(metadata);
    m_timePrecision = summary::timePrecision(metadata);
    return 0;
}

int TracedTransitionAccumulator::processMessage(const Metric* metric) {
    if (m_summaries.empty()) {
        return 0;
    }
    const std::uint32_t metricId = metric->getMetricContainerId();
    for (const DataElement* element : metric->getData().elements) {
        const Data* value = element->getValue();
        // An element without a value has no state to charge; its duration is left out of the
        // totals as well.
        if (value == nullptr) {
            continue;
        }
        const DataDescriptor* descriptor = element->getDescriptor();
        m_latestType = value->getType();
        // A handle value orders by its id alone, so the id names the value's state entry.
        unsigned long handleId = 0;
        const bool byHandle = value->handleId(handleId);
        PairStates* known = byHandle ? m_pairStates.find(metricId, element->pairIndex_i()) : nullptr;
        if (known != nullptr) {
            // A hit means this handle was already charged in this pair, so its entity, descriptor,
            // series and observed value are registered and only the sums change.
            if (StateSums** sums = known->states.find(handleId)) {
                (*sums)->ticks += element->getDuration();
                (*sums)->entries += 1;
                // Both paths raise the series totals together with the state's sums. totalTicks is
                // the divisor for percentages, so leaving it out here would push the shares of a
                // state above their true size.
                known->series->count += 1;
                known->series->totalTicks += element->getDuration();
                continue;
            }
        }
        const std::uint64_t entityId = element->getEntity()->getId();
        const std::uint64_t descriptorId = descriptor ? descriptor->getId() : 0;
        auto series = m_series.find(summary::pairKey(entityId, descriptorId));
        if (series == m_series.end()) {
            m_entities.emplace(entityId, element->getEntity());
            if (descriptor != nullptr) {
                m_descriptors.emplace(descriptorId, descriptor);
            }
            series = m_series.emplace(summary::pairKey(entityId, descriptorId), Series()).first;
        }
        // std::map keeps entries in place as it grows, which lets the address of this state's sums
        // be kept below for later messages.
        auto state = series->second.states.find(*value);
        if (state == series->second.states.end()) {
            state = series->second.states.emplace(*value, StateSums()).first;
        }
        state->second.ticks += element->getDuration();
        state->second.entries += 1;
        series->second.count += 1;
        series->second.totalTicks += element->getDuration();
        // Gathered per descriptor rather than per entity, so all entities in a table share one
        // list of states.
        m_observed[descriptorId].add(*value);
        if (byHandle) {
            if (known == nullptr) {
                known = &m_pairStates.store(metricId, element->pairIndex_i(), PairStates{&series->second, {}});
            }
            known->states.store(handleId, &state->second);
        }
    }
    return 0;
}

int TracedTransitionAccumulator::finalize(const Metric* metric) {
    for (Summary s : m_summaries) {
        // The name table has four entries, so a larger value would index past its end.
        if (s > RESIDENCY_COMBINED) {
            continue;
        }
        const TableInfo info = summary::tableInfo(m_parser, *metric, m_summaryTableNames[s]);
        const bool percentage = s == RESIDENCY_PERCENTAGE || s == RESIDENCY_COMBINED;
        const bool time = s == RESIDENCY_MILLISECOND || s == RESIDENCY_COMBINED;
        // Entry counts have just the plain layout, whatever the table settings say about
        // transposing.
        if (s == TRANSITION_COUNTS) {
            finalizeResidencyOrTransitionSummary(metric, false, false, false, info);
        } else if (info.isTableTransposed()) {
            finalizeResidencyOrTransitionTransposeSummary(metric, true, percentage, time, info);
        } else {
            finalizeResidencyOrTransitionSummary(metric, true, percentage, time, info);
        }
    }
    return 0;
}

std::vector<TracedTransitionAccumulator::TableTarget> TracedTransitionAccumulator::startSummary_i(
    const Metric* metric, const TableInfo& info, const TextNotes*& notes) {
    // Adds declared entities and descriptors to those met in transitions, so an entity that had
    // none still appears. Entries already present are kept, so repeating this for each summary
    // changes nothing.
    for (const Metric::EntityDescCombo& combo : metric->getEntityDescriptorCombinations()) {
        if (combo.entity != nullptr) {
            m_entities.emplace(combo.entity->getId(), combo.entity);
        }
        if (combo.descriptor != nullptr) {
            m_descriptors.emplace(combo.descriptor->getId(), combo.descriptor);
        }
    }
    notes = summary::notes(m_notes, info);
    std::vector<TableTarget> targets;
    // One table per descriptor; transitions without a descriptor have a table only
    // when no descriptor is known at all.
    if (m_descriptors.empty()) {
        targets.push_back({0, nullptr});
    }
    for (const auto& descriptor : m_descriptors) {
        targets.push_back({descriptor.first, descriptor.second});
    }
    return targets;
}

std::string TracedTransitionAccumulator::title_i(const Metric* metric, const TableInfo& info, bool residency,
                                                 bool percentage, bool time, const DataDescriptor* descriptor) const {
    std::string suffix = residency ? std::string(" Summary: Residency") + (percentage && time ? " (Percentage and Time)"
                                                                            : percentage  ? " (Percentage)"
                                                                                          : " (Time)")
                                   : std::string(" Summary: Entry Counts");
    if (descriptor != nullptr) {
        suffix += " for " + descriptor->getName();
    }
    return summary::title(info, *metric, suffix);
}

const TracedTransitionAccumulator::Series* TracedTransitionAccumulator::series_i(std::uint64_t entityId,
                                                                                 std::uint64_t descriptorId) const {
    // find is used so that a lookup does not create an empty series. Null means the pair had no
    // transition.
    const auto found = m_series.find(summary::pairKey(entityId, descriptorId));
    return found == m_series.end() ? nullptr : &found->second;
}

bool TracedTransitionAccumulator::percentage_i(const Series* series, const Data& state, double& out) const {
    // A pair without transitions reads as 0 for each state and counts as a success, so the plain
    // table shows 0 instead of leaving the cell unset.
    if (series == nullptr || series->count == 0) {
        out = 0.0;
        return true;
    }
    // The state may come from another entity of the same descriptor, so a missing entry means 0
    // ticks, not an error. With 30 ticks in the state and 120 in the series, 30 and 120 go to the
    // division; a false result leaves the cell unset.
    const auto sums = series->states.find(state);
    const double ticks = sums == series->states.end() ? 0.0 : static_cast<double>(sums->second.ticks);
    return summary::percentage(ticks, static_cast<double>(series->totalTicks), out);
}

bool TracedTransitionAccumulator::milliseconds_i(const Series* series, const Data& state, double& out) const {
    if (series == nullptr || series->count == 0) {
        out = 0.0;
        return true;
    }
    const auto sums = series->states.find(state);
    const double ticks = sums == series->states.end() ? 0.0 : static_cast<double>(sums->second.ticks);
    return summary::ticksToMs(ticks, m_clockMHz, out);
}

void TracedTransitionAccumulator::finalizeResidencyOrTransitionSummary(const Metric* metric, bool residency,
                                                                       bool percentage, bool time,
                                                                       const TableInfo& info) {
    const TextNotes* notes = nullptr;
    for (const TableTarget& target : startSummary_i(metric, info, notes)) {
        auto table = summary::table(title_i(metric, info, residency, percentage, time, target.descriptor), *metric, notes);
        const auto observed = m_observed.find(target.descriptorId);
        const std::vector<Data> states =
            valueList(metric->getFiniteSetValues(), observed == m_observed.end() ? nullptr : &observed->second);
        TableObject& object = *table->getTableObject();
        object.addField(summary::fieldOrEmpty(metric->getValueGroupInfo()), m_latestType, nullptr, true);
        // Column of the milliseconds within an entity's cells: 1 when time stands alone, 2 when
        // the percentage has taken 1.
        unsigned int timeColumn = 1;
        if (residency) {
            if (percentage) {
                table->addField("Residency (%)", DataType::REAL, RealFormatter(0, 2), false);
                timeColumn = 2;
            }
            if (time) {
                table->addField("Residency (msec)", DataType::REAL, RealFormatter(0, m_timePrecision), false);
            }
        } else {
            table->addField("Entry Count", DataType::UINT, false);
        }
        for (const auto& entity : m_entities) {
            object.addEntity(entity.second);
        }
        object.createTable();
        m_stream->pushMessage(*table);
        std::map<std::uint64_t, std::uint64_t> totals;
        for (const Data& state : states) {
            table->setFieldValue(0, state);
            for (const auto& entity : m_entities) {
                const Series* series = series_i(entity.first, target.descriptorId);
                if (!residency) {
                    std::uint64_t entries = 0;
                    if (series != nullptr) {
                        const auto sums = series->states.find(state);
                        entries = sums == series->states.end() ? 0 : sums->second.entries;
                    }
                    // Summed over the rows written, per entity: 2 entries in one state and 3 in
                    // another give a Total cell of 5.
                    totals[entity.first] += entries;
                    summary::setEntityCell(*table, entity.second, 1, static_cast<unsigned long>(entries));
                    continue;
                }
                double value = 0.0;
                // The two cells are decided separately: when one conversion reports false, only
                // its own cell is left unset.
                if (percentage && percentage_i(series, state, value)) {
                    summary::setEntityCell(*table, entity.second, 1, value);
                }
                if (time && milliseconds_i(series, state, value)) {
                    summary::setEntityCell(*table, entity.second, timeColumn, value);
                }
            }
            m_stream->pushMessage(*table);
        }
        // Only entry counts get a Total row; its label goes into the state column as an entity
        // handle named Total. Indexing totals gives 0 for an entity when there are no states.
        if (!residency) {
            table->setFieldValue(0, *EntityHandle::create("Total", nullptr));
            for (const auto& entity : m_entities) {
                summary::setEntityCell(*table, entity.second, 1, static_cast<unsigned long>(totals[entity.first]));
            }
            m_stream->pushMessage(*table);
        }
    }
}

// One row per entity and one column per state and unit. The unnamed residency flag is not read;
// the title is made with true.
void TracedTransitionAccumulator::finalizeResidencyOrTransitionTransposeSummary(const Metric* metric, bool,
                                                                                bool percentage, bool time,
                                                                                const TableInfo& info) {
    const TextNotes* notes = nullptr;
    for (const TableTarget& target : startSummary_i(metric, info, notes)) {
        auto table = summary::table(title_i(metric, info, true, percentage, time, target.descriptor), *metric, notes);
        const auto observed = m_observed.find(target.descriptorId);
        const std::vector<Data> states =
            valueList(metric->getFiniteSetValues(), observed == m_observed.end() ? nullptr : &observed->second);
        TableObject& object = *table->getTableObject();
        object.addField(summary::fieldOrEmpty(metric->getEntityGroupInfo()), DataType::HANDLE, nullptr, false);
        const RealFormatter percentFormat(0, 2);
        const RealFormatter timeFormat(0, m_timePrecision);
        // All percentage columns come first, then all millisecond columns. The column numbers used
        // for the rows below depend on this order.
        for (int pass = 0; pass < 2; ++pass) {
            if ((pass == 0 && !percentage) || (pass == 1 && !time)) {
                continue;
            }
            for (const Data& state : states) {
                std::string text;
                state.toFormattedString(text);
                object.addField(summary::namedField(text + (pass == 0 ? " (%)" : " (msec)")), DataType::REAL,
                                (pass == 0 ? percentFormat : timeFormat).clone().release(), false);
            }
        }
        object.createTable();
        m_stream->pushMessage(*table);
        // First millisecond column, counted after the entity column. With three states and both
        // units the percentages fill 1 to 3 and timeBase is 4; with time alone it is 1.
        const auto timeBase = static_cast<unsigned int>(1 + (percentage ? states.size() : 0));
        for (const auto& entity : m_entities) {
            table->setFieldValue(0, *entity.second);
            const Series* series = series_i(entity.first, target.descriptorId);
            // Unlike the plain layout, an entity without transitions for this descriptor gets no
            // zeros: only its name is set before its row is pushed.
            if (series != nullptr && series->count != 0) {
                for (std::size_t i = 0; i < states.size(); ++i) {
                    double value = 0.0;
                    if (percentage && percentage_i(series, states[i], value)) {
                        table->setFieldValue(static_cast<unsigned int>(1 + i), value);
                    }
                    if (time && milliseconds_i(series, states[i], value)) {
                        table->setFieldValue(static_cast<unsigned int>(timeBase + i), value);
                    }
                }
            }
            m_stream->pushMessage(*table);
        }
    }
}

}  // namespace pwr
