// The key text and the name-and-values comparison by which the registry
// de-duplicates data descriptors and events.
#pragma once

#include <string>

namespace pwr {

class AttributeValueManager;

// name, "-", short name, then "-", attribute id, "-", formatted value for each pair in order.
std::string describeKey(const std::string& name, const std::string& shortName, const AttributeValueManager& values);

// True when the handle's name equals the description's and every value of the
// handle equals the description's value for that attribute.
bool matchesDescription(const std::string& handleName, const AttributeValueManager& handleValues,
                        const std::string& descriptionName, const AttributeValueManager& descriptionValues);

}  // namespace pwr
