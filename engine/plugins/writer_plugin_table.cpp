/*
 * Turns a table message into a list of column titles and a matching list of cell values. Both
 * methods walk the shared handles first and then every handle for each entity, or just the handles
 * when there are no entities. That order must stay the same in both, because a value belongs to
 * the title at the same position: one shared handle, two entities and three handles give 1 + 2 * 3
 * = 7 columns.
 */
#include "data/attribute.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "messages/table_message.h"
#include "plugins/writer_plugin.h"

namespace {

// A null handle still gets an empty title, which keeps later columns in line with their values.
std::string handleName(const pwr::DataHandle* handle) { return handle != nullptr ? handle->getName() : std::string(); }

// The table-wide value of a handle; "Invalid" for a null handle or a failed look-up.
std::string sharedValue(const pwr::TableMessage& table, const pwr::DataHandle* handle) {
    std::string value = "Invalid";
    if (handle == nullptr) {
        return value;
    }
    std::string text;
    bool isSet = false;
    // A successful look-up of an unset field gives an empty cell, which differs from the "Invalid"
    // of a failed one.
    if (table.getFieldAsString(handle, text, isSet) == 0) {
        value = isSet ? text : std::string();
    }
    return value;
}

}  // namespace

void WriterPlugin::getColumnTitles(const pwr::TableMessage& table, std::deque<std::string>& titles) const {
    for (auto it = table.sharedHandleBegin(); it != table.sharedHandleEnd(); ++it) {
        titles.push_back(handleName(*it));
    }
    if (table.getEntityCount() == 0) {
        for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
            titles.push_back(handleName(*it));
        }
        return;
    }
    // With a single handle the entity name alone tells the columns apart, so it replaces the
    // handle name; a null entity falls back to the handle name.
    const bool oneHandle = table.getHandleCount() == 1;
    for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
        for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
            const pwr::DataHandle* handle = *it;
            std::string title = oneHandle && *entity != nullptr ? (*entity)->getName() : handleName(handle);
            if (*entity != nullptr && handle != nullptr && handle->getHandleType() == pwr::HANDLE_ATTRIBUTE) {
                const auto* attribute = dynamic_cast<const pwr::Attribute*>(handle);
                // A quantity that converts to 0 adds no units to the title.
                if (attribute != nullptr && attribute->getQuantity() != nullptr &&
                    attribute->getQuantity()->toQuantity() != 0) {
                    title += attribute->getQuantity()->toUnitsString();
                }
            }
            titles.push_back(title);
        }
    }
}

void WriterPlugin::getRowValues(const pwr::TableMessage& table, std::deque<std::string>& values) const {
    for (auto it = table.sharedHandleBegin(); it != table.sharedHandleEnd(); ++it) {
        values.push_back(sharedValue(table, *it));
    }
    if (table.getEntityCount() == 0) {
        for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
            values.push_back(sharedValue(table, *it));
        }
        return;
    }
    for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
        for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
            std::string text;
            bool isSet = false;
            // Only a null entity or a failed look-up falls back to the table-wide value; a field
            // that is found but unset stays an empty cell.
            if (*entity != nullptr && table.getFieldAsString(*entity, *it, text, isSet) == 0) {
                values.push_back(isSet ? text : std::string());
            } else {
                values.push_back(sharedValue(table, *it));
            }
        }
    }
}
