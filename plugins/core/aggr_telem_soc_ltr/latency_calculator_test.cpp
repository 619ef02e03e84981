// The latency decoders' worked examples: PCI Express LTR fields by scale,
// aggregated fields, whole registers by name, and the value names.
#include <gtest/gtest.h>

#include <limits>

#include "aggr_telem_soc_ltr/latency_calculator.h"

namespace {

// The decoder's "no requirement" result, distinct from 0, which a field with the requirement bit
// set can also produce.
constexpr unsigned long c_noRequirement = std::numeric_limits<unsigned long>::max();

// 0x7FFF has every bit but the requirement bit set and still means no requirement. 0x9401 has
// scale 5 and value 1, so 1 << 25 = 33554432; 0x9801 and 0x9C01 carry scales 6 and 7 and give 0.
TEST(LatencyCalculator, PciExpressFields) {
    const std::pair<unsigned short, unsigned long> cases[] = {
        {0x0000, c_noRequirement}, {0x7FFF, c_noRequirement}, {0x8000, 0},        {0x83FF, 1023},
        {0x8401, 32},              {0x8801, 1024},            {0x9401, 33554432}, {0x9801, 0},
        {0x9C01, 0}};
    for (const auto& [value, latency] : cases) EXPECT_EQ(getLTRLatency(value), latency) << std::hex << value;
}

// Covers both ends of the linear range, 1 and 509, and the values handled separately around it.
// The second argument matters just for 511.
TEST(LatencyCalculator, AggregatedFields) {
    EXPECT_EQ(calcAggrLat(0, 7), 0u);
    EXPECT_EQ(calcAggrLat(1, 7), 0u);
    EXPECT_EQ(calcAggrLat(2, 7), 2000u);
    EXPECT_EQ(calcAggrLat(509, 7), 1016000u);
    EXPECT_EQ(calcAggrLat(510, 7), 1018000u);
    EXPECT_EQ(calcAggrLat(511, 1234), 1234u);
}

TEST(LatencyCalculator, RegistersByName) {
    // Distinct starting values make an unwanted write visible: out[0] must still be 11 after the
    // two names that decode nothing.
    unsigned long out[3] = {11, 22, 33};
    EXPECT_EQ(calculatePlatformLatency("VR-CURRENT-CFG", 0xFFFFFFFF, 0, out), 0);
    EXPECT_EQ(calculatePlatformLatency("CPPM-MISC-CFG", 0xFFFFFFFF, 0, out), 0);
    EXPECT_EQ(out[0], 11u);
    // The 27 set bits make all three fields 511, so each output is the current value without its
    // low byte: 0x1234AB >> 8 = 0x1234.
    EXPECT_EQ(calculatePlatformLatency("CUR-PLT", 0x7FFFFFF, 0x1234AB, out), 3);
    EXPECT_EQ(out[0], 0x1234u);
    EXPECT_EQ(out[1], 0x1234u);
    EXPECT_EQ(out[2], 0x1234u);
    // Fields 17:9 = 3, 8:0 = 2, 26:18 = 510.
    EXPECT_EQ(calculatePlatformLatency("AGGREGATE-SUBSYSTEM", (510u << 18) | (3u << 9) | 2u, 0, out), 3);
    // Field 3 gives 3 * 2000 - 2000 = 4000.
    EXPECT_EQ(out[0], 4000u);
    EXPECT_EQ(out[1], 2000u);
    EXPECT_EQ(out[2], 1018000u);
    // Another name, even one differing only in case: snoop low, no-snoop high.
    EXPECT_EQ(calculatePlatformLatency("cur-plt", 0x88010001u, 0, out), 2);
    // The low half, 0x0001, lacks the requirement bit; the high half, 0x8801, decodes to 1024.
    EXPECT_EQ(out[0], c_noRequirement);
    EXPECT_EQ(out[1], 1024u);
    EXPECT_EQ(calculatePlatformLatency(nullptr, 0, 0, out), 0);
    EXPECT_EQ(calculatePlatformLatency("X", 0, 0, nullptr), 0);
}

// The count selects the set of names and the index must lie below it, so (2, 2) falls back to
// "LTR" while (2, 3) is a name.
TEST(LatencyCalculator, ValueNames) {
    EXPECT_STREQ(getLTRTypeName(0, 2), "Snoop");
    EXPECT_STREQ(getLTRTypeName(1, 2), "No-Snoop");
    EXPECT_STREQ(getLTRTypeName(2, 3), "No Snp");
    EXPECT_STREQ(getLTRTypeName(0, 1), "LTR");
    EXPECT_STREQ(getLTRTypeName(5, 4), "LTR");
    EXPECT_STREQ(getLTRTypeName(2, 2), "LTR");
    EXPECT_STREQ(getLTRTypeName(-1, 3), "LTR");
}

}  // namespace
