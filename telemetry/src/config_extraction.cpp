// Reads the collection parameters, output parameters and capability requests
// out of a configuration document that passed validation.
#include "config_error.h"
#include "unified_config_parser.h"

namespace qv::core {

namespace {

using nlohmann::json;

// Both halves are filled in one pass over the same list; each public getter keeps one of them.
struct ParsedParameters {
    collector_api::CollectionParams collection;
    collector_api::OutputParams output;
};

// An entry without a name, or with one that is not a string, matches nothing instead of throwing.
bool IsParameterNamed(const json& entry, const char* name) {
    const auto it = entry.find("name");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// Sorts the parameters by name: four known names fill typed fields, and the rest go unchanged into
// collection.parameters. Entries are taken in order, so the last of several with the same name
// decides. Anything but an object with a parameters array yields the defaults.
ParsedParameters ParseParameters(const json& document) {
    ParsedParameters result;
    const auto parameters = document.is_object() ? document.find("parameters") : document.end();
    if (!document.is_object() || parameters == document.end() || !parameters->is_array()) {
        return result;
    }
    for (const json& entry : *parameters) {
        if (!entry.is_object() || !entry.contains("value")) {
            continue;
        }
        const json& value = entry.at("value");
        if (IsParameterNamed(entry, "sampling_interval_in_ns")) {
            // The JSON library also counts unsigned values as integers, so the signed read is
            // reached only for values stored as signed. 250000 is taken as it is; -5, 2.5 or "10"
            // become 0, which validation would have refused as out of range.
            const bool usable =
                value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
            result.collection.sampling_interval_in_ns = usable ? value.get<uint64_t>() : 0;
        } else if (IsParameterNamed(entry, "is_continuous")) {
            // A value of the wrong type leaves the field as it was, here and for output_path.
            if (value.is_boolean()) result.collection.is_continuous = value.get<bool>();
        } else if (IsParameterNamed(entry, "output_path")) {
            if (value.is_string()) result.output.output_path = value.get<std::string>();
        } else if (IsParameterNamed(entry, "output_formats")) {
            // Clearing first makes a repeated entry replace the earlier list rather than extend
            // it. A value that is not an array leaves the list empty, and elements that are not
            // strings are skipped.
            result.output.output_formats.clear();
            if (value.is_array()) {
                for (const json& format : value) {
                    if (format.is_string()) result.output.output_formats.push_back(format.get<std::string>());
                }
            }
        } else if (entry.at("name").is_string()) {
            result.collection.parameters[entry.at("name").get<std::string>()] = value;
        }
    }
    return result;
}

}  // namespace

collector_api::CollectionParams UnifiedConfigParser::GetCollectionParams(const json& document) const {
    return ParseParameters(document).collection;
}

collector_api::OutputParams UnifiedConfigParser::GetOutputParams(const json& document) const {
    return ParseParameters(document).output;
}

// A missing or mistyped list gives no requests, but one bad entry throws and discards those
// already read. Order and duplicates are kept.
std::vector<collector_api::CapabilityRequest> UnifiedConfigParser::GetCapabilityRequestsFromUnifiedConfig(
    const json& document) const {
    std::vector<collector_api::CapabilityRequest> requests;
    if (!document.is_object()) {
        return requests;
    }
    const auto capabilities = document.find("capabilities");
    if (capabilities == document.end() || !capabilities->is_array()) {
        return requests;
    }
    for (const json& entry : *capabilities) {
        requests.push_back(ParseCapabilityRequest(entry));
    }
    return requests;
}

// Stricter than the parameter reader: a malformed entry throws a configuration error instead of
// being skipped. The name is read first so that the unknown-key message can quote it.
collector_api::CapabilityRequest UnifiedConfigParser::ParseCapabilityRequest(const json& entry) {
    if (!entry.is_object()) {
        ThrowConfigError("capability entry must be an object with a 'name' field");
    }
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) {
        ThrowConfigError("capability entry must contain a 'name' field of type string");
    }
    collector_api::CapabilityRequest request;
    request.name = name->get<std::string>();
    if (request.name.empty()) {
        ThrowConfigError("capability 'name' must not be empty");
    }
    const auto preference = entry.find("collector_preference");
    // A preference that is not a string is ignored and the field keeps its default.
    if (preference != entry.end() && preference->is_string()) {
        request.collector_preference = preference->get<std::string>();
    }
    for (const auto& item : entry.items()) {
        const std::string& key = item.key();
        // description, units and collectors are accepted but not copied into the request.
        if (key != "name" && key != "collector_preference" && key != "description" && key != "units" &&
            key != "collectors") {
            ThrowConfigError("unknown key '" + key + "' in capability entry for '" + request.name +
                             "'; valid keys are 'name', 'collector_preference', 'description', 'units', "
                             "'collectors'");
        }
    }
    return request;
}

}  // namespace qv::core
