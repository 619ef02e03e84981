/*
 * Picks a run's configuration path and edits the interval in the document's text. The edit works
 * on a parsed copy, so any JSON error on the way hands back the original text whole, never a
 * half-edited one.
 */
#include "config_builder.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace qvmon {

namespace {

constexpr const char* kIntervalName = "sampling_interval_in_ns";
constexpr std::int64_t kNsPerMs = 1000000;

}  // namespace

std::string BuildConfigFilePath(const std::string& executable_dir, const QvmonConfig& config) {
    if (!config.config_path.empty()) {
        return config.config_path;
    }
    const std::string file_name = "qvmon-" + config.config_level + ".json";
    return (std::filesystem::path(executable_dir) / "configs" / file_name).string();
}

std::string OverrideSamplingInterval(const std::string& text, std::int32_t milliseconds) {
    if (milliseconds <= 0) {
        return text;
    }
    try {
        nlohmann::json document = nlohmann::json::parse(text);
        // Widened before multiplying: 3000 ms is 3,000,000,000 ns, more than 32 signed bits hold.
        const std::int64_t nanoseconds = static_cast<std::int64_t>(milliseconds) * kNsPerMs;
        if (!document.is_object() || !document.contains("parameters")) {
            // A null document turns into an object here; an array, string or number throws, and
            // the handler returns the text unedited.
            document["parameters"] = nlohmann::json::array();
        }
        nlohmann::json& parameters = document["parameters"];
        if (!parameters.is_array()) {
            parameters = nlohmann::json::array();
        }
        bool matched = false;
        for (nlohmann::json& entry : parameters) {
            if (!entry.is_object()) {
                continue;
            }
            // A name that is not a string throws and so gives up the whole edit.
            const std::string name = entry.contains("name") ? entry["name"].get<std::string>() : std::string();
            if (name == kIntervalName) {
                entry["value"] = nanoseconds;
                entry["type"] = "integer";
                matched = true;
                // Only the first entry with this name is rewritten; later duplicates keep their
                // values.
                break;
            }
        }
        if (!matched) {
            parameters.push_back({{"name", kIntervalName}, {"type", "integer"}, {"value", nanoseconds}});
        }
        return document.dump();
    } catch (const nlohmann::json::exception&) {
        return text;
    }
}

}  // namespace qvmon
