/*
 * Sums the values and durations of sampled-delta metrics per pair of entity and descriptor and
 * turns the sums into summary tables. initialize decides from the metric's quantity whether rates
 * are possible and adjusts the list of summaries to match. processMessage feeds the optional
 * sample count first and then adds each value to its PairSums, through a pointer cache in front of
 * m_pairs. finalize walks the list and picks a table for each entry; the average-rate table has a
 * normal and a transposed form. initialize must come first, since the clock, the rate factor and
 * the column units are set there.
 */
#include "messages/sampled_delta_accumulator.h"

#include <algorithm>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/formatter.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "messages/summary_tables.h"
#include "messages/table_message.h"
#include "writer/writer_stream.h"

namespace pwr {

// Indexed by the values of the Summary enum, so the order of the names has to follow the enum.
const std::vector<std::string> SampledDeltaAccumulator::m_summaryTableNames = {"SAMPLE-COUNT", "AVERAGE-RATE-TOTAL",
                                                                               "TOTAL-DELTA"};

SampledDeltaAccumulator::SampledDeltaAccumulator(const std::vector<Summary>& summaries)
    : m_requested(summaries), m_summaries(summaries) {
    // The flags give a title without "Sampled", interval columns, and one row per entity instead
    // of one per descriptor. When the summary is not requested the pointer stays null, which
    // countSamples accepts.
    if (std::find(summaries.begin(), summaries.end(), SAMPLE_COUNT) != summaries.end()) {
        m_sampleCount = std::make_unique<SampleCountSummarizer>(false, true, true);
    }
}

int SampledDeltaAccumulator::initialize(const Metric* metric, const SystemMetadata& metadata) {
    m_clockMHz = summary::clockMHz(metadata);
    m_unitsSuffix.clear();
    m_rateUnitsSuffix.clear();
    m_rateFactor = 1.0;
    m_ratesOn = false;
    // The steps below edit this list in place, so each call starts again from the untouched
    // request.
    m_summaries = m_requested;
    const bool wantsRate = std::find(m_summaries.begin(), m_summaries.end(), AVERAGE_RATE_TOTAL) != m_summaries.end();
    const Quantity* quantity = metric->getQuantity();
    // Without a quantity there are no units and no conversion, so m_ratesOn stays false. That
    // deserves a warning only if a rate table was asked for.
    if (quantity == nullptr) {
        if (wantsRate) {
            PW_LOG(2, "WARNING: Quantity and rate conversion are not specified. Disabling rate calculations.\n");
        }
    } else {
        if (!quantity->toUnitsString().empty()) {
            m_unitsSuffix = " (" + quantity->toUnitsString() + ")";
        }
        const Quantity* rate = nullptr;
        // A result of 0 means that a conversion exists and that m_rateFactor now holds its factor.
        // The rate quantity may still be null, which the suffix allows for.
        if (quantity->getRateConversion(rate, m_rateFactor) == 0) {
            m_ratesOn = true;
            m_rateUnitsSuffix = " (" + (rate ? rate->toUnitsString() : std::string()) + ")";
        }
    }
    // Both iterators point into the same vector. At most one erase runs on any path and neither
    // iterator is used after it.
    const auto rateEntry = std::find(m_summaries.begin(), m_summaries.end(), AVERAGE_RATE_TOTAL);
    const auto totalEntry = std::find(m_summaries.begin(), m_summaries.end(), TOTAL_DELTA);
    // The average-rate table already has a Total column, so the two summaries replace each other.
    // A request for all three summaries becomes sample count and total when there is no rate, and
    // sample count and average rate when there is one. A request without the total gets its rate
    // entry turned into a total in place, which keeps the order of the tables.
    if (!m_ratesOn && rateEntry != m_summaries.end()) {
        if (totalEntry == m_summaries.end()) {
            *rateEntry = TOTAL_DELTA;
        } else {
            m_summaries.erase(rateEntry);
        }
    } else if (totalEntry != m_summaries.end()) {
        m_summaries.erase(totalEntry);
    }
    if (m_sampleCount) {
        m_sampleCount->initialize(metric, metadata);
    }
    return 0;
}

int SampledDeltaAccumulator::processMessage(const Metric* metric) {
    if (m_summaries.empty()) {
        return 0;
    }
    // Sample counting runs first for the whole data point, and a failure there returns 1 before
    // any sum changes. Elements without a value take part in that count but never reach this
    // lambda.
    return forEachSampledValue(m_sampleCount.get(), metric, [this](const DataElement& element, const Data& value,
                                                                  const EntityHandle* entity,
                                                                  const DataDescriptor* descriptor) {
        PairSums* sums = nullptr;
        // The cache holds recent pairs, so a miss can also be a pair that m_pairs already knows;
        // pairSums_i handles both. The cached pointers stay valid because a std::map does not move
        // its nodes.
        if (PairSums* const* cached = m_pairCache.find(entity, descriptor, 0)) {
            sums = *cached;
        } else {
            sums = &pairSums_i(entity, descriptor, value);
            m_pairCache.store(entity, descriptor, 0, sums);
        }
        sums->total.addValue(value);
        sums->count += 1;
        sums->duration += static_cast<double>(element.getDuration());
    });
}

SampledDeltaAccumulator::PairSums& SampledDeltaAccumulator::pairSums_i(const EntityHandle* entity,
                                                                       const DataDescriptor* descriptor,
                                                                       const Data& value) {
    // A missing descriptor counts as id 0. mergeCombinations_i and the transposed table look pairs
    // up in the same map, so the three keys have to be built alike.
    const std::uint64_t key = summary::pairKey(entity->getId(), descriptor ? descriptor->getId() : 0);
    auto found = m_pairs.find(key);
    if (found == m_pairs.end()) {
        found = m_pairs.emplace(key, PairSums()).first;
        found->second.pair = Metric::EntityDescCombo{entity, descriptor};
        // m_entities and m_descriptors supply the columns and rows of the transposed table. They
        // are filled only here, so that table covers just what was sampled.
        m_entities.emplace(entity->getId(), entity);
        if (descriptor != nullptr) {
            m_hasDescriptors = true;
            m_descriptors.emplace(descriptor->getId(), descriptor);
        }
        // The total takes the type of the pair's first value and starts from an explicit zero,
        // because processMessage adds that same value right after this returns.
        found->second.total = Data(value.getType());
        found->second.total.initZero();
    }
    return found->second;
}

int SampledDeltaAccumulator::finalize(const Metric* metric) {
    for (Summary s : m_summaries) {
        if (s == SAMPLE_COUNT) {
            if (m_sampleCount) {
                m_sampleCount->finalize(metric);
            }
        } else if (s == AVERAGE_RATE_TOTAL) {
            // The enum value doubles as the index of the table name, under which the layout
            // settings are looked up.
            const TableInfo info = summary::tableInfo(m_parser, *metric, m_summaryTableNames[s]);
            if (info.isTableTransposed()) {
                finalizeAvgAndTotalTransposeSummary(metric, info);
            } else {
                finalizeAvgAndTotalSummary(metric, info);
            }
        } else if (s == TOTAL_DELTA) {
            finalizeTotalSummary(metric, summary::tableInfo(m_parser, *metric, m_summaryTableNames[s]));
        }
    }
    return 0;
}

std::string SampledDeltaAccumulator::calcRate(const Data& total, std::uint64_t durationTicks, Data& rate) const {
    rate = Data::convertToReal(&total);
    // The clock in MHz times 1000000 is ticks per second. At 1 MHz, 2000000 ticks are 2 seconds,
    // so a total of 50 with a rate factor of 1 gives 25.00.
    const double seconds = static_cast<double>(durationTicks) / (m_clockMHz * 1000000.0);
    // Written as a negated comparison so that NaN, the result of zero ticks over a zero clock,
    // takes this branch as well.
    if (!(seconds > 0.0)) {
        // No time to divide by: no rate.
        rate = Data(DataType::REAL);
        return std::string();
    }
    rate.multiplyValue(m_rateFactor / seconds);
    return summary::formatReal2(rate);
}

std::unique_ptr<TableMessage> SampledDeltaAccumulator::startTable_i(const Metric* metric, const TableInfo& info,
                                                                    const std::string& suffix) {
    const TextNotes* notes = summary::notes(m_notes, info);
    return summary::table(summary::title(info, *metric, suffix), *metric, notes);
}

// Returns the index of the first value column: 1 after the entity, or 2 when a descriptor column
// follows it. Call it before adding value columns, because indexes follow the order in which
// fields are added.
unsigned int SampledDeltaAccumulator::addPairColumns_i(const Metric* metric, TableMessage& table) {
    TableObject& object = *table.getTableObject();
    object.addField(summary::fieldOrEmpty(metric->getEntityGroupInfo()), DataType::HANDLE, nullptr, false);
    if (m_hasDescriptors) {
        object.addField(summary::fieldOrEmpty(metric->getDescriptorGroupInfo()), DataType::HANDLE, nullptr, false);
        return 2;
    }
    return 1;
}

// Adds the declared pairs that had no samples, with count 0. Their total never gets a type or a
// zero as in pairSums_i, so the row loops check the count before they read it. m_hasDescriptors is
// left alone, since the columns are already laid out when this runs.
void SampledDeltaAccumulator::mergeCombinations_i(const Metric* metric) {
    for (const Metric::EntityDescCombo& combo : metric->getEntityDescriptorCombinations()) {
        if (combo.entity == nullptr) {
            continue;
        }
        const std::uint64_t key = summary::pairKey(combo.entity->getId(), combo.descriptor ? combo.descriptor->getId() : 0);
        if (m_pairs.count(key) == 0) {
            PairSums sums;
            sums.pair = combo;
            m_pairs.emplace(key, sums);
        }
    }
}

void SampledDeltaAccumulator::finalizeAvgAndTotalSummary(const Metric* metric, const TableInfo& info) {
    auto table = startTable_i(metric, info, " Summary: Average Rate and Total");
    const unsigned int v = addPairColumns_i(metric, *table);
    table->addField("Average Rate" + m_rateUnitsSuffix, DataType::STRING, false);
    table->addField("Total" + m_unitsSuffix, DataType::STRING, false);
    table->getTableObject()->createTable();
    m_stream->pushMessage(*table);
    mergeCombinations_i(metric);
    // Both sums start at zero, so a first pair without samples cannot leave them unset.
    Data rateSum(0.0);
    Data totalSum(0.0);
    for (const auto& keyed : m_pairs) {
        const PairSums& sums = keyed.second;
        if (sums.count != 0) {
            if (sums.pair.entity != nullptr) {
                table->setFieldValue(0, *sums.pair.entity);
            }
            if (m_hasDescriptors && sums.pair.descriptor != nullptr) {
                table->setFieldValue(1, *sums.pair.descriptor);
            }
            Data rate;
            // The duration is the sum of the samples' own durations, not the span between
            // timestamps: two samples of 1000 ticks make 2000, however far apart they lie.
            const std::string rateText = calcRate(sums.total, static_cast<std::uint64_t>(sums.duration), rate);
            // An empty text means that there was no time to divide by. The cell stays unset and
            // the pair adds nothing to the rate sum.
            if (!rateText.empty()) {
                table->setFieldValue(v, rateText);
                rateSum.addValue(rate);
            }
            // Pairs can hold totals of different types; as reals they can all be added to
            // totalSum, which is real from the start.
            const Data totalReal = Data::convertToReal(&sums.total);
            table->setFieldValue(v + 1, summary::formatReal2(totalReal));
            totalSum.addValue(totalReal);
        }
        m_stream->pushMessage(*table);
    }
    // The rate in this row is the sum of the pair rates, not the grand total divided by the
    // combined time: pairs at 10.00 and 20.00 show 30.00. The layout can switch the row off.
    if (!info.suppressTotal()) {
        table->setFieldValue(0, *EntityHandle::create("Total", nullptr));
        // Without a descriptor column, index 1 is the average rate, so this cell is set only if
        // addPairColumns_i added the column.
        if (m_hasDescriptors) {
            table->setFieldValue(1, *DataDescriptor::create(DataDescriptorBuilder("", "")));
        }
        table->setFieldValue(v, summary::formatReal2(rateSum));
        table->setFieldValue(v + 1, summary::formatReal2(totalSum));
        m_stream->pushMessage(*table);
    }
}

void SampledDeltaAccumulator::finalizeTotalSummary(const Metric* metric, const TableInfo& info) {
    auto table = startTable_i(metric, info, " Summary: Total");
    const unsigned int v = addPairColumns_i(metric, *table);
    table->addField("Total" + m_unitsSuffix, DataType::STRING, false);
    table->getTableObject()->createTable();
    m_stream->pushMessage(*table);
    mergeCombinations_i(metric);
    double grandTotal = 0.0;
    for (const auto& keyed : m_pairs) {
        const PairSums& sums = keyed.second;
        if (sums.count != 0) {
            if (sums.pair.entity != nullptr) {
                table->setFieldValue(0, *sums.pair.entity);
            }
            if (m_hasDescriptors && sums.pair.descriptor != nullptr) {
                table->setFieldValue(1, *sums.pair.descriptor);
            }
            const Data totalReal = Data::convertToReal(&sums.total);
            const std::string text = summary::formatReal2(totalReal);
            table->setFieldValue(v, text);
            double number = 0.0;
            // toReal returns 0 on success. A total that cannot be read as a number still gets its
            // row and is only left out of the grand total, with a warning.
            if (totalReal.toReal(number) == 0) {
                grandTotal += number;
            } else {
                PW_LOG(2, "WARNING: couldn't convert %s to real!\n", text.c_str());
            }
        }
        m_stream->pushMessage(*table);
    }
    table->setFieldValue(0, *EntityHandle::create("Total", nullptr));
    if (m_hasDescriptors) {
        table->setFieldValue(1, *DataDescriptor::create(DataDescriptorBuilder("", "")));
    }
    table->setFieldValue(v, summary::formatReal2(Data(grandTotal)));
    m_stream->pushMessage(*table);
}

// Turns the table round, with one row per descriptor and a group of cells per entity, so each
// combination is looked up in m_pairs. This form adds no Total row and does not merge the declared
// combinations.
void SampledDeltaAccumulator::finalizeAvgAndTotalTransposeSummary(const Metric* metric, const TableInfo& info) {
    auto table = startTable_i(metric, info, " Summary: Average Rate and Total");
    TableObject& object = *table->getTableObject();
    object.addField(summary::fieldOrEmpty(metric->getDescriptorGroupInfo()), DataType::HANDLE, nullptr, true);
    table->addField("Average Rate" + m_rateUnitsSuffix, DataType::STRING, false);
    table->addField("Total" + m_unitsSuffix, DataType::STRING, false);
    // m_entities is ordered by id, so the entities are added in that order; the rows below follow
    // the descriptor ids in the same way.
    for (const auto& entity : m_entities) {
        object.addEntity(entity.second);
    }
    object.createTable();
    m_stream->pushMessage(*table);
    for (const auto& descriptor : m_descriptors) {
        table->setFieldValue(0, *descriptor.second);
        for (const auto& entity : m_entities) {
            // An entity need not have samples for every descriptor. find leaves m_pairs as it is,
            // where operator[] would insert empty pairs, and the cells of a missing combination
            // stay unset.
            const auto sums = m_pairs.find(summary::pairKey(entity.first, descriptor.first));
            if (sums == m_pairs.end() || sums->second.count == 0) {
                continue;
            }
            Data rate;
            const std::string rateText =
                calcRate(sums->second.total, static_cast<std::uint64_t>(sums->second.duration), rate);
            if (!rateText.empty()) {
                // Field 0 is the descriptor, so 1 is the rate and 2 the total, in the order of the
                // addField calls above.
                summary::setEntityCell(*table, entity.second, 1, rateText);
            }
            summary::setEntityCell(*table, entity.second, 2,
                                   summary::formatReal2(Data::convertToReal(&sums->second.total)));
        }
        m_stream->pushMessage(*table);
    }
}

}  // namespace pwr
