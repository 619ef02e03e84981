#include "system/device.h"

#include <gtest/gtest.h>

#include <map>

#include "base/test_loggers.h"

namespace {

using pwr::Device;

TEST(Device, TablesHoldOneRowPerSpecifierAndGuid) {
    EXPECT_EQ(Device::s_deviceMap.size(), 67u);
    EXPECT_EQ(Device::s_pmtDeviceMap.size(), 42u);
    std::map<int, int> perType;
    for (const auto& [guid, entry] : Device::s_pmtDeviceMap) {
        ++perType[entry.second];
    }
    EXPECT_EQ(perType, (std::map<int, int>{{0, 8}, {1, 6}, {2, 2}, {3, 2}, {4, 18}, {6, 6}}));
}

TEST(Device, GuidLookupsFollowForcedSubstitutions) {
    hxtest::ScopedEnvironment env;
    const uint32_t soc = 0x1a2b0000;
    const uint32_t pch = 0x1a2b0808;
    EXPECT_EQ(Device::pmtDeviceStringLookup(soc), "AST");
    EXPECT_EQ(Device::pmtDeviceTypeLookup(soc), Device::PMT_SOC);
    env.env.forcedPMTGUIDs[soc] = pch;
    EXPECT_EQ(Device::pmtDeviceStringLookup(soc), "CED-CEDM");
    EXPECT_EQ(Device::pmtDeviceTypeLookup(soc), Device::PMT_PCH);
    env.env.forcedPMTGUIDs[soc] = 0;
    EXPECT_EQ(Device::pmtDeviceStringLookup(soc), "AST");
    EXPECT_EQ(Device::pmtDeviceStringLookup(0xABCD), "0xabcd");
    EXPECT_EQ(Device::pmtDeviceTypeLookup(0xABCD), Device::PMT_UNKNOWN);
}

TEST(Device, SpecifierKeysMatchExactly) {
    EXPECT_EQ(Device::s_deviceMap.count("AST"), 1u);
    EXPECT_EQ(Device::s_deviceMap.count("ast"), 0u);
    EXPECT_EQ(Device::s_deviceMap.at("DGQUIL").rfind("Discrete Graphics Quill (", 0), 0u);
}

}  // namespace
