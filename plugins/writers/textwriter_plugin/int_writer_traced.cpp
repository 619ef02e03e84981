// Traced metrics in the trace CSV: one table per entity and state (or event),
// one row per element with its value, the attributes describing it and its duration.
#include <vector>

#include "base/log.h"
#include "data/attribute.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/handles.h"
#include "entity/entity_handle.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "textwriter_plugin/int_writer.h"
#include "textwriter_plugin/table_keys.h"
#include "textwriter_plugin/text_notes_helpers.h"

using pwr::PW_LOG_WARNING;

namespace {

// Keeps the low 32 bits of an attribute id, so 0x100000005 becomes 5. Column set-up and row
// writing both have to go through this function: a cell finds its column only if both sides
// shorten the id in the same way.
std::uint32_t attributeKey(std::uint64_t id) { return static_cast<std::uint32_t>(id); }

}  // namespace

// Adds the columns in the order they will be printed and remembers each index in `table` for
// writeTracedRow. Which optional columns exist is decided by this one element and its state.
// Returns 1 if a dynamic attribute cannot be resolved, otherwise 0.
int IntWriterV2::setUpTracedColumns(const pwr::Metric& metric, const pwr::DataElement& element,
                                    const pwr::DataDescriptor* state, TableInfo& table, bool entityColumn,
                                    bool vekGate) {
    // Every dynamic attribute must be known before any column is added, so a
    // failed set-up leaves the table as it was and can simply run again.
    std::vector<const pwr::DataHandle*> dynamic;
    if (element.getAdditionalInfo() != nullptr) {
        for (const auto& entry : *element.getAdditionalInfo()) {
            const pwr::DataHandle* attribute = nullptr;
            // A lookup that reports success but yields null counts as a failure too, because
            // addAttribute dereferences the pointer later.
            if (pwr::DataHandle::get(entry.first, attribute) != 0 || attribute == nullptr) {
                if (warnEnabled(vekGate)) {
                    pwr::logText(pwr::logTarget(PW_LOG_WARNING), PW_LOG_WARNING,
                                 "WARNING: Failed to process info attribute\n");
                }
                return 1;
            }
            dynamic.push_back(attribute);
        }
    }
    BackingStoreWrapper& store = *table.store;
    table.tracedSampleNumber = store.addColumn("Sample #");
    table.tracedTime = store.addColumn(m_timelineTsc ? "Timestamp" : "Continuous Time (ms)");
    if (entityColumn) {
        table.tracedEntity =
            store.addColumn(metric.getEntityGroupInfo() != nullptr ? metric.getEntityGroupInfo()->getName() : "");
    }
    // The first element settles whether there is a descriptor column. The flag is kept because
    // tracedDescriptor is assigned only when the column exists, and writeTracedRow has to know
    // whether it may use that index.
    table.hasDescriptorColumn = element.getDescriptor() != nullptr;
    if (table.hasDescriptorColumn) {
        table.tracedDescriptor = store.addColumn(
            metric.getDescriptorGroupInfo() != nullptr ? metric.getDescriptorGroupInfo()->getName() : "");
    }
    const pwr::Field* valueGroup = metric.getValueGroupInfo();
    table.tracedValue = store.addColumn(valueGroup != nullptr ? valueGroup->getName() : "");
    auto addAttribute = [&](const pwr::DataHandle* attribute) {
        const std::uint32_t key = attributeKey(attribute->getId());
        // An attribute can be named by the value group, by the state and by the element itself.
        // The first mention fixes its position and later ones add nothing: with 5 and 6 in the
        // group and 6 and 7 in the state, the columns are 5, 6, 7.
        if (table.tracedAttributes.count(key) == 0) {
            table.tracedAttributes[key] = store.addColumn(attribute->getFieldName());
        }
    };
    if (valueGroup != nullptr) {
        for (const pwr::Attribute* attribute : *valueGroup) {
            if (attribute != nullptr) {
                addAttribute(attribute);
            }
        }
    }
    if (state != nullptr) {
        for (const auto& pair : *state) {
            if (pair.first != nullptr) {
                addAttribute(pair.first);
            }
        }
    }
    // Only the attributes of this first element get columns. One that first turns up on a later
    // element has none, and writeTracedRow passes over its cell.
    for (const pwr::DataHandle* attribute : dynamic) {
        addAttribute(attribute);
    }
    table.tracedDuration = store.addColumn("Duration (ms)");
    // From here on writeTracedMetric skips the set-up for this table; a second pass would add the
    // fixed columns again.
    table.columnsReady = true;
    table.sampleCount = 0;
    return 0;
}

// Needs a table that setUpTracedColumns has prepared, since each cell goes to a column index
// stored there. Cells may be left out where the element has nothing to say; rowComplete then
// closes the row. Returns 1 when a dynamic attribute cannot be turned into a name.
int IntWriterV2::writeTracedRow(const pwr::Metric& metric, const pwr::DataElement& element,
                                const pwr::DataDescriptor* state, TableInfo& table, bool entityColumn, bool vekGate) {
    // Answers 1 whether or not the warning is enabled, so `return warn(...)` fails the row even
    // when nothing is logged.
    auto warn = [&](const char* text) {
        if (warnEnabled(vekGate)) {
            pwr::logText(pwr::logTarget(PW_LOG_WARNING), PW_LOG_WARNING, text);
        }
        return 1;
    };
    BackingStoreWrapper& store = *table.store;
    const std::uint64_t timestamp = metric.getData().timestamp;
    // Raised before it is written, so the first row after set-up, which leaves the count at 0, is
    // number 1.
    ++table.sampleCount;
    store.pushCount(table.sampleCount, table.tracedSampleNumber);
    // With the TSC timeline the raw tick value is printed; otherwise the ticks since the
    // collection start are converted to milliseconds.
    store.pushCell(m_timelineTsc ? std::to_string(timestamp)
                                 : convertTicksToTime(timestamp - m_collectionStart, Milliseconds),
                   table.tracedTime);
    if (entityColumn && element.getEntity() != nullptr) {
        store.pushCell(element.getEntity()->getQualifiedName(), table.tracedEntity);
    }
    if (element.getDescriptor() != nullptr && table.hasDescriptorColumn) {
        store.pushCell(element.getDescriptor()->getName(), table.tracedDescriptor);
    }
    std::string text;
    const pwr::Data* value = element.getValue();
    if (value != nullptr) {
        value->toFormattedString(text);
    }
    // An element without a value still gets a cell here, holding the text as it was constructed,
    // empty.
    store.pushCell(text, table.tracedValue);
    if (state != nullptr) {
        for (const auto& pair : *state) {
            // A null attribute is mapped to end(), so it takes the same way out as an attribute
            // that has no column: its cell is skipped and the row goes on.
            const auto column = pair.first != nullptr ? table.tracedAttributes.find(attributeKey(pair.first->getId()))
                                                      : table.tracedAttributes.end();
            if (column != table.tracedAttributes.end()) {
                pair.second.toFormattedString(text);
                store.pushCell(text, column->second);
            }
        }
    }
    if (element.getAdditionalInfo() != nullptr) {
        for (const auto& entry : *element.getAdditionalInfo()) {
            const pwr::DataHandle* attribute = nullptr;
            if (pwr::DataHandle::get(entry.first, attribute) != 0 || attribute == nullptr) {
                return warn("WARNING: Failed to process dynamic attribute\n");
            }
            // The value of a dynamic attribute has to be a handle to a NameValuePair, whose name
            // becomes the cell text. The three checks tell apart a value that is no handle, a null
            // handle and a handle of another type.
            const pwr::DataHandle* handle = nullptr;
            if (entry.second.toHandle(handle) != 0) {
                return 1;
            }
            if (handle == nullptr) {
                return warn("WARNING: Failed to get handle for dynamic attribute\n");
            }
            const auto* pair = dynamic_cast<const pwr::NameValuePair*>(handle);
            if (pair == nullptr) {
                return warn("WARNING: Failed to retrieve name for dynamic attribute");
            }
            const auto column = table.tracedAttributes.find(attributeKey(attribute->getId()));
            if (column != table.tracedAttributes.end()) {
                store.pushCell(pair->getName(), column->second);
            }
        }
    }
    store.pushCell(convertTicksToTime(element.getDuration(), Milliseconds), table.tracedDuration);
    store.rowComplete();
    return 0;
}

// Sends each element to the table of its entity and descriptor, creating and preparing that table
// on first use, then writes one row. The first failure ends the loop with 1; rows of earlier
// elements stay in their tables.
int IntWriterV2::writeTracedMetric(const pwr::Metric& metric) {
    const std::uint32_t metricId = metric.getMetricContainerId();
    for (const pwr::DataElement* element : metric.getData().elements) {
        const pwr::EntityHandle* entity = element->getEntity();
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        const std::uint64_t tableId = textwriter::columnKey(entity, descriptor);
        TableInfo* table = findTable(metricId, tableId);
        // The title is put together only when the lookup misses, not for each element. Metric
        // "Power" with an entity whose qualified name is "A" gives "Power - A"; without a named
        // entity the title is just "Power".
        if (table == nullptr) {
            std::string title = metric.getName();
            if (entity != nullptr && !entity->getName().empty()) {
                title += " - " + entity->getQualifiedName();
            }
            table = getTable(metricId, tableId, title, "n/a");
        }
        const pwr::DataDescriptor* state = nullptr;
        const pwr::Data* value = element->getValue();
        const pwr::DataHandle* handle = nullptr;
        // The state stays null unless the value is a handle to a DataDescriptor. A plain number
        // therefore gets a row without state attributes, as both helpers skip a null state.
        if (value != nullptr && value->getType() == pwr::DataType::HANDLE && value->toHandle(handle) == 0) {
            state = dynamic_cast<const pwr::DataDescriptor*>(handle);
        }
        // The entity is already part of the table's key, so no entity column is asked for.
        // writeTracedRow must receive the same choice, because tracedEntity is set only when that
        // column was added.
        if (!table->columnsReady && setUpTracedColumns(metric, *element, state, *table, false, false) != 0) {
            return 1;
        }
        if (writeTracedRow(metric, *element, state, *table, false, false) != 0) {
            return 1;
        }
    }
    return 0;
}
