/*
 * Runs the conversion of a double to an unsigned 64-bit number over a table of inputs and expected
 * results, one test per row.
 */
#include "kit/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Case {
    double value;
    uint64_t expected;
};

class KitSaturatingU64 : public ::testing::TestWithParam<Case> {};

TEST_P(KitSaturatingU64, ClampsIntoTheUnsignedRange) { EXPECT_EQ(kit::saturatingU64(GetParam().value), GetParam().expected); }

constexpr uint64_t c_max = std::numeric_limits<uint64_t>::max();

// NaN and -0.0 both fail the function's value > 0.0 test and so give 0, while 0.999 passes it and
// becomes 0 by truncation in the cast.
INSTANTIATE_TEST_SUITE_P(
    RangeEdges, KitSaturatingU64,
    ::testing::Values(Case{std::nan(""), 0}, Case{-std::numeric_limits<double>::infinity(), 0}, Case{-1.0, 0},
                      Case{-0.0, 0}, Case{0.0, 0}, Case{0.999, 0}, Case{2.5, 2}, Case{1e6, 1000000},
                      // 2^63 + 2^11: the largest doubles below 2^64 still convert exactly.
                      Case{9223372036854777856.0, 9223372036854777856ULL},
                      Case{18446744073709549568.0, 18446744073709549568ULL},  // 2^64 - 2^11
                      Case{18446744073709551616.0, c_max},                   // 2^64
                      Case{1e30, c_max}, Case{std::numeric_limits<double>::infinity(), c_max}));

}  // namespace
