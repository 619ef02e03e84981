// Builds the capabilities JSON text handed out by qvlGetCapabilities: the
// output-formats parameter and every advertised capability with the names of
// the collectors that offer it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability_map.h"

namespace qv::core {

class CapabilitiesJsonGenerator {
public:
    // Pretty-printed with two spaces; raises the JSON library's type_error
    // 316 for text that is not well-formed UTF-8.
    std::string Generate(const CapabilityMap& capabilities) const;
    static nlohmann::ordered_json BuildOutputFormatsParameter();
    static nlohmann::ordered_json BuildCapabilityEntry(const collector_api::CollectionCapability& capability,
                                                       const std::vector<Collector*>& collectors);
};

}  // namespace qv::core
