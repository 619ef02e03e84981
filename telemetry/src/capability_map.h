// Capability name to the collectors that advertised it, in registration
// order; the key keeps the description and units of the first advertiser.
#pragma once

#include <unordered_map>
#include <vector>

#include "collector.h"

namespace qv::core {

using CapabilityMap = std::unordered_map<collector_api::CollectionCapability, std::vector<Collector*>,
                                         collector_api::CollectionCapabilityNameHash,
                                         collector_api::CollectionCapabilityNameEqual>;

}  // namespace qv::core
