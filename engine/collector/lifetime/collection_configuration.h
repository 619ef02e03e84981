// The configuration document the lifetime tests hand the telemetry library:
// a continuous collection, or a file-mode one writing record files (a text
// one unless named), sampled at one interval and asking the engine for the
// named capabilities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hx_test {

inline std::string collectionConfiguration(bool continuous, uint64_t intervalNs,
                                           const std::vector<std::string>& capabilities,
                                           const std::string& outputPath = "",
                                           const std::vector<std::string>& formats = {"qv-text"}) {
    std::string parameters = "{\"name\":\"is_continuous\",\"value\":" + std::string(continuous ? "true" : "false") +
                             "},{\"name\":\"sampling_interval_in_ns\",\"value\":" + std::to_string(intervalNs) + "}";
    if (!continuous) {
        std::string names;
        for (const std::string& format : formats) names += std::string(names.empty() ? "" : ",") + "\"" + format + "\"";
        parameters += ",{\"name\":\"output_path\",\"value\":\"" + outputPath +
                      "\"},{\"name\":\"output_formats\",\"value\":[" + names + "]}";
    }
    std::string requests;
    for (const std::string& name : capabilities) {
        requests += std::string(requests.empty() ? "" : ",") + "{\"name\":\"" + name +
                    "\",\"collector_preference\":\"halvorix\"}";
    }
    return "{\"schemaVersion\":\"1.0.0\",\"parameters\":[" + parameters + "],\"capabilities\":[" + requests + "]}";
}

}  // namespace hx_test
