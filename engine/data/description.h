// Descriptions filled in before a handle is created: the names under which a
// thing is reported and, for states and events, the attribute values that tell
// it apart from its siblings.
#pragma once

#include <string>

#include "data/attribute_values.h"
#include "data/identity_types.h"

namespace pwr {

class Description {
public:
    // Plain description: an empty short name defaults to the name.
    Description(const std::string& name, const std::string& shortName);
    virtual ~Description() = default;

    const std::string& getName() const { return m_name; }
    const std::string& getFieldName() const { return m_fieldName; }
    const std::string& getShortName() const { return m_shortName; }
    const std::string& getDescription() const { return m_description; }
    const std::string& getHeader() const { return m_header; }
    DescriptionType getType() const { return m_type; }

    void setDescription(const std::string& text) { m_description = text; }
    void setFieldName(const std::string& text) { m_fieldName = text; }
    void setHeader(const std::string& text) { m_header = text; }

protected:
    // Typed description: the short name is kept as given, even when empty.
    Description(DescriptionType type, const std::string& name, const std::string& shortName);

private:
    std::string m_name;
    std::string m_fieldName;
    std::string m_shortName;
    std::string m_description;
    std::string m_header;
    DescriptionType m_type;
};

class FieldDescription : public Description, public ExpectedAttributeManager {
public:
    FieldDescription(const std::string& name, const std::string& shortName);
    int addAttribute(const Attribute* attribute);
};

class StateDescription : public Description, public AttributeValueManager {
public:
    StateDescription(const std::string& name, const std::string& shortName);
    using AttributeValueManager::addAttributeValue;
    // With `useAsFieldName` the field name becomes the value's formatted text.
    int addAttributeValue(const Attribute* attribute, const Data& value, bool useAsFieldName);
};

class EventDescription : public Description, public AttributeValueManager {
public:
    EventDescription(const std::string& name, const std::string& shortName);
    int addAttributeValue(const Attribute* attribute, const Data& value);
    std::string getKey() const;
};

}  // namespace pwr
