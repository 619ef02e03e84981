/*
 * Resolves a telemetry GUID to a device name or type through s_pmtDeviceMap, with both lookups
 * applying the same optional override first.
 */
#include "system/device.h"

#include <sstream>

#include "environment/plugin_environment.h"

namespace pwr {

namespace {

uint32_t substituted(uint32_t guid) {
    if (g_pluginEnvironment != nullptr) {
        const auto it = g_pluginEnvironment->forcedPMTGUIDs.find(guid);
        // A forced value of 0 counts as no override, so the original GUID is kept.
        if (it != g_pluginEnvironment->forcedPMTGUIDs.end() && it->second != 0) {
            return it->second;
        }
    }
    return guid;
}

}  // namespace

std::string Device::pmtDeviceStringLookup(uint32_t guid) {
    const uint32_t g = substituted(guid);
    const auto it = s_pmtDeviceMap.find(g);
    if (it != s_pmtDeviceMap.end()) {
        return it->second.first;
    }
    std::ostringstream text;
    // Shows the GUID after substitution, without leading zeros.
    text << "0x" << std::hex << g;
    return text.str();
}

Device::PMT_DEVICE_TYPE Device::pmtDeviceTypeLookup(uint32_t guid) {
    const auto it = s_pmtDeviceMap.find(substituted(guid));
    return it == s_pmtDeviceMap.end() ? PMT_UNKNOWN : it->second.second;
}

}  // namespace pwr
