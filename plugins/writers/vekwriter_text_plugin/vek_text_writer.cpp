/*
 * Collects metric data and text messages during a run and writes them as comma-separated files
 * when the run ends. The state lives from init, which empties it, to fini, which writes it out. In
 * between, writeSampledGeneric and writeTracedMetric reach their table through getStore, which
 * also notes the container tag that later picks the table's file, and they append rows to that
 * table's store. Both also pass the metric to processMetaData, which fills the metadata list. Text
 * messages wait in one string because fini puts them at the head of each file it makes, whenever
 * they arrived.
 */
#include "vekwriter_text_plugin/vek_text_writer.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/writer_plugin_capability.h"
#include "textwriter_plugin/table_keys.h"
#include "textwriter_plugin/text_notes_helpers.h"
#include "utils/file_utils.h"
#include "writer/text_message.h"

using pwr::PW_LOG_WARNING;

namespace {

// The argument is the sole value handed to the formatter, so `format` must hold exactly one %s.
void warn(const char* format, const std::string& argument) {
    if (pwr::logEnabled(PW_LOG_WARNING)) {
        pwr::logFormat(pwr::logTarget(PW_LOG_WARNING), PW_LOG_WARNING, format, argument.c_str());
    }
}

// A file written beside its name until finishTextOutput renames it; dropped, it
// is closed and removed.
struct StagedFile {
    explicit StagedFile(const std::string& path) : staged(std::make_unique<pwr::StagedOutput>(path)) {}
    ~StagedFile() {
        // This body runs before the members are destroyed, so the stream is closed while `staged`
        // still exists. A null handle means there is no stream to close.
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    // Two copies would close the same FILE* twice; fini therefore keeps these objects behind
    // unique_ptr in its map.
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Opens the staged file; false, with a warning naming `path`, when it cannot be made
    // or an open of `path` for writing would be refused.
    bool open() {
        const auto create = [this] { return staged->createForFinalPath(); };
        if (!pwr::openFileHandle(&file, staged->path().c_str(), create)) {
            // Keeps the destructor from closing whatever the refused open left in the handle.
            file = nullptr;
            warn("WARNING: Could not create %s\n", staged->path());
            return false;
        }
        return true;
    }
    bool finish() { return finishTextOutput(file, staged); }

    FILE* file = nullptr;
    std::unique_ptr<pwr::StagedOutput> staged;
};

}  // namespace

// The second base argument is the ending of the file names built here, as in
// "<base>_meta_vek.csv", while the capability announces plain ".csv".
VekTextWriter::VekTextWriter() : IntWriterV2("9d2aa443-e197-4628-9ed7-f7772a50828e", "_vek.csv") {
    auto* capability =
        new pwr::WriterPluginCapability({}, "vek-csv", "Write over-time data to *_vek.csv file.", ".csv", false);
    // The hidden bit is added to the flags the capability already has, so those are kept.
    capability->setFlags(capability->getFlags() | pwr::PluginCapability::c_flagHidden);
    addCapability(capability);
    // Both switches are read once, at construction. m_timelineTsc selects the heading of the time
    // column as well as the form of its cells, and the two have to agree within a table.
    m_timelineTsc = pwr::check_env("PW_DO_TIMELINE_TSC");
    m_residencyTicks = pwr::check_env("PW_DO_TIMELINE_RESIDENCY_TICKS");
}

VekTextWriter::~VekTextWriter() = default;

// fini leaves the messages, tags and metadata in place, so without this clearing a second run
// would write those of the first again. The continuous flag is ignored.
int VekTextWriter::init(const std::string& outputBase, bool) {
    resetTables();
    m_outputBase = outputBase;
    m_textMessages.clear();
    m_tableFileTags.clear();
    m_metricMetadata.clear();
    return 0;
}

// The blank line goes before each message, the first included: "a" then "b" gives "\n\na\n\nb", to
// which the file writers add one newline.
int VekTextWriter::writeMessage(const pwr::TextMessage& message) {
    m_textMessages += "\n\n" + message.getMessage();
    return 0;
}

// The rules are as long as the title in bytes. No newline follows the last one; the caller adds
// it.
std::string VekTextWriter::getTitleString(const std::string& title) {
    const std::string dashes(title.size(), '-');
    return dashes + "\n" + title + "\n" + dashes;
}

// Lowering comes before the prefix test, so "PMT-Socket" turns into "pmt-socket" and then
// "socket". One prefix is removed at most, and a tag of just "pmt-" becomes empty, which fini
// treats like no tag.
std::string VekTextWriter::deriveTag(const std::string& tag) {
    std::string derived;
    for (const char c : tag) {
        // tolower and isalnum are undefined for negative values other than EOF, which a plain char
        // above 127 can be; hence the cast here and below.
        derived += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (derived.rfind("pmt-", 0) == 0) {
        derived.erase(0, 4);
    }
    // Tags name files: keep them to plain name characters.
    for (char& c : derived) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
            c = '_';
        }
    }
    return derived;
}

// The tag is kept per table key, not per table: the last one passed for a key decides the file of
// all tables under that key when fini looks it up.
IntWriterV2::TableInfo* VekTextWriter::getStore(const std::string& title, std::uint64_t tableKey,
                                                const std::string& tag, std::uint64_t tableId,
                                                const std::string& emptyValue) {
    m_tableFileTags[tableKey] = tag;
    return getTable(tableKey, tableId, title, emptyValue);
}

// The first metric seen under a name supplies its entry, and later calls for that name return at
// once. A metric that yields no values gets no entry and is examined again on its next call.
int VekTextWriter::processMetaData(const pwr::Metric& metric) {
    if (m_metricMetadata.count(metric.getName()) != 0) {
        return 0;
    }
    std::vector<pwr::Data> values = metric.getFiniteSetValues();
    const auto& entities = metric.getEntities();
    if (!metric.getEntityDescriptorCombinations().empty() && !entities.empty()) {
        // Only the first entity's combinations are listed. With A/C0, A/C6 and B/C0 the entry
        // becomes "A C0" and "A C6", appended after any finite-set values.
        const pwr::EntityHandle* first = entities.front();
        for (const auto& combination : metric.getEntityDescriptorCombinations()) {
            if (combination.entity != first) {
                continue;
            }
            std::string text = first != nullptr ? first->getQualifiedName() + " " : std::string(" ");
            if (combination.descriptor != nullptr) {
                text += combination.descriptor->getName() + firstAttributeSuffix(combination.descriptor);
            }
            values.emplace_back(text);
        }
    }
    if (!values.empty()) {
        m_metricMetadata[metric.getName()] = std::move(values);
    }
    return 0;
}

// Adds one data point of the metric to the table for this derived quantity. Columns are set up
// when the first element arrives and reused by later calls through the indices kept in the table.
// At the first element without a value, or whose cell cannot be calculated, it returns 1 without
// completing the row or looking at the remaining elements.
int VekTextWriter::writeSampledGeneric(const pwr::Metric& metric, std::uint64_t tableId, Calculations calculation,
                                       const pwr::Quantity* quantity, const std::string& titleSuffix,
                                       const std::string& emptyValue) {
    processMetaData(metric);
    const std::string units = unitsSuffixFor(calculation, quantity);
    // The units text brings its own leading space, giving "Units: (usec)", or a bare "Units:" when
    // there is none.
    const std::string title = metric.getName() + titleSuffix + "\nUnits:" + units;
    TableInfo* table =
        getStore(title, metric.getMetricContainerId(), metric.getMetricContainerTag(), tableId, emptyValue);
    BackingStoreWrapper& store = *table->store;
    const pwr::Metric::DataPoint& data = metric.getData();
    // A point without elements completes a row but neither sets up columns nor advances the sample
    // count.
    if (data.elements.empty()) {
        store.rowComplete();
        return 0;
    }
    std::uint64_t rowTimestamp = 0;
    std::string cell;
    for (const pwr::DataElement* element : data.elements) {
        if (!table->columnsReady) {
            table->sampled.sampleNumber = store.addColumn("Sample #");
            table->sampled.time = store.addColumn(m_timelineTsc ? "Timestamp" : "Continuous Time (usec)");
            table->sampled.duration = store.addColumn("Duration (ms)");
            // Walking the entities and, within each, its combinations fixes the column order
            // before any value is placed, so the order in which elements arrive does not change
            // it.
            for (const pwr::EntityHandle* entity : metric.getEntities()) {
                const std::uint64_t entityId = entity != nullptr ? entity->getId() : 0;
                for (const auto& combination : metric.getEntityDescriptorCombinations()) {
                    if (combination.entity != entity) {
                        continue;
                    }
                    const std::uint64_t id = combination.descriptor != nullptr ? combination.descriptor->getId() : 0;
                    const std::uint64_t key = textwriter::valueKey(entityId, id);
                    // A combination listed twice keeps its first column; a second addColumn would
                    // leave that one without an index.
                    if (table->sampled.values.count(key) != 0) {
                        continue;
                    }
                    std::string name;
                    if (combination.descriptor != nullptr) {
                        name = (entity != nullptr ? entity->getQualifiedName() : std::string()) + " " +
                               combination.descriptor->getName() + firstAttributeSuffix(combination.descriptor);
                    }
                    table->sampled.values[key] = store.addColumn(name);
                }
            }
            table->columnsReady = true;
            table->sampleCount = 0;
        }
        // All elements of the call share data.timestamp, so the sample number and time are pushed
        // with the first element and not again for the others.
        if (data.timestamp != rowTimestamp) {
            rowTimestamp = data.timestamp;
            ++table->sampleCount;
            store.pushCell(std::to_string(table->sampleCount), table->sampled.sampleNumber);
            // Outside the TSC mode the time counts from the start of the collection: with a start
            // of 1000 and one tick per microsecond, timestamp 1100 prints as 100.00.
            store.pushCell(m_timelineTsc ? std::to_string(data.timestamp)
                                         : convertTicksToTime(data.timestamp - m_collectionStart, Microseconds),
                           table->sampled.time);
        }
        const pwr::EntityHandle* entity = element->getEntity();
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        const std::uint64_t key = textwriter::valueKey(entity != nullptr ? entity->getId() : 0,
                                                       descriptor != nullptr ? descriptor->getId() : 0);
        auto column = table->sampled.values.find(key);
        // Reached for elements whose pair was not among the declared combinations, such as any
        // element of a metric that declares none. Their column is added to the right of the
        // existing ones and remembered for later rows.
        if (column == table->sampled.values.end()) {
            std::string name = entity != nullptr ? entity->getQualifiedName() : std::string();
            if (descriptor != nullptr) {
                name += " " + descriptor->getName();
            }
            column = table->sampled.values.emplace(key, store.addColumn(name)).first;
        }
        const pwr::Data* value = element->getValue();
        if (value == nullptr ||
            calculateCell(metric, *value, element->getDuration(), calculation, cell, true) != 0) {
            return 1;
        }
        store.pushCell(cell, column->second);
        // Each element pushes its duration into the same column, so the row shows one duration:
        // three elements of 100 microseconds each print a single 0.10.
        store.pushCell(convertTicksToTime(element->getDuration(), Milliseconds), table->sampled.duration);
    }
    store.rowComplete();
    return 0;
}

// Unlike the sampled path, each entity and descriptor pair gets its own table, and each element
// its own row. All these tables share the container's key and therefore one file. An element that
// fails ends the call with 1; rows written for earlier elements stay.
int VekTextWriter::writeTracedMetric(const pwr::Metric& metric) {
    processMetaData(metric);
    const std::string units =
        metric.getQuantity() != nullptr ? " (" + metric.getQuantity()->toUnitsString() + ")" : std::string();
    const std::uint32_t metricId = metric.getMetricContainerId();
    for (const pwr::DataElement* element : metric.getData().elements) {
        const pwr::EntityHandle* entity = element->getEntity();
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        const std::uint64_t tableId = textwriter::columnKey(entity, descriptor);
        const std::string title = metric.getName() + " - " +
                                  (entity != nullptr ? entity->getQualifiedName() : std::string()) + "\nUnits:" + units;
        TableInfo* table = getStore(title, metricId, metric.getMetricContainerTag(), tableId, "n/a");
        const pwr::Data* value = element->getValue();
        const pwr::DataHandle* handle = nullptr;
        // Stays null for a missing value, for a value that is not a handle and for a handle to
        // something other than a descriptor, so the one test below covers all three.
        const pwr::DataDescriptor* state = nullptr;
        if (value != nullptr && value->toHandle(handle) == 0) {
            state = dynamic_cast<const pwr::DataDescriptor*>(handle);
        }
        if (state == nullptr) {
            if (pwr::logEnabled(PW_LOG_WARNING)) {
                pwr::logText(pwr::logTarget(PW_LOG_WARNING), PW_LOG_WARNING,
                             "WARNING: VEK writer plugin: Unable to retrieve DataHandle\n");
            }
            return 1;
        }
        if (!table->columnsReady && setUpTracedColumns(metric, *element, state, *table, true, true) != 0) {
            return 1;
        }
        if (writeTracedRow(metric, *element, state, *table, true, true) != 0) {
            return 1;
        }
    }
    return 0;
}

// The heading is written even when no metric left metadata. Metrics follow in name order, since
// the map is sorted, and each value is followed by a comma, the last included: "Res,A C0,A C6,".
int VekTextWriter::flushMetaData() {
    StagedFile file(m_outputBase + "_meta" + m_extension);
    if (!file.open()) {
        return 1;
    }
    std::fprintf(file.file, "%s\n", m_textMessages.c_str());
    std::fprintf(file.file, "%s\n", getTitleString("Metric Metadata").c_str());
    for (const auto& metric : m_metricMetadata) {
        if (metric.second.empty()) {
            continue;
        }
        std::string line = metric.first + ",";
        for (const pwr::Data& value : metric.second) {
            std::string text;
            value.toFormattedString(text);
            line += text + ",";
        }
        std::fprintf(file.file, "%s\n", line.c_str());
    }
    return file.finish() ? 0 : 1;
}

// Every file is written beside its name and renamed once complete. When a table
// file cannot be made, the tables written so far stay in their files and the
// remaining ones are not written.
int VekTextWriter::fini() {
    // The metadata file comes first, and when it fails no table file is attempted.
    if (flushMetaData() != 0) {
        if (pwr::logEnabled(PW_LOG_WARNING)) {
            pwr::logText(pwr::logTarget(PW_LOG_WARNING), PW_LOG_WARNING,
                         "WARNING: VEK writer plugin could not flush metadata file\n");
        }
        return 1;
    }
    // Tags that derive one file name share one file.
    std::map<std::string, std::unique_ptr<StagedFile>> files;
    int result = 0;
    for (auto& key : m_tables) {
        // A key without a tag and a tag that derives to nothing both lead to "<base>_vek.csv";
        // "PMT-Pkg" leads to "<base>_pkg_vek.csv".
        const auto tag = m_tableFileTags.find(key.first);
        const std::string derived = tag == m_tableFileTags.end() ? std::string() : deriveTag(tag->second);
        const std::string path =
            derived.empty() ? m_outputBase + m_extension : m_outputBase + "_" + derived + m_extension;
        auto file = files.find(path);
        // The first table for a path opens the file and writes the messages; later tables for that
        // path are appended without repeating them.
        if (file == files.end()) {
            auto made = std::make_unique<StagedFile>(path);
            if (!made->open()) {
                // Leaves the loop instead of the method, because the files already open still have
                // to be finished below; returning here would drop them.
                result = 1;
                break;
            }
            file = files.emplace(path, std::move(made)).first;
            std::fprintf(file->second->file, "%s\n", m_textMessages.c_str());
        }
        for (auto& table : key.second) {
            table.second.store->flush(file->second->file, ",", false);
        }
    }
    // Files are finished only after the table loop, since a later key may derive a path that is
    // already open. One that fails sets the result but does not keep the others from being
    // finished.
    for (auto& file : files) {
        if (!file.second->finish()) {
            result = 1;
        }
    }
    return result;
}

// `text` is assigned only once a type has been matched, so each return of 1 leaves it as it was.
std::uint64_t getStringFromData_i(const pwr::Data* value, std::string* text) {
    if (value == nullptr || text == nullptr) {
        return 1;
    }
    std::ostringstream out;
    switch (value->getType()) {
    case pwr::DataType::INT: {
        long v = 0;
        value->toInt(v);
        out << v;
        break;
    }
    case pwr::DataType::UINT: {
        unsigned long v = 0;
        value->toUInt(v);
        out << v;
        break;
    }
    // The stream's default precision of six significant digits applies, so 1234567.0 becomes
    // "1.23457e+06".
    case pwr::DataType::REAL: {
        double v = 0;
        value->toReal(v);
        out << v;
        break;
    }
    // The spaces around the dash keep a negative bound readable: -1 and 2 give "-1 - 2".
    case pwr::DataType::INT_RANGE: {
        std::pair<long, long> v;
        value->toIntRange(v);
        out << v.first << " - " << v.second;
        break;
    }
    case pwr::DataType::UINT_RANGE: {
        std::pair<unsigned long, unsigned long> v;
        value->toUIntRange(v);
        out << v.first << " - " << v.second;
        break;
    }
    case pwr::DataType::REAL_RANGE: {
        std::pair<double, double> v;
        value->toRealRange(v);
        out << v.first << " - " << v.second;
        break;
    }
    case pwr::DataType::STRING: {
        std::string v;
        value->toString(v);
        *text = v;
        return 0;
    }
    default:
        return 1;
    }
    *text = out.str();
    return 0;
}
