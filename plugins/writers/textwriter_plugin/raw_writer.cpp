/*
 * Collects metric samples into one table per metric id and prints the tables as comma-separated
 * text when the run ends. init opens the output and forgets the previous run, the writeMessage
 * overloads take the data in, and fini flushes the tables and finishes the file. Texts go to the
 * file at once while samples wait in their stores, which is what puts the texts on top. Each
 * metric batch becomes one row, with its cells placed through a map from entity and descriptor to
 * column index.
 */
#include "textwriter_plugin/raw_writer.h"

#include "base/log.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/writer_plugin_capability.h"
#include "textwriter_plugin/table_keys.h"
#include "textwriter_plugin/text_notes_helpers.h"
#include "writer/text_message.h"

using pwr::PW_LOG_WARNING;

namespace {

// Entity "A" without a descriptor and units " (mW)" give "A (mW)"; with descriptor "d" the name is
// "A d (mW)". The units bring their own leading space.
std::string columnName(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor,
                       const std::string& units) {
    std::string name = entity != nullptr ? entity->getQualifiedName() : std::string();
    if (descriptor != nullptr) {
        name += " " + descriptor->getName();
    }
    return name + units;
}

}  // namespace

RawWriterV2::RawWriterV2() : WriterPlugin("2e820d9e-2f9e-4cdb-a81d-056273a7a391") {
    auto* capability = new pwr::WriterPluginCapability({}, "raw", "Print raw text data to *.txt file", ".txt", false);
    // The hidden flag is added to the flags already set, so those are kept.
    capability->setFlags(capability->getFlags() | pwr::PluginCapability::c_flagHidden);
    addCapability(capability);
}

RawWriterV2::~RawWriterV2() {
    if (m_output != nullptr) {
        std::fclose(m_output);
    }
}

int RawWriterV2::init(const std::string& outputBase, bool) {
    // Each collection writes only its own rows.
    m_stores.clear();
    // The columns and seen metrics have to go together with the stores. If a metric still counted
    // as seen, its new store would never get the Timestamp column, and old indexes would point
    // into a table without those columns.
    m_columns.clear();
    m_seenMetrics.clear();
    m_outputPath = outputBase + m_extension;
    return reopenTextOutput(m_output, m_staged, m_outputPath) ? 0 : 1;
}

int RawWriterV2::writeMessage(const pwr::TextMessage& message) {
    if (m_output != nullptr) {
        std::fprintf(m_output, "%s\n\n", message.getMessage().c_str());
    }
    return 0;
}

int RawWriterV2::writeMessage(const pwr::SystemMessage&) { return 0; }

int RawWriterV2::writeMessage(const pwr::MetricContainerInfoMessage&) { return 0; }

// The name matters only when the store is created; later calls with the same id return the
// existing store whatever name they pass.
BackingStoreWrapper* RawWriterV2::getStore(const std::string& name, std::uint32_t metricId) {
    auto found = m_stores.find(metricId);
    if (found != m_stores.end()) {
        return found->second.get();
    }
    return m_stores.emplace(metricId, std::make_unique<BackingStoreWrapper>(name, "n/a", m_storePool)).first->second.get();
}

int RawWriterV2::writeMessage(const pwr::Metric& metric) {
    const std::uint32_t metricId = metric.getMetricContainerId();
    BackingStoreWrapper* store = getStore(metric.getName(), metricId);
    const std::string units =
        metric.getQuantity() != nullptr ? " (" + metric.getQuantity()->toUnitsString() + ")" : std::string();
    auto& columns = m_columns[metricId];
    // True only for the first batch of a metric. Timestamp has to be added before anything else,
    // because the rows below write it to column 0.
    if (m_seenMetrics.insert(metricId).second) {
        store->addColumn("Timestamp");
        for (const auto& combination : metric.getEntityDescriptorCombinations()) {
            const std::uint64_t key = textwriter::columnKey(combination.entity, combination.descriptor);
            // A combination listed twice keeps its first column.
            if (columns.count(key) == 0) {
                columns[key] = store->addColumn(columnName(combination.entity, combination.descriptor, units));
            }
        }
    }
    const pwr::Metric::DataPoint& data = metric.getData();
    std::string text;
    pwr::Data(static_cast<unsigned long>(data.timestamp)).toFormattedString(text);
    store->pushCell(text, 0);
    for (const pwr::DataElement* element : data.elements) {
        const std::uint64_t key = textwriter::columnKey(element->getEntity(), element->getDescriptor());
        auto column = columns.find(key);
        // An entity that was not declared gets its column at its first value, to the right of the
        // existing ones. Rows completed earlier show the "n/a" filler there.
        if (column == columns.end()) {
            column = columns.emplace(key, store->addColumn(columnName(element->getEntity(), element->getDescriptor(),
                                                                      units)))
                         .first;
        }
        const pwr::Data* value = element->getValue();
        // The string still holds the timestamp or the previous element's value; without clearing,
        // an element with no value would repeat it.
        text.clear();
        if (value != nullptr) {
            value->toFormattedString(text);
        }
        store->pushCell(text, column->second);
    }
    store->rowComplete();
    return 0;
}

// Fails with a warning if no output is open, for example when init was never called. Otherwise the
// tables are flushed in ascending metric id before the output is finished.
int RawWriterV2::fini() {
    if (m_output == nullptr) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, PW_LOG_WARNING, "WARNING: Output file %s does not exist\n",
                   m_outputPath.c_str());
        return 1;
    }
    for (auto& store : m_stores) {
        store.second->flush(m_output, ",", false);
    }
    return finishTextOutput(m_output, m_staged) ? 0 : 1;
}
