/*
 * Table-driven checks of the bit-range and fixed-point helpers, which work on plain values and
 * need no fake files. The mask tests cover malformed text as well as good text, and the format
 * tests run parsing and conversion together, so a refused format is followed through to the number
 * it finally yields. Errors are captured by a scope and compared as whole strings.
 */
#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "utils/pmt_helpers.h"

namespace {

TEST(PmtBits, ExtractBitRangeValue) {
    struct Case {
        uint64_t word;
        uint8_t msb;
        uint8_t lsb;
        uint64_t expected;
    };
    // The three ranges with msb 63 return straight after the shift, the others go through the
    // mask. For 3:3 the width is 1, so 0x8 >> 3 = 1 is kept by a mask of 1.
    const Case cases[] = {
        {0xF0, 7, 4, 0xF},
        {0xF000000000000001ull, 63, 60, 0xF},
        {0xFFFFFFFFFFFFFFFFull, 63, 0, 0xFFFFFFFFFFFFFFFFull},
        {0x12345678ull << 32, 63, 32, 0x12345678},
        {0xABCD, 15, 0, 0xABCD},
        {0x8, 3, 3, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pwr::extractBitRangeValue(c.word, c.msb, c.lsb), c.expected) << int(c.msb) << ":" << int(c.lsb);
    }
}

TEST(PmtBits, MasksAndBitRangeChoice) {
    struct Case {
        const char* mask;
        bool valid;
        uint32_t msb;
        uint32_t lsb;
    };
    // "0:31" counts as valid because the order of the two numbers is not checked. "31:x" is
    // invalid yet still gives msb 31, since each half is read without regard to the other.
    const Case cases[] = {
        {"31:0", true, 31, 0}, {"0:31", true, 0, 31}, {"31-0", false, 0, 0},
        {"31:x", false, 31, 0}, {"1:2:3", false, 0, 0}, {"", false, 0, 0},
    };
    hxtest::ScopedEnvironment scope(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(pwr::isMaskValid(c.mask, ":"), c.valid);
        EXPECT_EQ(pwr::retrieveMsbFromMask(c.mask), c.msb);
        if (c.valid) {
            EXPECT_EQ(pwr::retrieveLsbFromMask(c.mask), c.lsb);
        }
    }
    std::string out = "old";
    EXPECT_EQ(pwr::resolveBitRange("15:8", "7:0", out), 0);
    EXPECT_EQ(out, "15:8");
    EXPECT_EQ(pwr::resolveBitRange("", "7:0", out), 0);
    EXPECT_EQ(out, "7:0");
    // Reset so that the failing call can be seen to leave the text alone.
    out = "old";
    EXPECT_EQ(pwr::resolveBitRange("", "", out), 1);
    EXPECT_EQ(out, "old");
}

TEST(PmtBits, FixedPointFormats) {
    struct Case {
        const char* format;
        uint64_t raw;
        double expected;
        const char* error;
    };
    const char* invalid = "ERROR: Invalid DATA-FORMAT entry. Q8.8 is invalid. Format expected as UX.Y or SX.Y";
    // S4.0 and 0xF give -(16 - 15) = -1. "U8" has a single token and is refused, so 5 stays 5.0
    // under the U0.0 fallback.
    const Case cases[] = {
        {"U8.8", 0x180, 1.5, ""},
        {"U16.0", 0x1234, 4660.0, ""},
        {"S8.8", 0xFF80, -0.5, ""},   // sign bit is bit 15
        {"S8.8", 0x7F80, 127.5, ""},
        {"S4.0", 0xF, -1.0, ""},
        {"S32.32", 0xFFFFFFFF00000000ull, -1.0, ""},
        {"Q8.8", 0x180, 384.0, invalid},  // refused: taken as U0.0
        {"U8", 5, 5.0, "ERROR: Invalid DATA-FORMAT entry. U8 is invalid. Format expected as UX.Y or SX.Y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // A new scope for each row keeps one row's error text out of the next comparison.
        hxtest::ScopedEnvironment scope(1);
        const pwr::hx_qformat format = pwr::retrieveQFormat(c.format);
        EXPECT_DOUBLE_EQ(pwr::convertToFloatPoint(c.raw, format), c.expected);
        EXPECT_EQ(scope.error.all(), c.error);
    }
    hxtest::ScopedEnvironment scope(1);
    // Built directly, because retrieveQFormat cannot return a type other than 'U' or 'S'. It
    // reaches the final branch of the conversion, which logs and returns the raw value unscaled.
    const pwr::hx_qformat unknown{'X', 3, 2};
    EXPECT_DOUBLE_EQ(pwr::convertToFloatPoint(7, unknown), 7.0);
    EXPECT_EQ(scope.error.all(), "ERROR: Invalid DATA-FORMAT entry. X3.2 is invalid. Format expected as UX.Y or SX.Y");
}

}  // namespace
