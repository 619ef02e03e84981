// Configuration texts for the session tests.
#include "session_fixture.h"

namespace qvtest {

// Joins the JSON text without escaping, so names must hold no quotes or backslashes and parameters
// must already be comma-separated JSON objects.
std::string Config(const std::vector<std::string>& capabilities, const std::string& parameters) {
    std::string entries;
    for (const std::string& capability : capabilities) {
        const size_t at = capability.find('@');
        // Without an '@', at is npos and substr keeps the whole name; "a@b" gives name a and
        // preference b.
        entries += std::string(entries.empty() ? "" : ",") + R"({"name":")" + capability.substr(0, at) + "\"";
        if (at != std::string::npos) {
            entries += R"(,"collector_preference":")" + capability.substr(at + 1) + "\"";
        }
        entries += "}";
    }
    return R"({"schemaVersion":"1.0.0","parameters":[)" + parameters + R"(],"capabilities":[)" + entries + "]}";
}

}  // namespace qvtest
