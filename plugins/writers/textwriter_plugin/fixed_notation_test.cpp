/*
 * Holds appendFixed to the bytes that std::to_chars prints in fixed notation. One test compares
 * hand-worked texts; the other sweeps random magnitudes and the neighbourhood of two-decimal ties
 * and takes its expected text from to_chars. Both reach the function through one helper that hands
 * it a string with content already in it.
 */
#include "textwriter_plugin/fixed_notation.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

std::string fixed(double value, int decimals) {
    // The leading character proves that text is appended: a call that replaced the string would
    // lose its first real character in substr.
    std::string text = "x";
    hxwriters::appendFixed(text, value, decimals);
    return text.substr(1);
}

std::string reference(double value, int decimals) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

// Worked out from the exact binary values: 2.675 is 2.67499999999999982..., 0.995 is
// 0.99499999999999999..., 99.995 is 99.99500000000000454...; exact ties round to even.
TEST(FixedNotation, ValuesNearTheRoundingEdges) {
    // -999999999999999.9 is under the size limit yet takes the fallback: scaled it is near 1e16,
    // so the margin around the tie is about 8.9, more than its fraction can clear.
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {0.0, 2, "0.00"},
        {-0.0, 2, "-0.00"},
        {-0.004, 2, "-0.00"},
        {1e-300, 2, "0.00"},
        {-1e-300, 3, "-0.000"},
        {2.675, 2, "2.67"},
        {0.995, 2, "0.99"},
        {99.995, 2, "100.00"},
        {9.9999, 2, "10.00"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {123456789.125, 2, "123456789.12"},
        {1234.5678, 3, "1234.568"},
        {100.0, 2, "100.00"},
        {123.0, 0, "123"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {0.07, 1, "0.1"},
        {1e15, 2, "1000000000000000.00"},
        {-999999999999999.9, 1, "-999999999999999.9"},
        {3.14159265, 5, "3.14159"},
        {std::numeric_limits<double>::infinity(), 2, "inf"},
        {-std::numeric_limits<double>::infinity(), 2, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
    }
    EXPECT_EQ(fixed(std::nan(""), 2), reference(std::nan(""), 2));
}

// Random values of every magnitude the fast path takes and beyond, and values
// a hair off the ties of two decimals, come out as to_chars gives them.
TEST(FixedNotation, RandomValuesMatchToChars) {
    // The fixed seed gives the same engine sequence on each run, so a failure can be repeated.
    std::mt19937_64 random(57);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 17);
    for (int i = 0; i < 40000; ++i) {
        const double value = mantissa(random) * std::pow(10.0, exponent(random));
        const int decimals = i % 4;
        ASSERT_EQ(fixed(value, decimals), reference(value, decimals)) << value << " with " << decimals;
    }
    for (int hundredths = 0; hundredths < 20000; ++hundredths) {
        // Hundredths 12 gives 0.125, a true tie; 267 gives 2.675, which is stored just below one.
        const double tie = (hundredths + 0.5) / 100.0;
        for (const double value : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e9), -tie}) {
            ASSERT_EQ(fixed(value, 2), reference(value, 2)) << value;
        }
    }
}

}  // namespace
