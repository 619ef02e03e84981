/*
 * Passes each call on to a TableObject, which holds the actual rows, columns and cells. A message
 * either owns its table or views another message's. Calls that build or fill go through m_owned
 * and are refused on a view with 1 or a null cell, while reads go through m_table and work for
 * both.
 */
#include "messages/table_message.h"

#include "data/description.h"
#include "data/quantity.h"

namespace pwr {

// m_owned must be initialized before m_table, which takes its pointer. The table receives `this`
// while the message is still under construction.
TableMessage::TableMessage(const std::string& title, const Quantity* quantity)
    : m_owned(std::make_unique<TableObject>(this, title, quantity)), m_table(m_owned.get()) {}

// m_owned stays null, which is what makes this a view. A view of a view points straight at the
// same table. The notes pointer is copied once, so notes set on the source later do not reach the
// view.
TableMessage::TableMessage(const TableMessage* source) : m_table(&source->getTable()), m_textNotes(source->m_textNotes) {
    addParentMessage(source->getId());
}

TableMessage::~TableMessage() = default;

// Works on a view as well, where it changes the view's notes and leaves the source's alone.
int TableMessage::setTextNotes(const TextNotes* notes) {
    m_textNotes = notes;
    return 0;
}

int TableMessage::addField(const std::string& name, DataType type, bool shared) {
    return addField(FieldDescription(name, ""), type, shared);
}

int TableMessage::addField(const std::string& name, DataType type, const Formatter& formatter, bool shared) {
    return addField(FieldDescription(name, ""), type, formatter, shared);
}

// A null formatter tells the table that the caller chose none.
int TableMessage::addField(const Description& description, DataType type, bool shared) {
    return m_owned ? m_owned->addField(description, type, nullptr, shared) : 1;
}

int TableMessage::addField(const Description& description, DataType type, const Formatter& formatter, bool shared) {
    return m_owned ? m_owned->addField(description, type, &formatter, shared) : 1;
}

int TableMessage::addField(const Field* field, DataType type, bool shared) {
    return m_owned ? m_owned->addField(field, type, nullptr, shared) : 1;
}

int TableMessage::addField(const Field* field, DataType type, const Formatter& formatter, bool shared) {
    return m_owned ? m_owned->addField(field, type, formatter.clone().release(), shared) : 1;
}

int TableMessage::addEntity(const EntityHandle* entity) { return m_owned ? m_owned->addEntity(entity) : 1; }

int TableMessage::createTable() { return m_owned ? m_owned->createTable() : 1; }

int TableMessage::resetData() { return m_owned ? m_owned->resetData() : 1; }

int TableMessage::addValidValue_i(const EntityHandle* entity, const DataHandle* handle) {
    return m_owned ? m_owned->addValidValue(entity, handle) : 1;
}

Data* TableMessage::getDataToSet_i(unsigned int fieldIndex) {
    return m_owned ? m_owned->getDataToSet(fieldIndex) : nullptr;
}

// On a view `field` is left as it was, so callers should set it to null first and test the
// returned cell before using it.
Data* TableMessage::getDataToSet_i(const EntityHandle* entity, unsigned int fieldIndex, const DataHandle*& field) {
    return m_owned ? m_owned->getDataToSet(entity, static_cast<int>(fieldIndex), field) : nullptr;
}

int TableMessage::getFieldAsString(const DataHandle* handle, std::string& out, bool& valid) const {
    return m_table->getFieldAsString(handle, out, valid);
}

int TableMessage::getFieldValue(const DataHandle* handle, const Data*& out, bool& valid) const {
    return m_table->getFieldValue(handle, out, valid);
}

int TableMessage::getFieldAsString(const EntityHandle* entity, const DataHandle* handle, std::string& out,
                                   bool& valid) const {
    return m_table->getFieldAsString(entity, handle, out, valid);
}

int TableMessage::getFieldValue(const EntityHandle* entity, const DataHandle* handle, const Data*& out,
                                bool& valid) const {
    return m_table->getFieldValue(entity, handle, out, valid);
}

// `out` is overwritten in both cases, so a reused string keeps no earlier units. With units MHz,
// prefix " (" and suffix ")" the result is " (MHz)"; without a quantity the prefix and suffix are
// dropped too.
bool TableMessage::quantityToUnits(const Quantity* quantity, std::string& out, const std::string& prefix,
                                   const std::string& suffix) {
    if (quantity == nullptr) {
        out.clear();
        return false;
    }
    out = prefix + quantity->toUnitsString() + suffix;
    return true;
}

}  // namespace pwr
