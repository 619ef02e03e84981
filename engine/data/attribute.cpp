/*
 * Builds attribute and name/value-pair handles and enters them in the shared IdManager. Both
 * create functions make the object under a unique_ptr, keep a plain pointer for the caller and
 * then release the object into addId, so the caller gets a pointer it does not own. Constructing
 * an object directly skips the registration.
 */
#include "data/attribute.h"

#include <memory>

#include "data/description.h"
#include "data/id_manager.h"
#include "data/quantity.h"

namespace pwr {

Attribute::Attribute(const std::string& name, AttributeType type, const Quantity* quantity)
    : DataHandle(Description(name, std::string()), HANDLE_ATTRIBUTE), m_quantity(quantity), m_attributeType(type) {
    // A null quantity is accepted: the header then stays as the DataHandle base set it up.
    if (quantity != nullptr) {
        std::string title;
        quantity->toTitleString(title);
        setHeader_i(title);
    }
}

Attribute* Attribute::create(const std::string& name, const Quantity* quantity, AttributeType type) {
    IdManager& registry = IdManager::instance();
    auto attribute = std::make_unique<Attribute>(name, type, quantity);
    // Read the pointer before release(), which leaves the unique_ptr empty.
    Attribute* created = attribute.get();
    registry.addId(attribute.release());
    return created;
}

Attribute* Attribute::get(AttributeType type) { return IdManager::instance().getAttribute(type); }

NameValuePair::NameValuePair(std::uint32_t value, const std::string& valueDesc, const std::string& infoName)
    : DataHandle(Description(infoName, std::string()), HANDLE_NAME_VALUE_PAIR),
      m_value(value),
      m_valueDesc(valueDesc),
      m_infoName(infoName) {}

NameValuePair* NameValuePair::create(std::uint32_t value, const std::string& valueDesc, const std::string& infoName) {
    IdManager& registry = IdManager::instance();
    auto pair = std::make_unique<NameValuePair>(value, valueDesc, infoName);
    NameValuePair* created = pair.get();
    registry.addId(pair.release());
    return created;
}

}  // namespace pwr
