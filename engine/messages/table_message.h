// A table as a writer message: title, optional quantity, entity rows, field
// columns and shared fields, one typed cell each. Producers build it, fill it
// and push it; the stream clears the cells after each push.
#pragma once

#include <memory>
#include <string>

#include "messages/table_object.h"
#include "writer/writer_message.h"

namespace pwr {

class TextNotes;

// Works in two modes, fixed at construction: an owner can be built and filled, a view can only be
// read. A view keeps a plain pointer into its source's table, so the source must outlive it.
class TableMessage : public WriterMessage {
public:
    TableMessage(const std::string& title, const Quantity* quantity);
    // A read-only view of `source`'s table, child of the source message.
    explicit TableMessage(const TableMessage* source);
    ~TableMessage() override;
    // A copy's m_table would still point into the original's table, and the table itself was given
    // the address of its message. Declaring these also rules out implicit moves, so messages are
    // handed around by pointer.
    TableMessage(const TableMessage&) = delete;
    TableMessage& operator=(const TableMessage&) = delete;

    std::uint8_t getMessageType() const override { return MESSAGE_TABLE; }
    virtual TableClass getTableClass() const { return 0; }

    // Keeps only the pointer: the notes must outlive the message and its views. Null removes them.
    int setTextNotes(const TextNotes* notes);
    const TextNotes* getTextNotes() const { return m_textNotes; }

    // Building: 0 done, 1 refused (also on a view).
    int addField(const std::string& name, DataType type, bool shared);
    int addField(const std::string& name, DataType type, const Formatter& formatter, bool shared);
    int addField(const Description& description, DataType type, bool shared);
    int addField(const Description& description, DataType type, const Formatter& formatter, bool shared);
    int addField(const Field* field, DataType type, bool shared);
    int addField(const Field* field, DataType type, const Formatter& formatter, bool shared);
    int addEntity(const EntityHandle* entity);
    int createTable();
    int resetData();
    // Separate from setting the value: a producer fetches the entity's cell with getDataToSet_i,
    // sets it, then passes the handle it got back to this call.
    int addValidValue_i(const EntityHandle* entity, const DataHandle* handle);

    // The cell belongs to the table, so the caller must not delete it. Null means there is no cell
    // to set, as on a view.
    Data* getDataToSet_i(unsigned int fieldIndex);
    Data* getDataToSet_i(const EntityHandle* entity, unsigned int fieldIndex, const DataHandle*& field);
    // Returns 1 when there is no cell, otherwise whatever setValue returns, 0 being success. It
    // takes no entity and marks nothing valid; cells of entity rows need the entity overload of
    // getDataToSet_i and addValidValue_i.
    template <typename T>
    int setFieldValue(unsigned int fieldIndex, const T& value) {
        Data* cell = getDataToSet_i(fieldIndex);
        return cell == nullptr ? 1 : cell->setValue(value);
    }
    // Without this overload a string literal would pick the template with T as a character array.
    // The pointer must not be null, since a std::string is built from it.
    int setFieldValue(unsigned int fieldIndex, const char* value) { return setFieldValue(fieldIndex, std::string(value)); }

    // The table object for direct building; null on a view.
    TableObject* getTableObject() { return m_owned.get(); }
    const TableObject& getTable() const { return *m_table; }

    unsigned int getSharedFieldCount() const { return static_cast<unsigned int>(m_table->getSharedFields().size()); }
    unsigned int getFieldCount() const { return static_cast<unsigned int>(m_table->getFields().size()); }
    unsigned int getSharedHandleCount() const { return static_cast<unsigned int>(m_table->getSharedHandles().size()); }
    unsigned int getHandleCount() const { return static_cast<unsigned int>(m_table->getHandles().size()); }
    std::uint32_t getEntityCount() const { return static_cast<std::uint32_t>(m_table->getEntities().size()); }
    const std::string& getTitle() const { return m_table->getTitle(); }
    const Quantity* getQuantity() const { return m_table->getQuantity(); }
    std::uint8_t getTableMessageType() const { return m_table->getTableMessageType(); }
    bool hasFieldHeaders() const { return m_table->hasFieldHeaders(); }
    const EntityHandle* getRowEntity() const { return m_table->getRowEntity(); }

    // The text and value getters read through m_table, so they work on views too. Check both the
    // returned code and `valid` before using `out`.
    int getFieldAsString(const DataHandle* handle, std::string& out, bool& valid) const;
    int getFieldValue(const DataHandle* handle, const Data*& out, bool& valid) const;
    int getFieldAsString(const EntityHandle* entity, const DataHandle* handle, std::string& out, bool& valid) const;
    int getFieldValue(const EntityHandle* entity, const DataHandle* handle, const Data*& out, bool& valid) const;

    // prefix + the quantity's units + suffix; false and empty for a null quantity.
    static bool quantityToUnits(const Quantity* quantity, std::string& out, const std::string& prefix,
                                const std::string& suffix);

    using HandleIterator = std::vector<const DataHandle*>::const_iterator;
    // The shared-field, field, shared-handle and handle iterators have one type, so a begin paired
    // with the end of another group compiles but walks outside its range. Take both ends from the
    // same pair of methods.
    HandleIterator sharedFieldBegin() const { return m_table->getSharedFields().begin(); }
    HandleIterator sharedFieldEnd() const { return m_table->getSharedFields().end(); }
    HandleIterator fieldBegin() const { return m_table->getFields().begin(); }
    HandleIterator fieldEnd() const { return m_table->getFields().end(); }
    HandleIterator sharedHandleBegin() const { return m_table->getSharedHandles().begin(); }
    HandleIterator sharedHandleEnd() const { return m_table->getSharedHandles().end(); }
    HandleIterator handleBegin() const { return m_table->getHandles().begin(); }
    HandleIterator handleEnd() const { return m_table->getHandles().end(); }
    TableObject::EntitySet::const_iterator entityBegin() const { return m_table->getEntities().begin(); }
    TableObject::EntitySet::const_iterator entityEnd() const { return m_table->getEntities().end(); }
    // The marks are in a std::set: a cell marked twice is visited once, and the walk follows the
    // order of ValidValue, not the order of marking.
    std::set<TableObject::ValidValue>::const_iterator validBegin() const { return m_table->getValidValues().begin(); }
    std::set<TableObject::ValidValue>::const_iterator validEnd() const { return m_table->getValidValues().end(); }

private:
    // Null exactly on a view, and each building call tests it. It has to stay declared above
    // m_table, because members are initialized in declaration order and m_table is taken from it.
    std::unique_ptr<TableObject> m_owned;
    // Never null: it points to m_owned's table or to the source's. The view constructor
    // dereferences its source, so that must not be null.
    const TableObject* m_table;
    // Not owned, and null until notes are set or copied from a source.
    const TextNotes* m_textNotes = nullptr;
};

}  // namespace pwr
