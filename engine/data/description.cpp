/*
 * Builds the descriptions of fields, states and events: the constructors set the names and the
 * type, and later calls add attributes or attribute values. States and events leave the storing of
 * values to AttributeValueManager and pass on its return code.
 */
#include "data/description.h"

#include "data/description_key.h"

namespace pwr {

Description::Description(const std::string& name, const std::string& shortName)
    : m_name(name), m_fieldName(name), m_shortName(shortName.empty() ? name : shortName), m_type(DESCRIPTION_PLAIN) {}

Description::Description(DescriptionType type, const std::string& name, const std::string& shortName)
    : m_name(name), m_fieldName(name), m_shortName(shortName), m_type(type) {}

FieldDescription::FieldDescription(const std::string& name, const std::string& shortName)
    : Description(DESCRIPTION_FIELD, name, shortName) {}

// Attributes are appended in call order, and the result is always 0.
int FieldDescription::addAttribute(const Attribute* attribute) {
    m_expected.push_back(attribute);
    return 0;
}

StateDescription::StateDescription(const std::string& name, const std::string& shortName)
    : Description(DESCRIPTION_STATE, name, shortName) {}

int StateDescription::addAttributeValue(const Attribute* attribute, const Data& value, bool useAsFieldName) {
    const int rc = AttributeValueManager::addAttributeValue(attribute, value);
    // The field name changes only after the value has been accepted; a failed add leaves it as it
    // was.
    if (rc == 0 && useAsFieldName) {
        std::string text;
        value.toFormattedString(text);
        setFieldName(text);
    }
    return rc;
}

EventDescription::EventDescription(const std::string& name, const std::string& shortName)
    : Description(DESCRIPTION_EVENT, name, shortName) {}

int EventDescription::addAttributeValue(const Attribute* attribute, const Data& value) {
    return AttributeValueManager::addAttributeValue(attribute, value);
}

// The key is worked out on each call from the name, the short name and this description; it is not
// stored.
std::string EventDescription::getKey() const { return describeKey(getName(), getShortName(), *this); }

}  // namespace pwr
