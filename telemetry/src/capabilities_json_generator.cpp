// Capabilities JSON document, members in insertion order.
#include "capabilities_json_generator.h"

namespace qv::core {

using nlohmann::ordered_json;

ordered_json CapabilitiesJsonGenerator::BuildOutputFormatsParameter() {
    ordered_json parameter = ordered_json::object();
    parameter["name"] = "output_formats";
    parameter["type"] = "string-array";
    parameter["value"] = ordered_json::array({"qv-bin", "qv-text"});
    return parameter;
}

// Optional members are left out when they would be empty, so a reader must test for their
// presence; only "name" is set unconditionally.
ordered_json CapabilitiesJsonGenerator::BuildCapabilityEntry(const collector_api::CollectionCapability& capability,
                                                             const std::vector<Collector*>& collectors) {
    ordered_json entry = ordered_json::object();
    entry["name"] = capability.name;
    if (!capability.description.empty()) {
        entry["description"] = capability.description;
    }
    if (!capability.units.empty()) {
        entry["units"] = capability.units;
    }
    // Collected apart from the entry so that a list of only null or nameless collectors yields no
    // "collectors" member instead of an empty array.
    ordered_json names = ordered_json::array();
    for (const Collector* collector : collectors) {
        if (collector != nullptr && !collector->GetName().empty()) {
            names.push_back(collector->GetName());
        }
    }
    if (!names.empty()) {
        entry["collectors"] = std::move(names);
    }
    return entry;
}

std::string CapabilitiesJsonGenerator::Generate(const CapabilityMap& capabilities) const {
    ordered_json document = ordered_json::object();
    document["schemaVersion"] = "1.0.0";
    document["parameters"] = ordered_json::array({BuildOutputFormatsParameter()});
    // Set before the loop so that the member exists, as [], even when no capability is added.
    document["capabilities"] = ordered_json::array();
    for (const auto& [capability, collectors] : capabilities) {
        // A nameless capability is dropped whole, along with its collectors.
        if (!capability.name.empty()) {
            document["capabilities"].push_back(BuildCapabilityEntry(capability, collectors));
        }
    }
    return document.dump(2, ' ', false, ordered_json::error_handler_t::strict);
}

}  // namespace qv::core
