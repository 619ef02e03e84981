/*
 * Builds a table in two phases: fields and entities are registered first, then createTable fixes
 * the layout and allocates the cells in one flat vector. Shared cells come first, followed by one
 * block of per-row cells for each row in entity id order. Writers get a cell pointer from
 * getDataToSet, and both kinds of read end in getData_i; all of them find the cell through
 * getDataIndex_i. A read is refused until the table is created and m_tableMessageType has left 0,
 * which resetData and getDataToSet bring about.
 */
#include "messages/table_object.h"

#include "base/log.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/handles.h"
#include "entity/entity_handle.h"

namespace pwr {

// Both pointers must be non-null. Ordering by id instead of address keeps the row order the same
// from run to run.
bool CompareDataHandle::operator()(const DataHandle* a, const DataHandle* b) const { return a->getId() < b->getId(); }

TableObject::TableObject(const TableMessage* owner, const std::string& title, const Quantity* quantity)
    : m_owner(owner), m_quantity(quantity), m_title(title) {}

int TableObject::addField(const Field* field, DataType type, Formatter* formatter, bool shared) {
    // Taking ownership before the checks means that a refused call still frees the formatter.
    std::unique_ptr<Formatter> owned(formatter);
    if (isCreated()) {
        PW_LOG(2, "WARNING: May not add field once table %s is created\n", m_title.c_str());
        return 1;
    }
    if (field == nullptr) {
        return 1;
    }
    // The field is passed twice: once as the column itself and once as the source of its attribute
    // columns.
    insertField_i(field, field, type, owned.release(), shared);
    return 0;
}

// Clones the formatter, so the caller keeps its own. The created check comes first so that a
// refused call creates no handle.
int TableObject::addField(const Description& description, DataType type, const Formatter* formatter, bool shared) {
    if (isCreated()) {
        PW_LOG(2, "WARNING: May not add field once table %s is created\n", m_title.c_str());
        return 1;
    }
    std::unique_ptr<Formatter> clone = formatter ? formatter->clone() : nullptr;
    if (description.getType() == DESCRIPTION_STATE) {
        const auto* stateDescription = dynamic_cast<const StateDescription*>(&description);
        if (stateDescription == nullptr) {
            // Nothing is added: refuse, so that later field indices do not shift.
            PW_LOG(2, "WARNING: Could not get state description\n");
            return 1;
        }
        // Passing no field here means that a state column gets no attribute columns.
        insertField_i(State::create(*stateDescription), nullptr, type, clone.release(), shared);
        return 0;
    }
    const Field* field = Field::create(description);
    insertField_i(field, field, type, clone.release(), shared);
    return 0;
}

// Registers one column in the shared or per-row set and takes ownership of the formatter. The
// field index runs over both sets, while the column index counts within one: after two shared
// fields, the first per-row field has index 2 and column 0.
void TableObject::insertField_i(const DataHandle* handle, const Field* field, DataType type, Formatter* formatter,
                                bool shared) {
    // Must be taken before the push below, which changes the sizes it is computed from.
    const auto index = static_cast<unsigned int>(m_fields.size() + m_sharedFields.size());
    m_fieldIndex[handle] = index;
    if (!handle->getHeader().empty()) {
        m_hasFieldHeaders = 1;
    }
    auto& fields = shared ? m_sharedFields : m_fields;
    auto& handles = shared ? m_sharedHandles : m_handles;
    auto& columns = shared ? m_sharedColumnIndex : m_fieldColumnIndex;
    auto& types = shared ? m_sharedFieldTypes : m_fieldTypes;
    columns[index] = static_cast<unsigned int>(fields.size());
    fields.push_back(handle);
    handles.push_back(handle);
    types.push_back(type);
    // A field maps to itself and an attribute maps to its field. getData_i compares the two to
    // tell a direct read from an attribute read.
    m_handleToField[handle] = handle;
    if (formatter != nullptr) {
        m_formatters[handle].reset(formatter);
    }
    if (field != nullptr) {
        for (const Attribute* attribute : *field) {
            // Attributes add a handle but no field, type or index, so they take up no cell.
            handles.push_back(attribute);
            m_handleToField[attribute] = handle;
        }
    }
}

// Refuses null, and any entity once the table exists. An entity whose id is already present is
// accepted without effect.
int TableObject::addEntity(const EntityHandle* entity) {
    if (entity == nullptr) {
        return 1;
    }
    if (isCreated()) {
        PW_LOG(2, "WARNING: Can't add new EntityHandle to table after table is created\n");
        return 1;
    }
    m_entities.insert(entity);
    return 0;
}

// More lenient than addEntity: null and known entities are accepted as no-ops, and new ones are
// allowed after creation.
int TableObject::addEntityTraced(const EntityHandle* entity) {
    if (entity == nullptr || m_entities.count(entity) != 0) {
        return 0;
    }
    if (isCreated()) {
        // A row number without cells: look-ups of it are refused by the bound check.
        m_rowIndex[entity] = static_cast<unsigned int>(m_entities.size());
    }
    m_entities.insert(entity);
    return 0;
}

// Without entities the table gets a single row. Without fields the call is passed on so that
// createTable_i reports the empty table.
int TableObject::createTable() {
    if (m_entities.empty()) {
        return createTable_i(1);
    }
    if (m_fields.empty() && m_sharedFields.empty()) {
        return createTable_i(0);
    }
    unsigned int row = 0;
    for (const EntityHandle* entity : m_entities) {
        // Numbers follow the set's id order, so iterating the entities visits the rows in the
        // order of their cells.
        m_rowIndex[entity] = row++;
    }
    return createTable_i(row);
}

// Lays out the cells that getDataIndex_i later computes positions for, so the order of the loops
// here and the formula there must change together.
int TableObject::createTable_i(unsigned int rows) {
    if (m_fields.empty() && m_sharedFields.empty()) {
        PW_LOG(2, "WARNING: Can't create empty table %s\n", m_title.c_str());
        return 1;
    }
    if (isCreated()) {
        return 1;
    }
    // Two shared fields and three per-row fields over three rows reserve 2 + 3 * 3 = 11 cells.
    m_cells.reserve(m_sharedFields.size() + m_fields.size() * rows);
    auto addCell = [this](const DataHandle* field, DataType type) {
        m_cells.emplace_back(type);
        const auto it = m_formatters.find(field);
        if (it != m_formatters.end()) {
            // The cell is given a reference, while m_formatters keeps the ownership.
            m_cells.back().setCustomFormatter(*it->second);
        }
    };
    for (std::size_t i = 0; i < m_sharedFields.size(); ++i) {
        addCell(m_sharedFields[i], m_sharedFieldTypes[i]);
    }
    for (unsigned int r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < m_fields.size(); ++i) {
            addCell(m_fields[i], m_fieldTypes[i]);
        }
    }
    // This is the bound for row numbers. It does not grow when entities are traced later.
    m_rowCount = rows;
    return 0;
}

// Invalidates the cells and forgets the filled marks while keeping the layout, so the table can be
// filled again.
int TableObject::resetData() {
    if (!isCreated()) {
        PW_LOG(2, "WARNING: Can't reset table data before table is created\n");
        return 1;
    }
    for (Data& cell : m_cells) {
        cell.invalidate();
    }
    m_validValues.clear();
    // From here on, reads are answered as "no value" instead of being refused.
    m_tableMessageType = 1;
    return 0;
}

// The marks form a set, so repeating a pair has no further effect.
int TableObject::addValidValue(const EntityHandle* entity, const DataHandle* handle) {
    m_validValues.emplace(entity, handle);
    return 0;
}

// Turns a row and a field index into a position in m_cells. With two shared and three per-row
// fields, row 2 and field index 3 (column 1) give 2 + 1 + 2 * 3 = 9. The row does not matter for a
// shared field, which has one cell.
bool TableObject::getDataIndex_i(unsigned int row, unsigned int fieldIndex, std::size_t& index) const {
    const auto column = m_fieldColumnIndex.find(fieldIndex);
    if (column != m_fieldColumnIndex.end()) {
        if (row >= m_rowCount) {
            PW_LOG(2, "WARNING: Row %u out of range in table %s\n", row, m_title.c_str());
            return false;
        }
        index = m_sharedFields.size() + column->second + static_cast<std::size_t>(row) * m_fields.size();
        return true;
    }
    const auto shared = m_sharedColumnIndex.find(fieldIndex);
    if (shared != m_sharedColumnIndex.end()) {
        index = shared->second;
        return true;
    }
    PW_LOG(2, "WARNING: Could not find field %u in table %s\n", fieldIndex, m_title.c_str());
    return false;
}

// Serves shared fields and tables without entities, hence the fixed row 0.
Data* TableObject::getDataToSet(unsigned int fieldIndex) {
    if (!isCreated()) {
        PW_LOG(2, "WARNING: Can't set table field before table is created\n");
        return nullptr;
    }
    std::size_t index = 0;
    if (!getDataIndex_i(0, fieldIndex, index)) {
        return nullptr;
    }
    // Handing out the cell already counts as the table having data, whether or not the caller
    // stores a value.
    m_tableMessageType = 1;
    return &m_cells[index];
}

// Finds the entity's row, then the cell. `field` is set for a per-row column and keeps the
// caller's value for a shared one.
Data* TableObject::getDataToSet(const EntityHandle* entity, int fieldIndex, const DataHandle*& field) {
    if (!isCreated()) {
        PW_LOG(2, "WARNING: Can't set table field before table is created\n");
        return nullptr;
    }
    const auto row = m_rowIndex.find(entity);
    if (row == m_rowIndex.end()) {
        PW_LOG(2, "WARNING: No such entity %s found in table %s\n", entity ? entity->getName().c_str() : "NULL",
               m_title.c_str());
        return nullptr;
    }
    std::size_t index = 0;
    // The negative test must come before the cast, which would turn -1 into a huge unsigned index.
    if (fieldIndex < 0 || !getDataIndex_i(row->second, static_cast<unsigned int>(fieldIndex), index)) {
        return nullptr;
    }
    const auto column = m_fieldColumnIndex.find(static_cast<unsigned int>(fieldIndex));
    if (column != m_fieldColumnIndex.end()) {
        field = m_fields[column->second];
    }
    m_tableMessageType = 1;
    return &m_cells[index];
}

// Resolves a handle to a value in one of two ways: a field yields its own cell, and an attribute
// yields the value kept by the object that the field's cell refers to.
int TableObject::getData_i(unsigned int row, const DataHandle* handle, const Data*& out, bool& valid) const {
    // Cleared up front so that every refusal below leaves null and false behind.
    out = nullptr;
    valid = false;
    if (!isCreated()) {
        PW_LOG(2, "WARNING: Attempt to retrieve value from uncreated table %s", m_title.c_str());
        return 1;
    }
    if (m_tableMessageType == 0) {
        PW_LOG(2, "WARNING: No data in table yet %s\n", m_title.c_str());
        return 1;
    }
    const auto owner = m_handleToField.find(handle);
    if (owner == m_handleToField.end()) {
        PW_LOG(2, "WARNING: Unknown field %s in table %s\n", handle ? handle->getName().c_str() : "NULL",
               m_title.c_str());
        return 1;
    }
    std::size_t index = 0;
    if (!getDataIndex_i(row, m_fieldIndex.at(owner->second), index)) {
        return 1;
    }
    const Data& cell = m_cells[index];
    if (owner->second == handle) {
        out = &cell;
        valid = cell.isValid();
        return 0;
    }
    // Only a handle cell refers to an object that can carry attribute values.
    if (cell.getType() != DataType::HANDLE) {
        PW_LOG(2, "WARNING: Attempt to retrieve an attribute from a simple type in %s\n", m_title.c_str());
        return 1;
    }
    const DataHandle* object = nullptr;
    if (cell.toHandle(object) != 0) {
        PW_LOG(2, "WARNING: Could not convert to handle type in %s\n", m_title.c_str());
        return 1;
    }
    const auto* state = dynamic_cast<const State*>(object);
    const auto* event = dynamic_cast<const Event*>(object);
    const auto* entity = dynamic_cast<const EntityHandle*>(object);
    const auto* descriptor = dynamic_cast<const DataDescriptor*>(object);
    const auto* attribute = dynamic_cast<const Attribute*>(handle);
    // The first matching kind wins. A null object fails all four casts, and the last branch then
    // yields null, which the check below catches.
    const AttributeValueManager* values = state ? static_cast<const AttributeValueManager*>(state)
                                          : event ? static_cast<const AttributeValueManager*>(event)
                                          : entity ? static_cast<const AttributeValueManager*>(entity)
                                                   : static_cast<const AttributeValueManager*>(descriptor);
    if (values == nullptr || attribute == nullptr) {
        PW_LOG(2, "WARNING: Error getting state/event/entity/dataDescriptor and attribute (%p %p %p %p %p) from table %s\n",
               static_cast<const void*>(state), static_cast<const void*>(event), static_cast<const void*>(entity),
               static_cast<const void*>(descriptor), static_cast<const void*>(attribute), m_title.c_str());
        return 1;
    }
    out = values->getAttributeValue(attribute);
    // An object without this attribute gives result 0 with valid false, so callers can tell a
    // missing value from a refused request.
    valid = out != nullptr;
    return 0;
}

// Row numbers are assigned by createTable, so before that an entity already added is reported as
// not found.
int TableObject::findRow_i(const EntityHandle* entity, unsigned int& row) const {
    if (m_entities.empty()) {
        PW_LOG(2, "WARNING: Entity specified in request for field where not relevant %s\n", m_title.c_str());
        return 1;
    }
    const auto it = m_rowIndex.find(entity);
    if (it == m_rowIndex.end()) {
        PW_LOG(2, "WARNING: Entity %s not found in table %s\n", entity ? entity->getName().c_str() : "NULL",
               m_title.c_str());
        return 1;
    }
    row = it->second;
    return 0;
}

int TableObject::getFieldValue(const DataHandle* handle, const Data*& out, bool& valid) const {
    return getData_i(0, handle, out, valid);
}

int TableObject::getFieldValue(const EntityHandle* entity, const DataHandle* handle, const Data*& out,
                               bool& valid) const {
    unsigned int row = 0;
    if (findRow_i(entity, row) != 0) {
        // getData_i is not reached on this path, so the outputs have to be cleared here.
        out = nullptr;
        valid = false;
        return 1;
    }
    return getData_i(row, handle, out, valid);
}

// Passes the read's result through and formats only when there is a valid cell. Otherwise `out` is
// left as it was, so callers must check `valid` before using the text.
int TableObject::toString_i(int result, const Data* cell, bool valid, std::string& out) {
    if (result != 0 || !valid || cell == nullptr) {
        return result;
    }
    return cell->toFormattedString(out);
}

int TableObject::getFieldAsString(const DataHandle* handle, std::string& out, bool& valid) const {
    const Data* cell = nullptr;
    const int result = getData_i(0, handle, cell, valid);
    return toString_i(result, cell, valid, out);
}

int TableObject::getFieldAsString(const EntityHandle* entity, const DataHandle* handle, std::string& out,
                                  bool& valid) const {
    unsigned int row = 0;
    if (findRow_i(entity, row) != 0) {
        out.clear();
        valid = false;
        return 1;
    }
    const Data* cell = nullptr;
    const int result = getData_i(row, handle, cell, valid);
    return toString_i(result, cell, valid, out);
}

}  // namespace pwr
