/*
 * Turns profiling messages into CSV tables: metrics become rows in per-table stores, and the
 * stores are printed when the run ends. init() clears the previous run and opens the output, the
 * system message supplies the start timestamp and clock that times are computed from, and so it
 * has to come before the metrics. A sampled metric may feed several tables, which share a table
 * key and differ in table id. fini() flushes the stores to the output and finishes the file, while
 * text messages go straight to it as they arrive.
 */
#include "textwriter_plugin/int_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/log.h"
#include "utils/file_utils.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/formatter.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/writer_plugin_capability.h"
#include "system/system_metadata.h"
#include "textwriter_plugin/table_keys.h"
#include "textwriter_plugin/fixed_notation.h"
#include "textwriter_plugin/text_notes_helpers.h"
#include "writer/text_message.h"

using pwr::PW_LOG_WARNING;

namespace {

// Puts the metric id in the upper half and adds the entity id; without an entity the metric id
// stands alone. Metric 3 gives 3, and metric 3 with entity 5 gives 3 * 2^32 + 5 = 12884901893.
std::uint64_t sampledTableKey(std::uint32_t metricId, std::uint64_t entityId) {
    return entityId == 0 ? metricId : (static_cast<std::uint64_t>(metricId) << 32) + entityId;
}

std::string formatReal(double value, int decimals) {
    std::string text;
    hxwriters::appendFixed(text, value, decimals);
    return text;
}

}  // namespace

// The calculation decides before the quantity does, since a percentage or a time no longer has the
// metric's own units. A null quantity gives no suffix; for rates the caller passes the rate's
// quantity, not the metric's.
std::string unitsSuffixFor(IntWriterV2::Calculations calculation, const pwr::Quantity* quantity) {
    if (calculation == IntWriterV2::ResidencyPercentage) {
        return " (%)";
    }
    if (calculation == IntWriterV2::TimeInMicroSeconds) {
        return " (usec)";
    }
    return quantity != nullptr ? " (" + quantity->toUnitsString() + ")" : std::string();
}

// Shows only the first attribute, with the leading space included so that callers can append the
// result directly to a name; no descriptor or no attributes gives an empty string.
std::string firstAttributeSuffix(const pwr::DataDescriptor* descriptor) {
    if (descriptor == nullptr || descriptor->begin() == descriptor->end()) {
        return std::string();
    }
    std::string text;
    descriptor->begin()->second.toFormattedString(text);
    return " (" + text + ")";
}

IntWriterV2::IntWriterV2() : IntWriterV2("b1e44565-005f-46ea-9fbb-34ea6bc01203", "_trace.csv") {
    addCapability(new pwr::WriterPluginCapability({}, "int", "Write data trace file (*_trace.csv) in CSV format",
                                                  "_trace.csv", false));
    // The first switch prints raw timestamps in place of microseconds since the start; the second
    // makes residency tables show raw ticks in place of time.
    m_timelineTsc = pwr::check_env("PW_DO_TIMELINE_TSC");
    m_residencyTicks = pwr::check_env("PW_DO_TIMELINE_RESIDENCY_TICKS");
}

IntWriterV2::IntWriterV2(const std::string& uuid, const std::string& extension)
    : WriterPlugin(uuid), m_extension(extension) {}

IntWriterV2::~IntWriterV2() {
    if (m_output != nullptr) {
        std::fclose(m_output);
    }
}

// The flag picks the check that guards a warning: the level alone, or the level together with the
// text writers' log tag.
bool IntWriterV2::warnEnabled(bool vekGate) const {
    return vekGate ? pwr::logEnabled(PW_LOG_WARNING) : pwr::logEnabled(PW_LOG_WARNING, c_textWriterConditionalLogTag);
}

// The cached texts depend on the clock frequency and the duration decimals, which cachedTime()
// does not compare. Call this whenever either changes, or old texts would be returned for equal
// ticks.
void IntWriterV2::forgetTimes_i() {
    for (CachedTime& cached : m_times) {
        cached.valid = false;
    }
}

// Keeps one text per slot and converts again only when the ticks or the conversion differ. The
// returned reference is to the slot itself, so the next miss in the same slot changes what it
// refers to.
const std::string& IntWriterV2::cachedTime(TimeSlot slot, std::uint64_t ticks, TimeConversion conversion) {
    CachedTime& cached = m_times[slot];
    if (!cached.valid || cached.ticks != ticks || cached.conversion != conversion) {
        cached.text = convertTicksToTime(ticks, conversion);
        cached.ticks = ticks;
        cached.conversion = conversion;
        cached.valid = true;
    }
    return cached.text;
}

// The index and m_lastTable hold plain pointers into m_tables, so the three must be cleared
// together. With the frequency back at zero, times print as "n/a" until a system message sets it.
void IntWriterV2::resetTables() {
    m_tables.clear();
    m_tableIndex.clear();
    m_timelineTables.clear();
    m_lastTable = nullptr;
    forgetTimes_i();
    m_clockFrequencyMHz = 0.0;
    m_durationDecimals = 2;
    m_collectionStart = 0;
}

int IntWriterV2::init(const std::string& outputBase, bool) {
    resetTables();
    m_outputFileName = outputBase + m_extension;
    return reopenTextOutput(m_output, m_staged, m_outputFileName) ? 0 : 1;
}

// Goes directly to the output while table rows wait for fini(), so these lines come before the
// tables. Without an open output the text is dropped and the call still returns 0.
int IntWriterV2::writeMessage(const pwr::TextMessage& message) {
    if (m_output != nullptr) {
        std::fprintf(m_output, "%s\n", message.getMessage().c_str());
    }
    return 0;
}

int IntWriterV2::writeMessage(const pwr::SystemMessage& message) {
    const pwr::SystemMetadata& system = message.getSystemMetadata();
    m_collectionStart = system.startTsc;
    m_clockFrequencyMHz = static_cast<double>(system.clockFreqMHz);
    // Two decimals of a millisecond resolve only 10 microseconds. An interval of 125 us needs the
    // third digit to show as 0.125; from 1000 us on, and for 0, two decimals are used.
    m_durationDecimals = system.pollingIntervalUs >= 1 && system.pollingIntervalUs <= 999 ? 3 : 2;
    forgetTimes_i();
    // The start timestamp is already stored at this point, so metrics are still accepted after
    // this failure; their times come out as "n/a".
    if (m_clockFrequencyMHz == 0.0) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, PW_LOG_WARNING,
                   "WARNING: Frequency of timestamps is zero. Please check the clock frequency in the system "
                   "metadata.\n");
        return 1;
    }
    return 0;
}

// Only choices other than time and percentage are stored. A container without an entry is read
// back through operator[], so the skipped choice has to be the enum's zero value.
int IntWriterV2::writeMessage(const pwr::MetricContainerInfoMessage& message) {
    if (message.getTimelineTableToDisplay() != pwr::TimelineTimeAndPercentage) {
        m_timelineTables[message.getMetricContainerId()] = message.getTimelineTableToDisplay();
    }
    return 0;
}

int IntWriterV2::writeMessage(const pwr::Metric& metric) {
    // Times are computed as the unsigned difference from the start, so an earlier sample would
    // wrap to a huge value instead of a negative one.
    if (metric.getData().timestamp < m_collectionStart) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, PW_LOG_WARNING,
                   "WARNING: Timestamp of the sample is less than the global start timestamp.\n");
        return 1;
    }
    switch (metric.getMetricType()) {
    case pwr::Metric::SampledDelta:
        writeSampledDeltaMetric(metric);
        break;
    case pwr::Metric::SampledResidency:
        writeSampledResidencyMetric(metric);
        break;
    case pwr::Metric::TracedValueTransition:
    case pwr::Metric::TracedEvent:
        writeTracedMetric(metric);
        break;
    default:
        writeSampledGeneric(metric, 0, NoCalculation, metric.getQuantity(), "", "n/a");
        break;
    }
    return 0;
}

// Table 0 holds the values themselves; table 1, holding rates, is written only if the quantity has
// a rate conversion. The factor is not used here because calculateCell() fetches it again for each
// cell; the rate quantity supplies the column units.
int IntWriterV2::writeSampledDeltaMetric(const pwr::Metric& metric) {
    writeSampledGeneric(metric, 0, NoCalculation, metric.getQuantity(), "", "n/a");
    const pwr::Quantity* rate = nullptr;
    double factor = 1.0;
    if (metric.getQuantity() != nullptr && metric.getQuantity()->getRateConversion(rate, factor) == 0) {
        writeSampledGeneric(metric, 1, InstantaneousRate, rate, " : Instantaneous rate", "n/a");
    }
    return 0;
}

// Table ids are fixed by content: 0 for ticks, 1 for time, 2 for percentage. Ticks replace the
// time table when the switch is set and never appear beside it; the percentage table is
// independent of that switch.
int IntWriterV2::writeSampledResidencyMetric(const pwr::Metric& metric) {
    const pwr::TimelineTableType type = m_timelineTables[metric.getMetricContainerId()];
    if (type == pwr::TimelineTimeAndPercentage || type == pwr::TimelineTime) {
        if (m_residencyTicks) {
            writeSampledGeneric(metric, 0, NoCalculation, metric.getQuantity(), "", "0");
        } else {
            writeSampledGeneric(metric, 1, TimeInMicroSeconds, metric.getQuantity(), " : Residency Time", "0");
        }
    }
    if (type == pwr::TimelineTimeAndPercentage || type == pwr::TimelinePercentage) {
        writeSampledGeneric(metric, 2, ResidencyPercentage, metric.getQuantity(), " : Residency Percentage", "0.00");
    }
    return 0;
}

std::string IntWriterV2::convertTicksToTime(std::uint64_t ticks, TimeConversion conversion) const {
    // Without a clock frequency no time can be computed; say so instead of printing a division by zero.
    if (!(m_clockFrequencyMHz > 0.0) && !std::isnan(m_clockFrequencyMHz)) {
        return "n/a";
    }
    const double value = static_cast<double>(ticks);
    switch (conversion) {
    case Milliseconds:
        return formatReal(value / (m_clockFrequencyMHz * 1000.0), m_durationDecimals);
    case Microseconds:
        return formatReal(value / m_clockFrequencyMHz, 2);
    default:
        return formatReal(0.0, 2);
    }
}

// Gives the slot where probing begins. The mask works as a modulo only because the slot count is a
// power of two, and the slots must not be empty when this is called.
std::size_t IntWriterV2::TableIndex::start_i(std::uint64_t key, std::uint64_t id) const {
    std::uint64_t hash = key * 0x9E3779B97F4A7C15ULL ^ id * 0xC2B2AE3D27D4EB4FULL;
    // The low bits of a product depend only on the low bits of its factors, so a metric id in the
    // upper half of the key would not reach the masked bits. Folding the high bits down lets
    // metrics of the same entity start at different slots.
    hash ^= hash >> 29;
    return static_cast<std::size_t>(hash) & (m_slots.size() - 1);
}

IntWriterV2::TableInfo* IntWriterV2::TableIndex::find(std::uint64_t key, std::uint64_t id) const {
    if (m_slots.empty()) {
        return nullptr;
    }
    for (std::size_t at = start_i(key, id);; at = (at + 1) & (m_slots.size() - 1)) {
        const Slot& slot = m_slots[at];
        // An empty slot ends the search and its null pointer is the "not found" result. This holds
        // because entries are never removed singly, so no gap can open in a probe run.
        if (slot.table == nullptr || (slot.key == key && slot.id == id)) {
            return slot.table;
        }
    }
}

// Adds a table or replaces the pointer stored for an equal key and id. The index does not own the
// tables.
void IntWriterV2::TableIndex::insert(std::uint64_t key, std::uint64_t id, TableInfo* table) {
    // At most half full, so every probe ends at an empty slot.
    if (2 * (m_used + 1) > m_slots.size()) {
        // The size goes from 0 to 16 and then doubles, which keeps it a power of two. Sixteen
        // slots take eight entries; the ninth makes 2 * 9 > 16 and grows them to 32. Entries must
        // be inserted anew because their start slot depends on the size.
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * m_slots.size()));
        old.swap(m_slots);
        m_used = 0;
        for (const Slot& slot : old) {
            if (slot.table != nullptr) {
                insert(slot.key, slot.id, slot.table);
            }
        }
    }
    std::size_t at = start_i(key, id);
    while (m_slots[at].table != nullptr && !(m_slots[at].key == key && m_slots[at].id == id)) {
        at = (at + 1) & (m_slots.size() - 1);
    }
    // Replacing an existing entry fills no new slot, so the count must stay as it is.
    m_used += m_slots[at].table == nullptr ? 1 : 0;
    m_slots[at] = Slot{key, id, table};
}

void IntWriterV2::TableIndex::clear() {
    m_slots.clear();
    m_used = 0;
}

// Remembers the last table found, so a run of elements for the same table skips the hash probe. A
// miss leaves the remembered table unchanged.
IntWriterV2::TableInfo* IntWriterV2::findTable(std::uint64_t tableKey, std::uint64_t tableId) {
    if (m_lastTable != nullptr && m_lastKey == tableKey && m_lastId == tableId) {
        return m_lastTable;
    }
    TableInfo* found = m_tableIndex.find(tableKey, tableId);
    if (found == nullptr) {
        return nullptr;
    }
    m_lastKey = tableKey;
    m_lastId = tableId;
    m_lastTable = found;
    return m_lastTable;
}

// The title and empty value matter only when the table is created; for an existing one they are
// ignored.
IntWriterV2::TableInfo* IntWriterV2::getTable(std::uint64_t tableKey, std::uint64_t tableId, const std::string& title,
                                              const std::string& emptyValue) {
    TableInfo* found = findTable(tableKey, tableId);
    if (found != nullptr) {
        return found;
    }
    // The address of this entry is kept in the index and in m_lastTable, so m_tables must be a
    // container whose elements stay in place as others are added.
    TableInfo& stored = m_tables[tableKey][tableId];
    stored.store = std::make_unique<BackingStoreWrapper>(title, emptyValue, m_storePool);
    m_tableIndex.insert(tableKey, tableId, &stored);
    m_lastKey = tableKey;
    m_lastId = tableId;
    m_lastTable = &stored;
    return m_lastTable;
}

// Returns 0 with the cell text in out, or 1 after a warning when the value does not suit the
// calculation. A zero duration is no failure: rates and percentages then give "n/a".
int IntWriterV2::calculateCell(const pwr::Metric& metric, const pwr::Data& value, std::uint64_t duration,
                               Calculations calculation, std::string& out, bool vekGate) const {
    auto fail = [&](const char* text) {
        if (warnEnabled(vekGate)) {
            pwr::logText(pwr::logTarget(PW_LOG_WARNING), PW_LOG_WARNING, text);
        }
        return 1;
    };
    switch (calculation) {
    case InstantaneousRate: {
        double factor = 1.0;
        const pwr::Quantity* rate = nullptr;
        // A metric without a quantity passes this check and keeps the factor 1.
        if (metric.getQuantity() != nullptr && metric.getQuantity()->getRateConversion(rate, factor) != 0) {
            return fail("WARNING: Rate conversion is not specified. Unable to calculate rate.\n");
        }
        if (!value.isNumeric()) {
            return fail("WARNING: Calculation of instantaneous rate is requested, but the value is not numeric.\n");
        }
        // At 2400 MHz, 240000000 ticks are 0.1 s, so a value of 50 with factor 1 becomes 500.00. A
        // zero clock gives infinity, or NaN if the duration is zero too; the negated comparison
        // below also catches NaN.
        const double seconds = static_cast<double>(duration) / (m_clockFrequencyMHz * 1e6);
        // A zero-length interval or an unknown clock has no rate.
        if (!(seconds > 0.0) || std::isinf(seconds)) {
            out = "n/a";
            return 0;
        }
        // An integer, the common case, is scaled as its real copy would be: an unreadable one counts 0.
        unsigned long whole = 0;
        long signedWhole = 0;
        if (value.getType() == pwr::DataType::UINT || value.getType() == pwr::DataType::INT) {
            const double number = value.getType() == pwr::DataType::UINT
                                      ? (value.toUInt(whole) == 0 ? static_cast<double>(whole) : 0.0)
                                      : (value.toInt(signedWhole) == 0 ? static_cast<double>(signedWhole) : 0.0);
            // appendFixed() only appends, and the caller reuses one string for all cells, so the
            // previous text has to go first.
            out.clear();
            hxwriters::appendFixed(out, number * (factor / seconds), 2);
            return 0;
        }
        pwr::Data real = pwr::Data::convertToReal(&value);
        real.multiplyValue(factor / seconds);
        pwr::RealFormatter(0, 2).format(out, real);
        return 0;
    }
    case ResidencyPercentage: {
        unsigned long ticks = 0;
        if (value.getType() != pwr::DataType::UINT || value.toUInt(ticks) != 0) {
            return fail(
                "WARNING: Calculation of residency percentages is requested, but the value is not of uint type.\n");
        }
        // Both operands become doubles before the division; as integers, 600 of 2400 ticks would
        // give 0 rather than 25.00.
        out = duration == 0 ? std::string("n/a")
                            : formatReal(static_cast<double>(ticks) / static_cast<double>(duration) * 100.0, 2);
        return 0;
    }
    case TimeInMicroSeconds: {
        unsigned long ticks = 0;
        if (value.getType() != pwr::DataType::UINT || value.toUInt(ticks) != 0) {
            return fail(
                "WARNING: Calculation of time in micro-seconds is requested, but the value is not of uint type.\n");
        }
        out = convertTicksToTime(ticks, Microseconds);
        return 0;
    }
    default:
        value.toFormattedString(out);
        return 0;
    }
}

// Writes each element as one cell of the table its entity selects, creating tables and columns as
// they are first needed. Elements of one entity share a row, and elements of different entities
// may come interleaved, so several rows can be open during one call.
int IntWriterV2::writeSampledGeneric(const pwr::Metric& metric, std::uint64_t tableId, Calculations calculation,
                                     const pwr::Quantity* quantity, const std::string& titleSuffix,
                                     const std::string& emptyValue) {
    const pwr::Metric::DataPoint& data = metric.getData();
    const std::uint32_t metricId = metric.getMetricContainerId();
    m_startedRows.clear();
    // Each call gets a new number, and a table carrying it already has its row open. Nothing needs
    // to be reset in the tables between calls.
    ++m_sampledCall;
    for (const pwr::DataElement* element : data.elements) {
        const pwr::EntityHandle* entity = element->getEntity();
        const std::uint64_t entityId = entity != nullptr ? entity->getId() : 0;
        const std::uint64_t tableKey = sampledTableKey(metricId, entityId);
        TableInfo* table = findTable(tableKey, tableId);
        if (table == nullptr) {
            std::string title = metric.getName();
            if (entity != nullptr && !entity->getName().empty()) {
                title += " - " + entity->getQualifiedName();
            }
            table = getTable(tableKey, tableId, title + titleSuffix, emptyValue);
        }
        BackingStoreWrapper& store = *table->store;
        // Columns for the metric's known combinations are added before the first row, so their
        // order does not depend on which values arrive first.
        if (!table->columnsReady) {
            const std::string units = unitsSuffixFor(calculation, quantity);
            table->sampled.sampleNumber = store.addColumn("Sample #");
            table->sampled.time = store.addColumn(m_timelineTsc ? "Timestamp" : "Continuous Time (usec)");
            table->sampled.duration = store.addColumn("Duration (ms)");
            for (const auto& combination : metric.getEntityDescriptorCombinations()) {
                if (combination.entity == nullptr || combination.entity->getId() != entityId) {
                    continue;
                }
                const std::uint64_t id = combination.descriptor != nullptr ? combination.descriptor->getId() : 0;
                const std::uint64_t key = textwriter::valueKey(entityId, id);
                // The same pair listed twice must not produce a second column.
                if (table->sampled.values.count(key) != 0) {
                    continue;
                }
                const std::string title = combination.descriptor != nullptr
                                              ? combination.descriptor->getName() +
                                                    firstAttributeSuffix(combination.descriptor) + units
                                              : units;
                table->sampled.values[key] = store.addColumn(title);
            }
            table->columnsReady = true;
            table->sampleCount = 0;
        }
        // The elements of one entity share its row.
        if (table->rowStartedBy != m_sampledCall) {
            table->rowStartedBy = m_sampledCall;
            ++table->sampleCount;
            store.pushCount(table->sampleCount, table->sampled.sampleNumber);
            if (m_timelineTsc) {
                // The largest 64-bit number has 20 digits, so it fits without a terminating null.
                char number[24];
                const char* end = std::to_chars(number, number + sizeof number, data.timestamp).ptr;
                store.pushCell(std::string_view(number, static_cast<std::size_t>(end - number)), table->sampled.time);
            } else {
                // A metric that feeds two tables asks for the same time twice; the second request
                // finds the text in its slot.
                store.pushCell(cachedTime(TimeOfSample, data.timestamp - m_collectionStart, Microseconds),
                               table->sampled.time);
            }
            m_startedRows.push_back(&store);
        }
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        const std::uint64_t key = textwriter::valueKey(entityId, descriptor != nullptr ? descriptor->getId() : 0);
        SampledDataColumnIndices& columns = table->sampled;
        // When a table gets the same value key as last time, the remembered column saves the map
        // lookup. A key not announced by the combinations gets its column here, titled from the
        // descriptor, else the value group, else the quantity, else the entity.
        if (!columns.haveLastValue || columns.lastValueKey != key) {
            auto column = columns.values.find(key);
            if (column == columns.values.end()) {
                const std::string units = unitsSuffixFor(calculation, quantity);
                std::string title;
                if (descriptor != nullptr) {
                    title = descriptor->getName() + firstAttributeSuffix(descriptor) + units;
                } else if (metric.getValueGroupInfo() != nullptr) {
                    title = metric.getValueGroupInfo()->getName() + units;
                } else if (metric.getQuantity() != nullptr) {
                    metric.getQuantity()->toTitleString(title);
                } else {
                    title = (entity != nullptr ? entity->getQualifiedName() : std::string()) + units;
                }
                column = columns.values.emplace(key, store.addColumn(title)).first;
            }
            columns.haveLastValue = true;
            columns.lastValueKey = key;
            columns.lastValueColumn = column->second;
        }
        const pwr::Data* value = element->getValue();
        if (value == nullptr ||
            calculateCell(metric, *value, element->getDuration(), calculation, m_cell, false) != 0) {
            return 1;
        }
        store.pushCell(m_cell, columns.lastValueColumn);
        store.pushCell(cachedTime(DurationOfSample, element->getDuration(), Milliseconds), columns.duration);
    }
    // Rows are completed only after the last element, because an earlier row may still receive
    // cells until then.
    for (BackingStoreWrapper* store : m_startedRows) {
        store->rowComplete();
    }
    return 0;
}

// Prints the tables and then finishes the file; the stores themselves stay until the next init()
// resets them.
int IntWriterV2::fini() {
    if (m_output == nullptr) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, PW_LOG_WARNING, "WARNING: Output file %s does not exist\n",
                   m_outputFileName.c_str());
        return 1;
    }
    for (auto& key : m_tables) {
        // Starts anew for each key, so flush() gets true for the first table printed under a key
        // and false for the others that belong to it.
        bool first = true;
        for (auto& table : key.second) {
            table.second.store->flush(m_output, ",", first);
            first = false;
        }
    }
    return finishTextOutput(m_output, m_staged) ? 0 : 1;
}
