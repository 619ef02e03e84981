/*
 * Gathers one collection in keyed maps and turns it into a single delimited report. init clears
 * that state and opens the output; callers then fetch a spool per table and fill it through the
 * handle methods, while notes, headers and the ordering are stored beside it. fini needs an open
 * output and an ordering: it flushes the two reserved texts, then each container's spools in
 * layout order, and closes the report. Failed flushes add up in m_result, which decides fini's
 * answer. TextWriter forwards to this implementation and answers 1 while it has none.
 */
#include "textwriter_plugin/text_writer.h"

#include <algorithm>
#include <deque>

#include "base/log.h"
#include "entity/entity_handle.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "messages/table_message.h"
#include "writer/text_message.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// Shared fields take one column each and the others one per entity; a table without entities still
// gets one. With 2 shared fields, 4 others and 3 entities that is 2 + 3 * 4 = 14.
int columnCount(const pwr::TableMessage& table) {
    const unsigned entities = std::max<unsigned>(table.getEntityCount(), 1);
    return static_cast<int>(table.getSharedHandleCount() + entities * table.getHandleCount());
}

}  // namespace

TextWriterImpl::TextWriterImpl(const std::string& delimiter, const std::string& extension)
    : m_delimiter(delimiter), m_extension(extension), m_parser(pwr::WriterInterfaceConfigFileParser::instance()) {}

// Only a report that fini did not finish is still open here. The stream closes in the body, before
// the staged member is destroyed.
TextWriterImpl::~TextWriterImpl() {
    if (m_output != nullptr) {
        std::fclose(m_output);
    }
}

// Leaves the output alone, as reopenTextOutput closes it. Clearing the maps destroys the spools,
// so pointers handed out by getTempFile and getTempMetricInfoFile end here.
void TextWriterImpl::resetCollectionState_i() {
    m_tableFiles.clear();
    m_containerInfoFiles.clear();
    m_tableNotes.clear();
    m_containerNotes.clear();
    m_containerHeaders.clear();
    m_hasOrdering = false;
    m_metricList.clear();
    m_featureMap.clear();
    m_result = 0;
}

int TextWriterImpl::init(const std::string& outputBase) {
    resetCollectionState_i();
    m_outputPath = outputBase + m_extension;
    return reopenTextOutput(m_output, m_staged, m_outputPath) ? 0 : 1;
}

// Keeps copies and raises the flag without which fini refuses to write, even when the list is
// empty.
void TextWriterImpl::setOrdering(const MetricList& metricList, const FeatureMap& featureMap) {
    m_metricList = metricList;
    m_featureMap = featureMap;
    m_hasOrdering = true;
}

// The map owns the spool and the caller borrows it. `columns` counts only on the first call for a
// key; `created` tells the caller whether the spool is new.
TempFileManager* TextWriterImpl::getTempFile(std::uint64_t key, bool& created, int columns) {
    auto found = m_tableFiles.find(key);
    created = found == m_tableFiles.end();
    if (created) {
        found = m_tableFiles.emplace(key, std::make_unique<TempFileManager>(columns)).first;
    }
    return found->second.get();
}

// Information tables live in their own map, so one may share its key with a data table. The extra
// columns make room for cells the table message does not describe itself.
TempFileManager* TextWriterImpl::getTempMetricInfoFile(const pwr::TableMessage* table, bool& created,
                                                       int extraColumns) {
    const std::uint64_t key = makeCombinedId(table->getMetricContainerId(), table->getId());
    auto found = m_containerInfoFiles.find(key);
    created = found == m_containerInfoFiles.end();
    if (created) {
        found = m_containerInfoFiles.emplace(key, std::make_unique<TempFileManager>(columnCount(*table) + extraColumns))
                    .first;
    }
    return found->second.get();
}

int TextWriterImpl::handleTitle(const pwr::TableMessage* table, TempFileManager* file) {
    std::string units;
    const bool hasUnits = pwr::TableMessage::quantityToUnits(table->getQuantity(), units, " (units = ", ")");
    file->setTitle(hasUnits ? table->getTitle() + units : table->getTitle());
    return 0;
}

// Column order must match handleData: leading blanks, shared fields, then each other field
// repeated once per entity. Two fields A and B over two entities give A, A, B, B.
int TextWriterImpl::handleFieldHeaders(const pwr::TableMessage* table, TempFileManager* file, int leadingColumns) {
    if (!table->hasFieldHeaders()) {
        return 0;
    }
    int column = 0;
    for (; column < leadingColumns; ++column) {
        file->pushString(nullptr, std::string(), column);
    }
    for (auto it = table->sharedHandleBegin(); it != table->sharedHandleEnd(); ++it) {
        file->pushString(nullptr, (*it)->getHeader(), column++);
    }
    const unsigned repeat = std::max<unsigned>(table->getEntityCount(), 1);
    for (auto it = table->handleBegin(); it != table->handleEnd(); ++it) {
        for (unsigned i = 0; i < repeat; ++i) {
            file->pushString(nullptr, (*it)->getHeader(), column++);
        }
    }
    return 0;
}

// Writes two rows from the same starting column, the field names and then dashes as long as each
// name, so "Temp" is followed by "----". Names are collected first because both rows need them.
int TextWriterImpl::handleFieldMetadata(const pwr::TableMessage* table, TempFileManager* file, int firstColumn) {
    std::vector<std::string> names;
    for (auto it = table->sharedHandleBegin(); it != table->sharedHandleEnd(); ++it) {
        names.push_back((*it)->getFieldName());
    }
    for (auto it = table->handleBegin(); it != table->handleEnd(); ++it) {
        if (table->getEntityCount() == 0) {
            names.push_back((*it)->getFieldName());
            continue;
        }
        // Entities run inside the field loop, the order handleData uses, so each qualified name
        // stands over its own values.
        for (auto entity = table->entityBegin(); entity != table->entityEnd(); ++entity) {
            names.push_back((*entity)->getQualifiedName() + " " + (*it)->getFieldName());
        }
    }
    int column = firstColumn;
    for (const std::string& name : names) {
        file->pushString(nullptr, name, column++);
    }
    column = firstColumn;
    for (const std::string& name : names) {
        file->pushString(nullptr, getDelimiter(name.size()), column++);
    }
    return 0;
}

// Pushes one row of cells and answers 1 if a field could not be read, though the rest of the row
// is still written.
int TextWriterImpl::handleData(const pwr::TableMessage* table, const pwr::EntityHandle* entity,
                               TempFileManager* file, int firstColumn) {
    int result = 0;
    int column = firstColumn;
    // Each call uses up one column whatever the outcome: "Invalid" for a failed read, an empty
    // cell for an unset value. Skipping a cell would shift the later ones under the wrong headers.
    auto push = [&](int got, bool isSet, const std::string& text) {
        if (got != 0) {
            result = 1;
        }
        file->pushString(entity, got != 0 ? std::string("Invalid") : (isSet ? text : std::string()), column++);
    };
    std::string text;
    bool isSet = false;
    for (auto it = table->sharedHandleBegin(); it != table->sharedHandleEnd(); ++it) {
        const int got = table->getFieldAsString(*it, text, isSet);
        push(got, isSet, text);
    }
    for (auto it = table->handleBegin(); it != table->handleEnd(); ++it) {
        if (table->getEntityCount() == 0) {
            const int got = table->getFieldAsString(*it, text, isSet);
            push(got, isSet, text);
            continue;
        }
        for (auto row = table->entityBegin(); row != table->entityEnd(); ++row) {
            const int got = table->getFieldAsString(*row, *it, text, isSet);
            push(got, isSet, text);
        }
    }
    return result;
}

int TextWriterImpl::handlePerTableTextNotes(const pwr::TableMessage* table) {
    // Keyed by table id alone, so a table seen in several containers shares one set of notes, and
    // the latest replaces the earlier.
    m_tableNotes[table->getId()] = *table->getTextNotes();
    return 0;
}

// Orders the collected containers by the output layout and puts those it does not mention at the
// end. With 1, 2, 3 collected and a layout naming 3 then 1, the result is 3, 1, 2.
std::vector<std::uint32_t> TextWriterImpl::finalOrder_i() {
    std::deque<std::string> features;
    // Without an explicit feature order all known prefixes are used; if these are missing too, the
    // error is logged and the containers keep their first-seen order.
    if (!m_parser->getFeatureOrder(features) || features.empty()) {
        features.clear();
        if (!m_parser->getAllFeaturePrefixes(features) || features.empty()) {
            features.clear();
            PW_LOG(PW_LOG_ERROR, "ERROR: No entries present for metrics in the output config file. Shouldn't happen!\n");
        }
    }
    std::vector<std::uint32_t> ordered;
    MetricList remaining = m_metricList;
    for (const std::string& feature : features) {
        std::deque<std::string> containers;
        m_parser->getMetricOrderForFeature(containers, feature);
        const auto tags = m_featureMap.find(feature);
        if (tags == m_featureMap.end()) {
            continue;
        }
        for (const std::string& container : containers) {
            const auto id = tags->second.find(container);
            if (id == tags->second.end()) {
                continue;
            }
            const auto listed = std::find(remaining.begin(), remaining.end(), id->second);
            // Taking the id out of `remaining` keeps a container that the layout names twice from
            // being placed twice, and skips ids that were not collected.
            if (listed != remaining.end()) {
                remaining.erase(listed);
                ordered.push_back(id->second);
            }
        }
    }
    ordered.insert(ordered.end(), remaining.begin(), remaining.end());
    return ordered;
}

// Writes one container: header, opening notes and information tables, then data tables with their
// own notes, then closing notes.
void TextWriterImpl::processPerMetricTables(std::uint32_t containerId, std::uint32_t previousContainerId) {
    const auto notes = m_containerNotes.find(containerId);
    // The container id fills the upper half of a key, so its tables are neighbours in the sorted
    // map. Container 5 spans 0x500000000 to 0x5FFFFFFFF, both ends included.
    const std::uint64_t first = makeCombinedId(containerId, 0);
    const std::uint64_t last = makeCombinedId(containerId, 0xFFFFFFFFu);
    const auto header = m_containerHeaders.find(containerId);
    if (containerId != previousContainerId && header != m_containerHeaders.end()) {
        // A container has a header once its metric was finalised with data.
        // Without one, its opening notes and information table are left out;
        // its tables and closing notes are written below.
        processMetricContainerHeader(m_output, header->second);
        if (notes != m_containerNotes.end()) {
            processPreMetricTextNotes(m_output, notes);
        }
        for (auto it = m_containerInfoFiles.lower_bound(first); it != m_containerInfoFiles.end() && it->first <= last;
             ++it) {
            m_result |= it->second->flush(m_output, m_delimiter);
        }
    }
    for (auto it = m_tableFiles.lower_bound(first); it != m_tableFiles.end() && it->first <= last; ++it) {
        // Both reserved keys fall in the range of container 0xFFFFFFFF, and fini has flushed them
        // already.
        if (it->first == c_headerTextKey || it->first == c_freeTextKey) {
            continue;
        }
        const auto tableNotes = m_tableNotes.find(extractTableIdFromCombinedId(it->first));
        if (tableNotes != m_tableNotes.end()) {
            processPreTableTextNotes(m_output, tableNotes);
        }
        // Results are OR-ed so that a later success cannot hide an earlier failure, and the
        // remaining tables are still written.
        m_result |= it->second->flush(m_output, m_delimiter);
        if (tableNotes != m_tableNotes.end()) {
            processPostTableTextNotes(m_output, tableNotes);
        }
    }
    if (notes != m_containerNotes.end()) {
        processPostMetricTextNotes(m_output, notes);
    }
}

// Succeeds at most once per init, because finishing leaves m_output null and another call stops at
// the first check. A return for missing ordering leaves the output open for the next init or the
// destructor.
int TextWriterImpl::fini() {
    if (m_output == nullptr) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, PW_LOG_WARNING, "WARNING: Output file does not exist!\n");
        return 1;
    }
    if (!m_hasOrdering) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, PW_LOG_WARNING,
                   "WARNING: Metric ordering information does not exist. Cannot proceed!\n");
        return 1;
    }
    const std::vector<std::uint32_t> order = finalOrder_i();
    // The order is spelled out because the map sorts c_freeTextKey, the smaller key, ahead of the
    // header texts.
    for (const std::uint64_t key : {c_headerTextKey, c_freeTextKey}) {
        const auto text = m_tableFiles.find(key);
        if (text != m_tableFiles.end()) {
            m_result |= text->second->flush(m_output, m_delimiter);
        }
    }
    // Starts at the highest id to stand for "no container yet", so the first one differs from it
    // and gets its header.
    std::uint32_t previous = 0xFFFFFFFFu;
    for (const std::uint32_t id : order) {
        processPerMetricTables(id, previous);
        previous = id;
    }
    // Runs even after a failed flush, so the report can reach its final name while fini still
    // answers 1.
    if (!finishTextOutput(m_output, m_staged)) {
        return 1;
    }
    // A table that could not be spooled whole leaves the report incomplete.
    return m_result != 0 ? 1 : 0;
}

TextWriter::TextWriter(const std::string& uuid) : WriterPlugin(uuid) {}

TextWriter::~TextWriter() = default;

int TextWriter::init(const std::string& outputBase, bool) { return m_impl ? m_impl->init(outputBase) : 1; }

int TextWriter::fini() { return m_impl ? m_impl->fini() : 1; }

int TextWriter::writeMessage(const pwr::TextMessage& message) {
    if (!m_impl) {
        return 1;
    }
    bool created = false;
    // Messages with the same id share one spool and become successive records of it.
    TempFileManager* file = m_impl->getTempFile(message.getId(), created, 1);
    return file == nullptr ? 1 : (file->pushRecord(message.getMessage()), 0);
}

// System messages leave no trace in the report and count as handled.
int TextWriter::writeMessage(const pwr::SystemMessage&) { return 0; }
