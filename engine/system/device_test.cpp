/*
 * Pins down the contents of the two device tables and the behaviour of the GUID lookups built on
 * them. The table tests compare row counts and exact GUID sets, so adding or removing a row means
 * updating the expected values here. The lookup test changes the forced substitutions in a scoped
 * environment and checks that name and type follow together.
 */
#include "system/device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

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
    // The counts add up to the 42 rows: 8 + 6 + 2 + 2 + 18 + 6. Type 5, PMT_UNKNOWN, is absent
    // because no row may carry it.
    EXPECT_EQ(perType, (std::map<int, int>{{0, 8}, {1, 6}, {2, 2}, {3, 2}, {4, 18}, {6, 6}}));
}

// The telemetry device table holds the endpoint layout GUIDs of the products
// it names, by device type; every GUID is listed in its device's display text.
TEST(Device, TelemetryTableHoldsTheProductGuidsByType) {
    const std::map<Device::PMT_DEVICE_TYPE, std::set<uint32_t>> expected{
        {Device::PMT_SOC, {0x03072005, 0x03072105, 0x03086000, 0x03086100, 0x0308d000, 0x0308d100, 0x13000001, 0x13000101}},
        {Device::PMT_DISCRETE_GRAPHICS, {0x1e2f8200, 0x1e2f8201, 0x1e2f8202, 0x1e2f8302, 0x5e2f8211, 0x5e2f8311}},
        {Device::PMT_DC_GPU_CARD, {0x41fe79a4, 0x41fe79a5}},
        {Device::PMT_DC_GPU_TILE, {0xb15a0edc, 0xb15a0ede}},
        {Device::PMT_PCH,
         {0x01000e01, 0x01000f01, 0x01091103, 0x01091302, 0x01091401, 0x01091802, 0x01091901, 0x01091b01, 0x01091c02,
          0x01091e02, 0x01092101, 0x01092303, 0x01092401, 0x01092702, 0x01092802, 0x01092a01, 0x01092b01, 0x01092d02}},
        {Device::PMT_DIE, {0x130670b2, 0x130671b2, 0x1a000001, 0x1a000101, 0x1a067002, 0x1a067102}},
    };
    std::map<Device::PMT_DEVICE_TYPE, std::set<uint32_t>> found;
    for (const auto& [guid, entry] : Device::s_pmtDeviceMap) {
        found[entry.second].insert(guid);
        const auto display = Device::s_deviceMap.find(entry.first);
        if (display == Device::s_deviceMap.end()) continue;  // a data-centre GPU's family name
        char text[16];
        // Padding to eight digits matches the display texts, so 0x03072005 keeps its leading zero;
        // the result takes 10 characters and a terminator.
        std::snprintf(text, sizeof(text), "0x%08x", guid);
        EXPECT_NE(display->second.find(text), std::string::npos) << display->second << " lacks " << text;
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(Device::pmtDeviceTypeLookup(0x1e2f8200), Device::PMT_DISCRETE_GRAPHICS);
    EXPECT_EQ(Device::pmtDeviceTypeLookup(0x130670b2), Device::PMT_DIE);
}

TEST(Device, GuidLookupsFollowForcedSubstitutions) {
    hxtest::ScopedEnvironment env;
    const uint32_t soc = 0x03072005;
    const uint32_t pch = 0x01000e01;
    EXPECT_EQ(Device::pmtDeviceStringLookup(soc), "AST");
    EXPECT_EQ(Device::pmtDeviceTypeLookup(soc), Device::PMT_SOC);
    env.env.forcedPMTGUIDs[soc] = pch;
    EXPECT_EQ(Device::pmtDeviceStringLookup(soc), "CED-CEDM");
    EXPECT_EQ(Device::pmtDeviceTypeLookup(soc), Device::PMT_PCH);
    // The entry stays in the map, but its value 0 switches the substitution off, so the SoC's own
    // name returns.
    env.env.forcedPMTGUIDs[soc] = 0;
    EXPECT_EQ(Device::pmtDeviceStringLookup(soc), "AST");
    // An unknown GUID is printed in lower case and unpadded, unlike the eight-digit form in the
    // display texts.
    EXPECT_EQ(Device::pmtDeviceStringLookup(0xABCD), "0xabcd");
    EXPECT_EQ(Device::pmtDeviceTypeLookup(0xABCD), Device::PMT_UNKNOWN);
}

TEST(Device, SpecifierKeysMatchExactly) {
    EXPECT_EQ(Device::s_deviceMap.count("AST"), 1u);
    EXPECT_EQ(Device::s_deviceMap.count("ast"), 0u);
    // Checks only the start of the text, so the GUID list behind the parenthesis may change
    // freely.
    EXPECT_EQ(Device::s_deviceMap.at("DGQUIL").rfind("Discrete Graphics Quill (", 0), 0u);
}

}  // namespace
