// Data descriptors: one distinct measured item inside a metric (such as one
// state of a residency metric), made from a builder and de-duplicated, so all
// samples of one item carry one descriptor id.
#pragma once

#include <string>

#include "data/attribute_values.h"
#include "data/data_handle.h"
#include "data/description.h"

namespace pwr {

class DataDescriptorBuilder : public Description, public AttributeValueManager {
public:
    DataDescriptorBuilder(const std::string& name, const std::string& shortName);
    std::string getKey() const;
};

class DataDescriptor : public DataHandle, public AttributeValueManager {
public:
    explicit DataDescriptor(const DataDescriptorBuilder& builder);
    DataDescriptor(const DataDescriptor& other) = default;
    // The registered descriptor equal to the builder, created on first use.
    static DataDescriptor* create(const DataDescriptorBuilder& builder);
    bool equal(const DataDescriptorBuilder& builder) const;
};

}  // namespace pwr
