/*
 * Turns a builder's name and attribute values into a single registered descriptor. Creation asks
 * the id registry for an equal descriptor first and constructs one only when none is found, so
 * repeated calls with equal builders share one object and one id.
 */
#include "data/data_descriptor.h"

#include <memory>

#include "data/description_key.h"
#include "data/id_manager.h"

namespace pwr {

DataDescriptorBuilder::DataDescriptorBuilder(const std::string& name, const std::string& shortName)
    : Description(DESCRIPTION_DATA_DESCRIPTOR, name, shortName) {}

std::string DataDescriptorBuilder::getKey() const { return describeKey(getName(), getShortName(), *this); }

DataDescriptor::DataDescriptor(const DataDescriptorBuilder& builder)
    : DataHandle(builder, HANDLE_DATA_DESCRIPTOR), AttributeValueManager(builder) {}

DataDescriptor* DataDescriptor::create(const DataDescriptorBuilder& builder) {
    IdManager& registry = IdManager::instance();
    if (DataDescriptor* existing = registry.findDataDescriptor(builder)) {
        return existing;
    }
    auto descriptor = std::make_unique<DataDescriptor>(builder);
    DataDescriptor* created = descriptor.get();
    // Ownership leaves this function here; the raw pointer was taken beforehand because release
    // empties the unique_ptr.
    registry.addDescriptor(builder, descriptor.release());
    return created;
}

bool DataDescriptor::equal(const DataDescriptorBuilder& builder) const {
    return matchesDescription(getName(), *this, builder.getName(), builder);
}

}  // namespace pwr
