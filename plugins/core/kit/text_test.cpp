/*
 * Covers case-sensitive substring tests, splitting that drops empty pieces, and number reading
 * that falls back to 0.
 */
#include "kit/text.h"

#include <gtest/gtest.h>

namespace {

TEST(KitText, ContainsFindsAPartAnywhereAndTheEmptyPartEverywhere) {
    EXPECT_TRUE(kit::contains("HW-IGFX-CSTATE", "IGFX"));
    EXPECT_TRUE(kit::contains("HW-IGFX-CSTATE", "HW-"));
    EXPECT_TRUE(kit::contains("HW-IGFX-CSTATE", std::string("CSTATE")));
    // std::string::find reports an empty part at position 0 even in empty text.
    EXPECT_TRUE(kit::contains("", ""));
    EXPECT_FALSE(kit::contains("HW-IGFX", "igfx"));
    EXPECT_FALSE(kit::contains("", "A"));
}

TEST(KitText, SplitDropsEmptyPiecesBetweenAnyOfTheDelimiters) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(kit::split("PKG_C6_RES", "_"), (Pieces{"PKG", "C6", "RES"}));
    // Each delimiter character cuts on its own, so leading, doubled and trailing ones leave no
    // piece.
    EXPECT_EQ(kit::split("__a,,b_", "_,"), (Pieces{"a", "b"}));
    EXPECT_EQ(kit::split("", "_"), Pieces{});
    EXPECT_EQ(kit::split("___", "_"), Pieces{});
    EXPECT_EQ(kit::split("whole", "_"), Pieces{"whole"});
}

TEST(KitText, NumberReadsDecimalAndHexAndGivesZeroForWhatIsNone) {
    EXPECT_EQ(kit::number<uint32_t>("42"), 42u);
    EXPECT_EQ(kit::number<uint32_t>("0x1F"), 31u);
    // 65536 is one more than uint16_t holds; it gives 0, not the nearest value 65535.
    EXPECT_EQ(kit::number<uint16_t>("65536"), 0u);
    EXPECT_EQ(kit::number<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(kit::number<uint32_t>("twelve"), 0u);
    EXPECT_DOUBLE_EQ(kit::number<double>("0.25"), 0.25);
}

}  // namespace
