/*
 * Stores values under attributes in two ways. The static manager keys by attribute address and
 * also keeps a list in insertion order, while the dynamic one keys by attribute id. Lookups return
 * a pointer into the map, or null when the attribute is null or has no value.
 */
#include "data/attribute_values.h"

#include "base/log.h"
#include "data/attribute.h"
#include "data/description.h"

namespace pwr {

namespace {

constexpr const char* c_nullAttributeText = "WARNING: Please provide a valid non-null attribute to set.\n";

}  // namespace

// A null attribute is refused: no key, comparison or writer could name it.
int AttributeValueManager::addAttributeValue(const Attribute* attribute, const Data& value) {
    if (attribute == nullptr) {
        PW_LOG(2, c_nullAttributeText);
        return 1;
    }
    // emplace leaves an existing key alone. Adding 1 and then 2 for one attribute makes the lookup
    // answer 1 while the list holds both, and getAttributeCount then warns and returns 1.
    m_lookup.emplace(attribute, value);
    m_list.emplace_back(attribute, value);
    return 0;
}

std::size_t AttributeValueManager::getAttributeCount() const {
    if (m_lookup.size() != m_list.size()) {
        PW_LOG(2, "WARNING: Attribute map and list size mismatch.\n");
    }
    return m_lookup.size();
}

const Data* AttributeValueManager::getAttributeValue(const Attribute* attribute) const {
    if (attribute == nullptr) {
        PW_LOG(2, c_nullAttributeText);
        return nullptr;
    }
    const auto it = m_lookup.find(attribute);
    return it == m_lookup.end() ? nullptr : &it->second;
}

ExpectedAttributeManager::ExpectedAttributeManager(const Description& description) {
    if (description.getType() == DESCRIPTION_FIELD) {
        if (const auto* field = dynamic_cast<const FieldDescription*>(&description)) {
            m_expected.assign(field->begin(), field->end());
        }
    }
}

int DynamicAttributeValueManager::setAttributeValue(const Attribute* attribute, const Data& value) {
    if (attribute == nullptr) {
        PW_LOG(2, c_nullAttributeText);
        return 1;
    }
    // The last value wins here, and two attribute objects with the same id share one entry.
    m_values.insert_or_assign(attribute->getId(), value);
    return 0;
}

const Data* DynamicAttributeValueManager::getAttributeValue(const Attribute* attribute) const {
    if (attribute == nullptr) {
        PW_LOG(2, c_nullAttributeText);
        return nullptr;
    }
    const auto it = m_values.find(attribute->getId());
    return it == m_values.end() ? nullptr : &it->second;
}

}  // namespace pwr
