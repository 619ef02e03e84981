// The configuration document the lifetime tests hand the telemetry library:
// a continuous collection, or a file-mode one writing record files (a text
// one unless named), sampled at one interval and asking the engine for the
// named capabilities; the capability names of the library's capabilities
// document; and the settings that put the engine on a shipped simulated machine.
#pragma once

#include <cstdint>
#include <cstdlib>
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

// Every format a file-mode collection writes; "raw" and "qv-text" both write "<output>.txt".
inline std::vector<std::string> everyFileModeFormat(bool raw) {
    return {"sum", "int", "auto", "vek-csv", "dralo", "hxjson", "json", "bin", raw ? "raw" : "qv-text", "qv-bin"};
}

// The names of the capabilities in the library's capabilities document.
inline std::vector<std::string> offeredCapabilities(const std::string& document) {
    std::vector<std::string> names;
    const std::string key = "\"name\":";
    const size_t list = document.find("\"capabilities\"");
    for (size_t at = document.find(key, list); list != std::string::npos && at != std::string::npos;
         at = document.find(key, at + 1)) {
        const size_t open = document.find('"', at + key.size());
        const size_t close = document.find('"', open + 1);
        names.push_back(document.substr(open + 1, close - open - 1));
    }
    return names;
}

// The engine runs on the simulated machine of `profile`, with its system tree `sysroot`.
inline void selectSimulatedMachine(const char* profile, const char* sysroot) {
    setenv("HX_SIM_PROFILE", profile, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    setenv("HX_SYSROOT", sysroot, 1);
}

}  // namespace hx_test
