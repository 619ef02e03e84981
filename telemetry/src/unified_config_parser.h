// Checks a collection-configuration text (nesting depth, syntax, the built-in
// schema, semantic rules) and extracts from it the collection parameters, the
// output parameters and the capability requests handed to the collectors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector_api.h"

namespace qv::core {

class UnifiedConfigParser {
public:
    static constexpr int kMaxDepth = 32;

    UnifiedConfigParser();
    ~UnifiedConfigParser();
    UnifiedConfigParser(const UnifiedConfigParser&) = delete;
    UnifiedConfigParser& operator=(const UnifiedConfigParser&) = delete;

    // Runs the four checks; every failure raises an exception of the JSON
    // library (other_error 501 or parse_error).
    nlohmann::json ValidateAndParse(const std::string& text) const;
    static void ValidateSemantics(const nlohmann::json& document);

    collector_api::CollectionParams GetCollectionParams(const nlohmann::json& document) const;
    collector_api::OutputParams GetOutputParams(const nlohmann::json& document) const;
    std::vector<collector_api::CapabilityRequest> GetCapabilityRequestsFromUnifiedConfig(
        const nlohmann::json& document) const;
    static collector_api::CapabilityRequest ParseCapabilityRequest(const nlohmann::json& entry);

private:
    struct CompiledSchema;
    std::unique_ptr<CompiledSchema> m_schema;
};

}  // namespace qv::core
