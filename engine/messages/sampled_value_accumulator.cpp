/*
 * Gathers statistics of sampled values per entity and descriptor and writes them as tables of
 * extremes and averages, of counts per distinct value, and of each value's share of samples or
 * time. processMessage finds the entries of a pair through a cache and updates three stores:
 * m_pairs for totals, m_values for the counts and weights of each value, and m_observed for the
 * values seen under a descriptor. finalize reads m_pairs for the min/max tables. The other tables
 * go through perDescriptorTables_i, where a Cell tells which number to show.
 */
#include "messages/sampled_value_accumulator.h"

#include <algorithm>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/formatter.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "messages/summary_tables.h"
#include "messages/table_message.h"
#include "writer/writer_stream.h"

namespace pwr {

// finalize picks the name by the Summary value, so entries must stay in the order of the enum.
const std::vector<std::string> SampledValueAccumulator::m_summaryTableNames = {
    "SAMPLE-COUNT", "MIN-MAX-AVG", "NUMBER-OF-OCCURENCES", "RELATIVE-FREQUENCY-PERCENTAGE", "MIN-MAX",
    "APPROXIMATED-RESIDENCY"};

namespace {

// Values of these types get a minimum, maximum and sum; those of other types are only counted and
// weighted.
bool isNumericType(DataType type) { return type == DataType::INT || type == DataType::UINT || type == DataType::REAL; }

}  // namespace

SampledValueAccumulator::SampledValueAccumulator(const std::vector<Summary>& summaries) : m_summaries(summaries) {
    // Without a request for SAMPLE_COUNT the pointer stays null, and the methods below check for
    // that.
    if (std::find(summaries.begin(), summaries.end(), SAMPLE_COUNT) != summaries.end()) {
        m_sampleCount = std::make_unique<SampleCountSummarizer>(true, true, true);
    }
}

int SampledValueAccumulator::initialize(const Metric* metric, const SystemMetadata& metadata) {
    m_clockMHz = summary::clockMHz(metadata);
    // Cleared first so that a second initialize with a metric without units does not keep the old
    // suffix. Units of MHz give " (MHz)", ready to be appended to a heading.
    m_unitsSuffix.clear();
    const Quantity* quantity = metric->getQuantity();
    if (quantity != nullptr && !quantity->toUnitsString().empty()) {
        m_unitsSuffix = " (" + quantity->toUnitsString() + ")";
    }
    if (m_sampleCount) {
        m_sampleCount->initialize(metric, metadata);
    }
    return 0;
}

// Whole numbers above 2^53 may be rounded by the conversion. A value that is not numeric gives
// 0.0, so callers check the type first where that matters.
double SampledValueAccumulator::asDouble_i(const Data& value) {
    switch (value.getType()) {
    case DataType::REAL: {
        double out = 0.0;
        value.toReal(out);
        return out;
    }
    case DataType::UINT: {
        unsigned long out = 0;
        value.toUInt(out);
        return static_cast<double>(out);
    }
    case DataType::INT: {
        long out = 0;
        value.toInt(out);
        return static_cast<double>(out);
    }
    default:
        return 0.0;
    }
}

int SampledValueAccumulator::processMessage(const Metric* metric) {
    if (m_summaries.empty()) {
        return 0;
    }
    // The helper takes care of the sample counter and hands each value to the lambda; its result
    // is returned unchanged.
    return forEachSampledValue(m_sampleCount.get(), metric, [this](const DataElement& element, const Data& value,
                                                                  const EntityHandle* entity,
                                                                  const DataDescriptor* descriptor) {
        // The type of the last value seen decides later whether min/max tables are made and which
        // type their columns have.
        m_latestType = value.getType();
        PairState pair;
        // A hit saves the lookups in three containers. The cached entry holds plain pointers, so
        // the entries behind them must not move or be erased while samples still arrive.
        if (const PairState* cached = m_pairCache.find(entity, descriptor, 0)) {
            pair = *cached;
        } else {
            pair = pairState_i(entity, descriptor, value.getType());
            m_pairCache.store(entity, descriptor, 0, pair);
        }
        PairStats& stats = *pair.stats;
        stats.count += 1;
        // A clock frequency of zero gives no time: such samples weigh nothing.
        const double weight =
            m_clockMHz > 0.0 ? static_cast<double>(element.getDuration()) / m_clockMHz : 0.0;
        // The sample is not dropped: it still raises the counts and can set the minimum or
        // maximum, but adds no time. Otherwise ticks divided by MHz give µs, so 3000 ticks at 1.5
        // MHz weigh 2000.
        if (weight == 0.0) {
            PW_LOG(2, "WARNING: SampledValueAccumulator has zero weight!\n");
        }
        // Both checks are needed, because the flag comes from the pair's first value and a later
        // value may have another type.
        if (stats.numeric && isNumericType(value.getType())) {
            if (stats.minimum > value) {
                stats.minimum.setValue(value);
            }
            if (stats.maximum < value) {
                stats.maximum.setValue(value);
            }
            // The plain sum keeps the sample's own type and is converted only when the average is
            // written.
            stats.sum.addValue(value);
            stats.weightedSum += weight * asDouble_i(value);
        }
        auto& perValue = *pair.values;
        auto slot = perValue.find(value);
        if (slot == perValue.end()) {
            slot = perValue.emplace(value, ValueStats()).first;
        }
        slot->second.count += 1;
        // Values are gathered per descriptor across all its entities, so that a table can list a
        // value even for an entity that never had it.
        pair.observed->add(value);
        // Adding 0.5 before the cut rounds to the nearest whole number: 1999.6 becomes 2000 and
        // 0.4 becomes 0. The same rounded number goes into the value's residency and into the
        // pair's total, so the residencies of a pair add up to its total.
        const auto rounded = static_cast<std::uint64_t>(weight + 0.5);
        slot->second.residency += rounded;
        stats.totalWeight += rounded;
    });
}

// Finds or creates the entries for a pair and returns pointers to them. A missing descriptor is
// stored under id 0, while the entity must not be null.
SampledValueAccumulator::PairState SampledValueAccumulator::pairState_i(const EntityHandle* entity,
                                                                        const DataDescriptor* descriptor,
                                                                        DataType type) {
    const std::uint64_t entityId = entity->getId();
    const std::uint64_t descriptorId = descriptor ? descriptor->getId() : 0;
    auto found = m_pairs.find(summary::pairKey(entityId, descriptorId));
    if (found == m_pairs.end()) {
        found = m_pairs.emplace(summary::pairKey(entityId, descriptorId), PairStats()).first;
        PairStats& stats = found->second;
        stats.pair = EntityDescCombo{entity, descriptor};
        m_entities.emplace(entityId, entity);
        if (descriptor != nullptr) {
            m_descriptors.emplace(descriptorId, descriptor);
        }
        // The first value's type settles for good whether the pair is numeric. Minimum and maximum
        // need start values that the first sample replaces, and the sum has to start at zero in
        // the same type.
        if (isNumericType(type)) {
            stats.numeric = true;
            stats.minimum = Data(type);
            stats.minimum.initMin();
            stats.maximum = Data(type);
            stats.maximum.initMax();
            stats.sum = Data(type);
            stats.sum.initZero();
        }
    }
    // The brackets create the entries in m_values and m_observed when they are absent. Later
    // lookups with at() count on both being there for each pair.
    return PairState{&found->second, &m_values[descriptorId][entityId], &m_observed[descriptorId]};
}

int SampledValueAccumulator::finalize(const Metric* metric) {
    for (Summary s : m_summaries) {
        if (s == SAMPLE_COUNT) {
            if (m_sampleCount) {
                m_sampleCount->finalize(metric);
            }
            continue;
        }
        // Larger values have no entry in the name list and would index past its end.
        if (s > APPROXIMATED_RESIDENCY) {
            continue;
        }
        const TableInfo info = summary::tableInfo(m_parser, *metric, m_summaryTableNames[s]);
        switch (s) {
        case MIN_MAX_AVG:
        case MIN_MAX:
            // Text or other non-numeric samples have no order or average to show, so a warning
            // takes the place of the table.
            if (isNumericType(m_latestType)) {
                finalizeMinMaxSummary(metric, s == MIN_MAX_AVG, info);
            } else {
                PW_LOG(2, "WARNING: Unable to provide min/max/avg summary for non-numeric data.\n");
            }
            break;
        case NUMBER_OF_OCCURENCES:
        case RELATIVE_FREQUENCY_PERCENTAGE:
            if (info.isTableTransposed()) {
                finalizeOccurrencesTransposeSummary(metric, s == NUMBER_OF_OCCURENCES, info);
            } else {
                finalizeOccurrencesSummary(metric, s == NUMBER_OF_OCCURENCES, info);
            }
            break;
        // SAMPLE_COUNT and out-of-range values were skipped above, so APPROXIMATED_RESIDENCY is
        // the one value left for this branch.
        default:
            if (info.isTableTransposed()) {
                finalizeApproximatedResidencyTransposeSummary(metric, info);
            } else {
                finalizeApproximatedResidencySummary(metric, info);
            }
            break;
        }
    }
    return 0;
}

// Writes one row per pair of entity and descriptor. This table has no transposed form, so finalize
// does not look at that setting for it.
void SampledValueAccumulator::finalizeMinMaxSummary(const Metric* metric, bool average, const TableInfo& info) {
    const TextNotes* notes = summary::notes(m_notes, info);
    auto table = summary::table(
        summary::title(info, *metric, average ? " Summary - Sampled: Min/Max/Avg" : " Summary - Sampled: Min/Max"),
        *metric, notes);
    TableObject& object = *table->getTableObject();
    object.addField(summary::fieldOrEmpty(metric->getEntityGroupInfo()), DataType::HANDLE, nullptr, false);
    // The column is left out when no sample had a descriptor or when the metric suppresses it.
    // Rows stay one per pair even then.
    const bool descriptorColumn = !m_descriptors.empty() && !metric->getSuppressDescriptorInfoInSummary();
    if (descriptorColumn) {
        object.addField(summary::fieldOrEmpty(metric->getDescriptorGroupInfo()), DataType::HANDLE, nullptr, false);
    }
    // With a descriptor column the order is entity 0, descriptor 1, Min 2, Max 3, Avg 4 and
    // weighted average 5. Without it everything from Min on moves one to the left.
    const unsigned int first = descriptorColumn ? 2 : 1;
    table->addField("Min" + m_unitsSuffix, m_latestType, false);
    table->addField("Max" + m_unitsSuffix, m_latestType, false);
    if (average) {
        table->addField("Avg" + m_unitsSuffix, DataType::REAL, RealFormatter(0, 2), false);
        table->addField("Time-weighted Avg" + m_unitsSuffix, DataType::REAL, RealFormatter(0, 2), false);
    }
    object.createTable();
    m_stream->pushMessage(*table);
    for (const auto& keyed : m_pairs) {
        const PairStats& stats = keyed.second;
        // Also keeps the division by the count below from meeting zero.
        if (stats.count == 0) {
            continue;
        }
        if (stats.pair.entity != nullptr) {
            table->setFieldValue(0, *stats.pair.entity);
        }
        if (descriptorColumn && stats.pair.descriptor != nullptr) {
            table->setFieldValue(1, *stats.pair.descriptor);
        }
        // A pair that is not numeric still gets its row, with just the names filled in.
        if (stats.numeric) {
            table->setFieldValue(first, stats.minimum);
            table->setFieldValue(first + 1, stats.maximum);
            if (average) {
                // A value of 10 held for 1000 µs and one of 20 held for 3000 µs average to 15
                // here. The weighted average in the next column is (10 * 1000 + 20 * 3000) / 4000
                // = 17.5.
                table->setFieldValue(first + 2, asDouble_i(stats.sum) / static_cast<double>(stats.count));
                // If no sample carried any time, the weighted cell is left unset instead of
                // dividing by zero.
                if (stats.totalWeight != 0) {
                    table->setFieldValue(first + 3, stats.weightedSum / static_cast<double>(stats.totalWeight));
                }
            }
        }
        m_stream->pushMessage(*table);
    }
}

// Picks the heading of the value column: the metric's own value group first, then the descriptor's
// name with units, then the title of the quantity. If there is none of these the heading is empty.
const Field* SampledValueAccumulator::valueColumn_i(const Metric* metric, std::uint64_t descriptorId) const {
    if (metric->getValueGroupInfo() != nullptr) {
        return metric->getValueGroupInfo();
    }
    const auto descriptor = m_descriptors.find(descriptorId);
    if (descriptor == m_descriptors.end()) {
        std::string name;
        if (metric->getQuantity() != nullptr) {
            metric->getQuantity()->toTitleString(name);
        }
        return summary::namedField(name);
    }
    return summary::namedField(descriptor->second->getName() + m_unitsSuffix);
}

// Fills count for Cell::Count and real for the other kinds, leaving the other output untouched.
// The pair must exist, because at() throws otherwise; callers ensure this by taking the entity ids
// from m_values.
bool SampledValueAccumulator::cellValue_i(Cell cell, std::uint64_t descriptorId, std::uint64_t entityId,
                                          const Data& value, unsigned long& count, double& real) const {
    const auto& perValue = m_values.at(descriptorId).at(entityId);
    const auto slot = perValue.find(value);
    if (cell == Cell::Count) {
        count = slot == perValue.end() ? 0 : slot->second.count;
        return true;
    }
    // A value this entity never had is a real zero, so the cell is filled and not left empty.
    if (slot == perValue.end()) {
        real = 0.0;
        return true;
    }
    const PairStats& stats = m_pairs.at(summary::pairKey(entityId, descriptorId));
    // Percentage compares numbers of samples and Residency compares time. A value seen in 3 of 4
    // samples but for 1000 of 4000 µs gives 75 as a percentage and 25 as residency.
    return cell == Cell::Percentage
               ? summary::percentage(static_cast<double>(slot->second.count), static_cast<double>(stats.count), real)
               : summary::percentage(static_cast<double>(slot->second.residency),
                                     static_cast<double>(stats.totalWeight), real);
}

// Returns 1 and leaves the cell unset when the value cannot be computed; the table loops go on
// with the next cell regardless.
int SampledValueAccumulator::setCell_i(TableMessage& table, unsigned int column, Cell cell,
                                       std::uint64_t descriptorId, std::uint64_t entityId, const Data& value) const {
    unsigned long count = 0;
    double real = 0.0;
    if (!cellValue_i(cell, descriptorId, entityId, value, count, real)) {
        return 1;
    }
    // The two branches pass different types, unsigned long and double, to match the UINT and REAL
    // columns.
    return cell == Cell::Count ? table.setFieldValue(column, count) : table.setFieldValue(column, real);
}

// The flag picks both the title and the kind of cell, so the two must be changed together here and
// in the transposed form.
void SampledValueAccumulator::finalizeOccurrencesSummary(const Metric* metric, bool counts, const TableInfo& info) {
    perDescriptorTables_i(metric, info,
                          counts ? " Summary - Sampled: Counts" : " Summary - Sampled: Sample Distribution",
                          counts ? Cell::Count : Cell::Percentage, false);
}

void SampledValueAccumulator::finalizeOccurrencesTransposeSummary(const Metric* metric, bool counts,
                                                                  const TableInfo& info) {
    perDescriptorTables_i(metric, info,
                          counts ? " Summary - Sampled: Counts" : " Summary - Sampled: Sample Distribution",
                          counts ? Cell::Count : Cell::Percentage, true);
}

void SampledValueAccumulator::finalizeApproximatedResidencySummary(const Metric* metric, const TableInfo& info) {
    perDescriptorTables_i(metric, info, " Summary - Sampled: Approximated Residency (Percentage)", Cell::Residency,
                          false);
}

void SampledValueAccumulator::finalizeApproximatedResidencyTransposeSummary(const Metric* metric,
                                                                            const TableInfo& info) {
    perDescriptorTables_i(metric, info, " Summary - Sampled: Approximated Residency (Percentage)", Cell::Residency,
                          true);
}

// Writes one table for each descriptor that has observed values. The normal form has a row per
// value and a column per entity; the transposed form swaps them.
void SampledValueAccumulator::perDescriptorTables_i(const Metric* metric, const TableInfo& info,
                                                    const std::string& suffix, Cell cell, bool transposed) {
    const TextNotes* notes = summary::notes(m_notes, info);
    for (const auto& observed : m_observed) {
        const std::uint64_t descriptorId = observed.first;
        std::string fullSuffix = suffix;
        const auto descriptor = m_descriptors.find(descriptorId);
        // With a single descriptor the name would tell nothing new, so it enters the title only
        // from two on.
        if (m_descriptors.size() >= 2 && descriptor != m_descriptors.end()) {
            fullSuffix += " for " + descriptor->second->getName();
            // A heading taken from the value group carries no suffix from here, so the units go
            // into the title instead.
            if (metric->getValueGroupInfo() != nullptr) {
                fullSuffix += m_unitsSuffix;
            }
        }
        auto table = summary::table(summary::title(info, *metric, fullSuffix), *metric, notes);
        TableObject& object = *table->getTableObject();
        // The list is built from the metric's finite set of values together with the observed
        // ones, so it can hold values that some entity never had. cellValue_i gives zero for
        // those.
        const std::vector<Data> values = valueList(metric->getFiniteSetValues(), &observed.second);
        // pairState_i creates this entry together with the one in m_observed, so the brackets find
        // an existing one here.
        const EntityValues& entities = m_values[descriptorId];
        const RealFormatter percent(0, 2);
        if (!transposed) {
            object.addField(valueColumn_i(metric, descriptorId), m_latestType, nullptr, true);
            // Columns follow the order of this container. The fill loop below walks the same
            // container, which is what keeps each number under its own entity.
            for (const auto& entity : entities) {
                const std::string name = m_entities.at(entity.first)->getQualifiedName();
                if (cell == Cell::Count) {
                    table->addField(name, DataType::UINT, false);
                } else {
                    table->addField(name + " (%)", DataType::REAL, percent, false);
                }
            }
            object.createTable();
            m_stream->pushMessage(*table);
            for (const Data& value : values) {
                table->setFieldValue(0, value);
                // Column 0 holds the value itself, so the entities start at 1.
                unsigned int column = 1;
                for (const auto& entity : entities) {
                    setCell_i(*table, column, cell, descriptorId, entity.first, value);
                    ++column;
                }
                m_stream->pushMessage(*table);
            }
            continue;
        }
        // Transposed: one row per entity. The residency table names the entity as text
        // and may leave it out; the occurrence tables always show the entity handle.
        const bool residency = cell == Cell::Residency;
        // The suppress setting acts on the residency table alone.
        const bool entityColumn = !residency || !metric->getSuppressEntityInfoInSummary();
        if (entityColumn) {
            object.addField(summary::fieldOrEmpty(metric->getEntityGroupInfo()),
                            residency ? DataType::STRING : DataType::HANDLE, nullptr, false);
        }
        for (const Data& value : values) {
            std::string text;
            // In this form the values become column headings and have to be turned into text.
            value.toFormattedString(text);
            if (cell == Cell::Count) {
                object.addField(summary::namedField(text), DataType::UINT, nullptr, false);
            } else {
                // Each column gets its own copy of the formatter, and release() gives up ownership
                // of it, because percent is a local object. The residency columns pass no
                // formatter.
                object.addField(summary::namedField(text + " (%)"), DataType::REAL,
                                residency ? nullptr : percent.clone().release(), false);
            }
        }
        object.createTable();
        m_stream->pushMessage(*table);
        for (const auto& entity : entities) {
            const EntityHandle* handle = m_entities.at(entity.first);
            // Values start at column 0 when the entity column is left out and at 1 otherwise.
            unsigned int column = 0;
            if (entityColumn) {
                if (residency) {
                    table->setFieldValue(0, handle->getQualifiedName());
                } else {
                    table->setFieldValue(0, *handle);
                }
                column = 1;
            }
            // Uses the same list as the headings above, so the order of cells and columns agrees.
            for (const Data& value : values) {
                setCell_i(*table, column, cell, descriptorId, entity.first, value);
                ++column;
            }
            m_stream->pushMessage(*table);
        }
    }
}

}  // namespace pwr
