// Name tables of chipsets, SoC dies, telemetry platforms and graphics
// products: display names of platform specifiers, and the device name and
// type of every known telemetry endpoint layout GUID.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace pwr {

class Device {
public:
    enum PMT_DEVICE_TYPE {
        PMT_SOC = 0,
        PMT_DISCRETE_GRAPHICS = 1,
        PMT_DC_GPU_CARD = 2,
        PMT_DC_GPU_TILE = 3,
        PMT_PCH = 4,
        PMT_UNKNOWN = 5,
        PMT_DIE = 6,
    };

    static const std::unordered_map<std::string, std::string> s_deviceMap;
    static const std::unordered_map<uint32_t, std::pair<std::string, PMT_DEVICE_TYPE>> s_pmtDeviceMap;

    // Device name of a GUID (after a forced substitution), or "0x<guid>" when unknown.
    static std::string pmtDeviceStringLookup(uint32_t guid);
    // Device type of a GUID (after a forced substitution), PMT_UNKNOWN when unknown.
    static PMT_DEVICE_TYPE pmtDeviceTypeLookup(uint32_t guid);
};

}  // namespace pwr
