// Named identity of something the engine names in its output (a table column,
// a state, an event, a descriptor, an entity, a process, an attribute).
// Handles are made from descriptions and registered in the id registry.
#pragma once

#include <string>

#include "data/identity_types.h"
#include "data/unique_id.h"

namespace pwr {

class Description;

class DataHandle : public UniqueId {
public:
    DataHandle(const Description& description, DataHandleType type);
    // A copy keeps the id of its source and is not registered.
    DataHandle(const DataHandle& other) = default;
    ~DataHandle() override = default;

    int getIdType() const override { return 1; }
    virtual std::string getQualifiedName() const { return m_name; }

    const std::string& getName() const { return m_name; }
    const std::string& getFieldName() const { return m_fieldName; }
    const std::string& getShortName() const { return m_shortName; }
    const std::string& getDescription() const { return m_description; }
    const std::string& getHeader() const { return m_header; }
    DataHandleType getHandleType() const { return m_handleType; }

    // The registered handle of `id`: 0 and the handle, or 1 and null.
    static int get(unsigned long id, const DataHandle*& out);

protected:
    void setHeader_i(const std::string& header) { m_header = header; }

private:
    std::string m_name;
    std::string m_fieldName;
    std::string m_shortName;
    std::string m_description;
    std::string m_header;
    DataHandleType m_handleType;
};

}  // namespace pwr
