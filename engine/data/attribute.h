// Attribute handles (a frequency, an IRQ, a process...) with the six
// predefined attributes of the registry, and the name/value-pair handle that
// names one numeric value (for example 3 - C6).
#pragma once

#include <cstdint>
#include <string>

#include "data/data_handle.h"
#include "data/identity_types.h"

namespace pwr {

class Quantity;

class Attribute : public DataHandle {
public:
    // With a quantity the header becomes the quantity's title, e.g. "Frequency (MHz)".
    Attribute(const std::string& name, AttributeType type, const Quantity* quantity);
    // Makes and registers a new attribute on every call.
    static Attribute* create(const std::string& name, const Quantity* quantity, AttributeType type);
    // The predefined attribute of `type`, null with a warning when there is none.
    static Attribute* get(AttributeType type);

    const Quantity* getQuantity() const { return m_quantity; }
    AttributeType getAttributeType() const { return m_attributeType; }

private:
    const Quantity* m_quantity;
    AttributeType m_attributeType;
};

class NameValuePair : public DataHandle {
public:
    NameValuePair(std::uint32_t value, const std::string& valueDesc, const std::string& infoName);
    static NameValuePair* create(std::uint32_t value, const std::string& valueDesc, const std::string& infoName);

    std::uint32_t getValue() const { return m_value; }
    const std::string& getValueDesc() const { return m_valueDesc; }
    const std::string& getInfoName() const { return m_infoName; }

private:
    std::uint32_t m_value;
    std::string m_valueDesc;
    std::string m_infoName;
};

}  // namespace pwr
