// Storage and rules of one table: shared fields (one cell per table), fields
// with their attribute columns (one cell per row), entity rows ordered by id,
// typed cells with per-field formatters, and the set of cells marked filled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/data.h"
#include "data/formatter.h"

namespace pwr {

class DataHandle;
class Description;
class EntityHandle;
class Field;
class Quantity;
class TableMessage;

// Orders handles by their unique id.
struct CompareDataHandle {
    // Handles with equal ids count as the same element, so a set using this order holds one entity
    // per id.
    bool operator()(const DataHandle* a, const DataHandle* b) const;
};

// Goes through fixed stages: add fields and entities, create once, then fill, read and reset.
// Handles, the owner and the quantity are held as plain pointers that are not freed here, so they
// must stay alive while the table uses them.
class TableObject {
public:
    using EntitySet = std::set<const EntityHandle*, CompareDataHandle>;
    using ValidValue = std::pair<const EntityHandle*, const DataHandle*>;

    TableObject(const TableMessage* owner, const std::string& title, const Quantity* quantity);
    TableObject(const TableObject&) = delete;
    TableObject& operator=(const TableObject&) = delete;

    // 0 added, 1 refused. The table owns `formatter` (may be null).
    int addField(const Field* field, DataType type, Formatter* formatter, bool shared);
    // Stores a clone of `formatter`, so the caller's object is neither taken over nor changed.
    int addField(const Description& description, DataType type, const Formatter* formatter, bool shared);
    int addEntity(const EntityHandle* entity);
    // Unlike addEntity, accepts an entity after creation, but such a late row has no cells.
    int addEntityTraced(const EntityHandle* entity);
    int createTable();
    // Called by createTable with the number of rows it has just numbered. `rows` must cover those
    // numbers, or look-ups of the higher ones are refused.
    int createTable_i(unsigned int rows);
    int resetData();
    int addValidValue(const EntityHandle* entity, const DataHandle* handle);

    // The cell to fill, or null (with a warning) when refused.
    Data* getDataToSet(unsigned int fieldIndex);
    Data* getDataToSet(const EntityHandle* entity, int fieldIndex, const DataHandle*& field);

    // 0 answered (valid tells whether the cell holds a value), 1 refused.
    int getFieldValue(const DataHandle* handle, const Data*& out, bool& valid) const;
    int getFieldValue(const EntityHandle* entity, const DataHandle* handle, const Data*& out, bool& valid) const;
    int getFieldAsString(const DataHandle* handle, std::string& out, bool& valid) const;
    int getFieldAsString(const EntityHandle* entity, const DataHandle* handle, std::string& out, bool& valid) const;

    // Works as the created flag because createTable needs at least one field and makes at least
    // one row, so success leaves at least one cell.
    bool isCreated() const { return !m_cells.empty(); }
    const std::string& getTitle() const { return m_title; }
    const Quantity* getQuantity() const { return m_quantity; }
    std::uint8_t getTableMessageType() const { return m_tableMessageType; }
    bool hasFieldHeaders() const { return m_hasFieldHeaders != 0; }
    const Field* getStateInfo() const { return m_stateInfo; }
    void setStateInfo(const Field* field) { m_stateInfo = field; }
    const EntityHandle* getRowEntity() const { return m_rowEntity; }
    void setRowEntity(const EntityHandle* entity) { m_rowEntity = entity; }
    const TableMessage* getOwner() const { return m_owner; }

    const std::vector<const DataHandle*>& getFields() const { return m_fields; }
    const std::vector<const DataHandle*>& getHandles() const { return m_handles; }
    const std::vector<const DataHandle*>& getSharedFields() const { return m_sharedFields; }
    const std::vector<const DataHandle*>& getSharedHandles() const { return m_sharedHandles; }
    const EntitySet& getEntities() const { return m_entities; }
    const std::set<ValidValue>& getValidValues() const { return m_validValues; }
    std::size_t getCellCount() const { return m_cells.size(); }
    unsigned int getRowCount() const { return m_rowCount; }

private:
    void insertField_i(const DataHandle* handle, const Field* field, DataType type, Formatter* formatter, bool shared);
    bool getDataIndex_i(unsigned int row, unsigned int fieldIndex, std::size_t& index) const;
    int getData_i(unsigned int row, const DataHandle* handle, const Data*& out, bool& valid) const;
    int findRow_i(const EntityHandle* entity, unsigned int& row) const;
    static int toString_i(int result, const Data* cell, bool valid, std::string& out);

    const TableMessage* m_owner;
    // Shared cells first, then the per-row cells row by row. The size is fixed at creation, which
    // keeps cell pointers handed out earlier usable across later fills and resets.
    std::vector<Data> m_cells;
    // Rows that have cells. Tracing an entity after creation makes m_entities larger than this.
    unsigned int m_rowCount = 0;
    const Field* m_stateInfo = nullptr;
    const EntityHandle* m_rowEntity = nullptr;
    const Quantity* m_quantity;
    // Stays 0 until a reset or a request for a cell to set, and blocks reads while it is 0.
    std::uint8_t m_tableMessageType = 0;
    // Set as soon as one added handle has a non-empty header.
    std::uint8_t m_hasFieldHeaders = 0;
    std::string m_title;
    // May hold numbers at or above m_rowCount for entities traced late. getDataIndex_i refuses
    // those.
    std::map<const EntityHandle*, unsigned int> m_rowIndex;
    EntitySet m_entities;
    // Maps the overall field index to a position in m_fields. A field index is a key in this map
    // or in the shared one, not both, and that decides which part of m_cells is used.
    std::map<unsigned int, unsigned int> m_fieldColumnIndex;
    std::map<unsigned int, unsigned int> m_sharedColumnIndex;
    std::vector<const DataHandle*> m_fields;
    // Each field is followed by its attributes, so positions here differ from field indices as
    // soon as one field has attributes.
    std::vector<const DataHandle*> m_handles;
    std::vector<const DataHandle*> m_sharedFields;
    std::vector<const DataHandle*> m_sharedHandles;
    // Leads from a field or an attribute to the field whose cell answers for it.
    std::map<const DataHandle*, const DataHandle*> m_handleToField;
    // Holds fields and states but no attributes, so look-ups must go through m_handleToField
    // first.
    std::map<const DataHandle*, unsigned int> m_fieldIndex;
    // The table's owned formatters, by field. A field without one has no entry.
    std::map<const DataHandle*, std::unique_ptr<Formatter>> m_formatters;
    std::set<ValidValue> m_validValues;
    // Runs parallel to m_fields: entry i is the cell type of field i in every row.
    std::vector<DataType> m_fieldTypes;
    std::vector<DataType> m_sharedFieldTypes;
};

}  // namespace pwr
