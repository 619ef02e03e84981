/*
 * Records the keys a feature must skip and warns once per endpoint, in the log at once and in the
 * queued notes when an environment exists.
 */
#include "aggr_telem/aggr_telem_left_out.h"

#include <cstdio>

#include "base/log.h"
#include "environment/plugin_environment.h"

namespace aggr_telem {

void LeftOutEndpoints::leaveOut(const std::string& feature, const std::string& key, uint16_t endpointId,
                                uint32_t guid) {
    m_keys.insert(key);
    // The key is already stored at this return, so a further sub-entity of a told endpoint is
    // skipped too, without a second warning.
    if (!m_told.insert(endpointId).second) return;
    char guidText[16];
    std::snprintf(guidText, sizeof guidText, "0x%X", guid);
    const std::string text = "WARNING: '" + feature + "' leaves out PMT endpoint " + std::to_string(endpointId) +
                             " (GUID " + guidText + "): its " + m_values + " cannot be placed on a known device.";
    pwr::logText(pwr::logTarget(0), 0, (text + "\n").c_str());
    if (g_pluginEnvironment != nullptr) g_pluginEnvironment->queuedTextMessages.push_back(text);
}

void LeftOutEndpoints::clear() {
    m_keys.clear();
    m_told.clear();
}

}  // namespace aggr_telem
