/*
 * Builds the text key for a name with its attribute values, and decides whether two such sets are
 * equal. Different inputs can share a key: name "a-b" with short name "c" and name "a" with short
 * name "b-c" both give "a-b-c". The comparison therefore works on the names and values themselves,
 * not on the key.
 */
#include "data/description_key.h"

#include "base/log.h"
#include "data/attribute.h"
#include "data/attribute_values.h"
#include "data/conversions.h"

namespace pwr {

std::string describeKey(const std::string& name, const std::string& shortName, const AttributeValueManager& values) {
    std::string key = name;
    key += '-';
    key += shortName;
    std::string text;
    for (const auto& [attribute, value] : values) {
        key += '-';
        key += toString(attribute->getId());
        key += '-';
        // A handle value that cannot be resolved leaves its output string as it was, so without
        // this the previous pair's text would enter the key.
        text.clear();
        value.toFormattedString(text);
        key += text;
    }
    return key;
}

bool matchesDescription(const std::string& handleName, const AttributeValueManager& handleValues,
                        const std::string& descriptionName, const AttributeValueManager& descriptionValues) {
    if (handleName != descriptionName) {
        return false;
    }
    // The loop below looks up just the handle's attributes, so extra ones in the description would
    // otherwise go unnoticed.
    if (handleValues.getAttributeCount() != descriptionValues.getAttributeCount()) {
        return false;
    }
    for (const auto& [attribute, value] : handleValues) {
        if (attribute == nullptr) {
            PW_LOG(2, "WARNING: Please provide a valid non-null attribute to set.\n");
            return false;
        }
        // The lookup is by attribute, so the order of the pairs does not matter here.
        const Data* other = descriptionValues.getAttributeValue(attribute);
        if (other == nullptr || value != *other) {
            return false;
        }
    }
    return true;
}

}  // namespace pwr
