/*
 * Turns each message into text lines that tests can compare. A table is written as a title and
 * column line the first time its id is seen, then as one row line per push that carries data.
 * Table lines go into tableLines and are copied to lines, which also takes the other recorded
 * messages in order of arrival. The `fail` flag changes the return value alone, so a failing
 * writer still records.
 */
#include "messages/testing/table_dump_writer.h"

#include <algorithm>

#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "messages/metric.h"
#include "messages/table_message.h"
#include "writer/metric_container_info_message.h"
#include "writer/text_message.h"

namespace hxtest {

namespace {

// Puts the separator before every part but the first, so an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i ? " | " : "") + parts[i];
    }
    return text;
}

// A null entity selects the read without a row. A refused read and a cell without a value both
// come out as "-".
std::string cell(const pwr::TableMessage& table, const pwr::EntityHandle* entity, const pwr::DataHandle* handle) {
    std::string text;
    bool valid = false;
    const int result = entity ? table.getFieldAsString(entity, handle, text, valid)
                              : table.getFieldAsString(handle, text, valid);
    return result == 0 && valid ? text : "-";
}

}  // namespace

int TableDumpWriter::writeMessage(const pwr::TableMessage& table) {
    // An index is kept instead of an iterator because the pushes below may reallocate the vector.
    const std::size_t before = tableLines.size();
    if (std::find(seenTables.begin(), seenTables.end(), table.getId()) == seenTables.end()) {
        seenTables.push_back(table.getId());
        tableLines.push_back("table: " + table.getTitle());
        std::vector<std::string> columns;
        for (auto it = table.sharedHandleBegin(); it != table.sharedHandleEnd(); ++it) {
            columns.push_back("*" + (*it)->getName());
        }
        for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
            columns.push_back((*it)->getName());
        }
        tableLines.push_back("columns: " + join(columns));
    }
    // At type 0 the table would refuse every read with a warning, so the push is counted and no
    // row is written.
    if (table.getTableMessageType() == 0) {
        ++headerOnlyPushes;
    } else {
        std::vector<std::string> shared;
        for (auto it = table.sharedHandleBegin(); it != table.sharedHandleEnd(); ++it) {
            shared.push_back(cell(table, nullptr, *it));
        }
        // Without entities, shared and per-row cells form one flat list, such as "row: 1 | 2".
        if (table.getEntityCount() == 0) {
            for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
                shared.push_back(cell(table, nullptr, *it));
            }
            tableLines.push_back("row: " + join(shared));
        } else {
            // With entities, the shared cells lead and each entity names its own group, such as
            // "row: 7 || a: 1 | - ; b: 3 | 4".
            std::string head = shared.empty() ? std::string() : join(shared) + " || ";
            std::vector<std::string> rows;
            for (auto e = table.entityBegin(); e != table.entityEnd(); ++e) {
                std::vector<std::string> values;
                for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
                    values.push_back(cell(table, *e, *it));
                }
                rows.push_back((*e)->getName() + ": " + join(values));
            }
            std::string all;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                all += (i ? " ; " : "") + rows[i];
            }
            tableLines.push_back("row: " + head + all);
        }
    }
    // Copies what this call added, so the combined record keeps tables in sequence with the other
    // messages.
    lines.insert(lines.end(), tableLines.begin() + static_cast<std::ptrdiff_t>(before), tableLines.end());
    return fail ? 1 : 0;
}

int TableDumpWriter::writeMessage(const pwr::TextMessage& message) {
    lines.push_back((message.getMessageType() == pwr::MESSAGE_HEADER_TEXT ? "header: " : "text: ") +
                    message.getMessage());
    return fail ? 1 : 0;
}

// Id messages are counted but leave no line, so they do not show up in dump().
int TableDumpWriter::writeMessage(const pwr::IdMessage&) {
    ++idMessages;
    return fail ? 1 : 0;
}

// Writes the whole point on one line. An element for entity a with descriptor d, value 42 and
// duration 10 reads " a/d=42(10)", and the "/d" part is dropped when there is no descriptor.
int TableDumpWriter::writeMessage(const pwr::Metric& metric) {
    ++metricCalls;
    const auto& point = metric.getData();
    std::string text = "point " + metric.getName() + " @" + std::to_string(point.timestamp) + ":";
    for (const pwr::DataElement* element : point.elements) {
        std::string value;
        element->getValue()->toFormattedString(value);
        text += " " + element->getEntity()->getName();
        if (element->getDescriptor() != nullptr) {
            text += "/" + element->getDescriptor()->getName();
        }
        text += "=" + value + "(" + std::to_string(element->getDuration()) + ")";
        // Recorded for each element, so positions match the elements across all points written so
        // far.
        pointDescriptors.push_back(element->getDraloDescriptor());
    }
    lines.push_back(text);
    return fail ? 1 : 0;
}

// The header text itself is not recorded, just a trailing " header" when there is one.
int TableDumpWriter::writeMessage(const pwr::MetricContainerInfoMessage& message) {
    lines.push_back("container " + std::to_string(message.getMetricContainerId()) + " tag=" +
                    message.getMetricFeatureTag() + " timeline=" +
                    std::to_string(static_cast<int>(message.getTimelineTableToDisplay())) +
                    (message.getContainerHeader().empty() ? "" : " header"));
    return fail ? 1 : 0;
}

// Every line ends in a newline, the last one included, so expected texts must end in one too. With
// nothing recorded the result is empty.
std::string TableDumpWriter::dump() const {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::string TableDumpWriter::tables() const {
    std::string text;
    for (const auto& line : tableLines) {
        text += line + "\n";
    }
    return text;
}

}  // namespace hxtest
