// The keys the text writers file a metric's tables and columns under: an entity's
// id in the high half and its state's (descriptor's) id in the low half, or the
// entity's id alone where there is no state.
#pragma once

#include <cstdint>

#include "data/data_descriptor.h"
#include "entity/entity_handle.h"

namespace textwriter {

// A state id of 0 stands for no state.
inline std::uint64_t valueKey(std::uint64_t entityId, std::uint64_t descriptorId) {
    return descriptorId == 0 ? entityId : (entityId << 32) + descriptorId;
}

// The key of an element's or a declared pair's handles; a missing entity counts as id 0.
inline std::uint64_t columnKey(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor) {
    const std::uint64_t entityId = entity != nullptr ? entity->getId() : 0;
    return descriptor != nullptr ? (entityId << 32) + descriptor->getId() : entityId;
}

}  // namespace textwriter
