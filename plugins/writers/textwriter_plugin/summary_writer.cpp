/*
 * Spools tables and texts into temp files while messages arrive and leaves the assembly of the
 * report to fini. A table's first message writes its title and headers, and later ones append rows
 * to the same file. Container messages supply headers, notes and feature tags, which may come
 * after the tables they belong to. For that reason the container list and the tag map are gathered
 * along the way and handed over only at the end.
 */
#include "textwriter_plugin/summary_writer.h"

#include <algorithm>

#include "messages/table_message.h"
#include "plugins/writer_plugin_capability.h"
#include "writer/metric_container_info_message.h"
#include "writer/text_message.h"

namespace {

// Shared fields count once and the others once per entity: 1 shared field, 2 entities and 3 fields
// give 1 + 2 * 3 = 7. A table without entities is counted as if it had one, here 1 + 3 = 4.
int columnCount(const pwr::TableMessage& table) {
    const unsigned entities = std::max<unsigned>(table.getEntityCount(), 1);
    return static_cast<int>(table.getSharedHandleCount() + entities * table.getHandleCount());
}

}  // namespace

SummaryWriter::SummaryWriter() : TextWriter("108d88ba-5ee4-11e4-aa15-123b93f75cba") {
    addCapability(new pwr::WriterPluginCapability({0}, "sum",
                                                  "Write summary reports for all collected metrics to CSV file [default]",
                                                  ".csv", false));
    m_impl = std::make_unique<TextWriterImpl>(", ", ".csv");
}

int SummaryWriter::init(const std::string& outputBase, bool continuous) {
    m_console = outputBase == "console";
    // List, set and map are emptied together. An id left in m_listed would keep its container out
    // of the new run's list.
    m_metricList.clear();
    m_listed.clear();
    m_featureMap.clear();
    return TextWriter::init(outputBase, continuous);
}

int SummaryWriter::fini() {
    // The order has to be set before m_impl->fini(), and not earlier, since containers can be
    // added up to the last message.
    m_impl->setOrdering(m_metricList, m_featureMap);
    return m_impl->fini();
}

void SummaryWriter::addToMetricList_i(std::uint32_t containerId) {
    // The set filters out repeats while the vector keeps the order of first arrival: ids 50, 70,
    // 50 give the list 50, 70.
    if (m_listed.insert(containerId).second) {
        m_metricList.push_back(containerId);
    }
}

int SummaryWriter::writeMessage(const pwr::TableMessage& table) {
    // Matches the table class 0 announced in the constructor. Tables of other classes are ignored,
    // which counts as success.
    if (table.getTableClass() != 0) {
        return 0;
    }
    addToMetricList_i(table.getMetricContainerId());
    bool created = false;
    // Both ids form the key, so two tables of one container get separate files, while repeated
    // messages of one table meet in the same file.
    TempFileManager* file =
        m_impl->getTempFile(makeCombinedId(table.getMetricContainerId(), table.getId()), created, columnCount(table));
    return file == nullptr ? 1 : handleTableMessage(table, file, created);
}

int SummaryWriter::handleTableMessage(const pwr::TableMessage& table, TempFileManager* file, bool created) {
    if (created) {
        file->setEcho(m_console);
        // The order of the calls is the order in the file, and the first failure stops the rest.
        // This runs only for a new file, so rows added later are not preceded by another heading.
        if (m_impl->handleTitle(&table, file) != 0 || m_impl->handleFieldHeaders(&table, file, 0) != 0 ||
            m_impl->handleFieldMetadata(&table, file, 0) != 0) {
            return 1;
        }
        if (table.getTextNotes() != nullptr && m_impl->handlePerTableTextNotes(&table) != 0) {
            return 1;
        }
    }
    // A message of type 0 stops here with success: it can create the table's heading but adds no
    // row.
    if (table.getTableMessageType() == 0) {
        return 0;
    }
    return m_impl->handleData(&table, nullptr, file, 0);
}

int SummaryWriter::writeMessage(const pwr::TextMessage& message) {
    // Header texts gather in one file and other texts in a second, so each kind stays together
    // however the messages are mixed.
    const std::uint64_t key = message.getMessageType() == pwr::MESSAGE_HEADER_TEXT ? TextWriterImpl::c_headerTextKey
                                                                                  : TextWriterImpl::c_freeTextKey;
    bool created = false;
    TempFileManager* file = m_impl->getTempFile(key, created, 1);
    if (file == nullptr) {
        return 1;
    }
    if (created) {
        file->setEcho(m_console);
    }
    file->pushRecord(message.getMessage());
    return 0;
}

// Each part is stored only if the message carries it, so a message without a header or notes makes
// no call that could replace ones set before.
int SummaryWriter::writeMessage(const pwr::MetricContainerInfoMessage& message) {
    const std::uint32_t containerId = message.getMetricContainerId();
    if (message.getTextInfo() != nullptr) {
        m_impl->setContainerNotes(containerId, *message.getTextInfo());
    }
    if (!message.getContainerHeader().empty()) {
        m_impl->setContainerHeader(containerId, message.getContainerHeader());
    }
    if (!message.getMetricFeatureTag().empty() && !message.getMetricContainerTag().empty()) {
        m_featureMap[message.getMetricFeatureTag()][message.getMetricContainerTag()] = containerId;
    }
    const pwr::TableMessage* info = message.getStaticTableRowInfo();
    if (info != nullptr) {
        // Lists the container even if it never sends a summary table.
        addToMetricList_i(containerId);
        bool created = false;
        TempFileManager* file = m_impl->getTempMetricInfoFile(info, created, 0);
        if (file == nullptr) {
            return 1;
        }
        handleTableMessage(*info, file, created);
    }
    return 0;
}
