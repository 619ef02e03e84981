// A telemetry endpoint whose values cannot be placed on a known device (its
// GUID names no device the table knows, or the feature's device is absent)
// must not stop the whole feature: the other endpoints' values are still
// reported. Such an endpoint is left out for the rest of the pass and the user
// is told once per endpoint and pass, on the console and among the notes the
// writers print. Keys are the instances' own: an endpoint id, or an endpoint
// id with a sub-entity.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace aggr_telem {

class LeftOutEndpoints {
public:
    // `values` names what the feature loses, e.g. "residencies".
    explicit LeftOutEndpoints(std::string values) : m_values(std::move(values)) {}

    bool contains(const std::string& key) const { return !m_keys.empty() && m_keys.count(key) != 0; }
    bool contains(uint16_t endpointId) const { return !m_keys.empty() && contains(std::to_string(endpointId)); }

    // Leaves `key` of the endpoint out; the endpoint's first key tells it under the feature's name.
    void leaveOut(const std::string& feature, const std::string& key, uint16_t endpointId, uint32_t guid);
    void leaveOut(const std::string& feature, uint16_t endpointId, uint32_t guid) {
        leaveOut(feature, std::to_string(endpointId), endpointId, guid);
    }
    // A new pass places every endpoint afresh.
    void clear();

private:
    std::string m_values;
    std::set<std::string> m_keys;
    std::set<uint16_t> m_told;
};

}  // namespace aggr_telem
