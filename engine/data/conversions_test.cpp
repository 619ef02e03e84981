/*
 * Checks number parsing and printing through tables of inputs and expected texts. Each parsing
 * case also states whether a warning must appear, so a result of 0 from a real zero is told apart
 * from a 0 that stands for failure. The log is taken before and after each conversion to tie a
 * warning to its case.
 */
#include "data/conversions.h"

#include <functional>
#include <vector>

#include "data/data_test_fixture.h"

namespace pwr {
namespace {

using ConversionsTest = hxtest::DataFixture;

// One row holds a conversion to any target type, because extract hides the type and returns text.
// Comparing texts also separates "-0" from "0", which compare equal as doubles.
struct ExtractCase {
    const char* text;
    bool nonDigitMeansHex;
    std::function<std::string(const std::string&, bool)> extract;
    std::string expected;
    bool warns;
};

// Binds the type T to a function that extracts a number and prints it with toString, so a parsing
// row relies on both directions.
template <typename T>
std::function<std::string(const std::string&, bool)> as() {
    return [](const std::string& text, bool flag) { return toString(extractNumber<T>(text, flag)); };
}

TEST_F(ConversionsTest, ExtractNumber) {
    // "12abc" gives 12 in decimal, but with the flag it is 0x12abc = 76476. " 0x10" gives 0
    // because the blank hides the prefix from the check at the start of the text, and decimal
    // reading stops at the x. "-0x10" with the flag turns hexadecimal because of its non-digit
    // characters, and 16 negated in 64 bits is 18446744073709551600.
    const std::vector<ExtractCase> cases = {
        {"0x1F", false, as<unsigned int>(), "31", false},
        {"0X1f", false, as<unsigned int>(), "31", false},
        {"1F", false, as<unsigned int>(), "1", false},
        {"1F", true, as<unsigned int>(), "31", false},
        {"12abc", false, as<unsigned int>(), "12", false},
        {"12abc", true, as<unsigned int>(), "76476", false},
        {" 0x10", false, as<unsigned int>(), "0", false},
        {"  42 rest", false, as<unsigned long>(), "42", false},
        {"+7", false, as<unsigned long>(), "7", false},
        {"abc", false, as<unsigned int>(), "0", true},
        {"", false, as<unsigned long>(), "0", true},
        {"0x", false, as<unsigned long>(), "0", true},
        {"-", false, as<unsigned long>(), "0", true},
        {"-1", false, as<unsigned long>(), "18446744073709551615", false},
        {"-0x10", true, as<unsigned long>(), "18446744073709551600", false},
        {"18446744073709551615", false, as<unsigned long>(), "18446744073709551615", false},
        {"18446744073709551616", false, as<unsigned long>(), "0", true},
        {"0xffffffffffffffff", false, as<unsigned long>(), "18446744073709551615", false},
        {"4294967296", false, as<unsigned int>(), "0", true},
        {"70000", false, as<unsigned short>(), "0", true},
        {"65535", false, as<unsigned short>(), "65535", false},
        {"-2147483648", false, as<int>(), "-2147483648", false},
        {"2147483648", false, as<int>(), "0", true},
        {"1e3", false, as<double>(), "1000", false},
        {"1e3", true, as<double>(), "1000", false},
        {"2.5", true, as<double>(), "2.5", false},
        {" -.5E+1x", false, as<double>(), "-5", false},
        {"0x10", false, as<double>(), "0", false},
        {"1e", false, as<double>(), "0", true},
        {".", false, as<double>(), "0", true},
        {"1e400", false, as<double>(), "0", true},
        {"-1e400", false, as<double>(), "0", true},
        {"1000e306", false, as<double>(), "0", true},
        {"0.0001e312", false, as<double>(), "1e+308", false},
        // Below the smallest double: zero of the number's sign, and no warning.
        {"1e-400", false, as<double>(), "0", false},
        {"-1e-400", false, as<double>(), "-0", false},
        {"2e-324", false, as<double>(), "0", false},
        {".000001e-399", false, as<double>(), "0", false},
        {"123456789e-420", false, as<double>(), "0", false},
        {"1e-310", false, as<double>(), "1e-310", false},
    };
    for (const auto& c : cases) {
        // Drops what was logged earlier, so the check below sees the output of this case alone.
        takeLog();
        EXPECT_EQ(c.extract(c.text, c.nonDigitMeansHex), c.expected) << c.text << " " << c.nonDigitMeansHex;
        // The captured line has a leading 2 and "WARNING: " in front of the text that
        // reportExtractFailure writes.
        const std::string warning = std::string("2WARNING: Failed to extract numeric value of ") + c.text + "\n";
        EXPECT_EQ(takeLog(), c.warns ? warning : "") << c.text;
    }
}

TEST_F(ConversionsTest, ExtractWarningFollowsTheDebugLevel) {
    // The failure message is logged at level 2, so level 1 silences it, while the returned 0 stays
    // the same.
    m_env.debugLevel = 1;
    EXPECT_EQ(extractNumber<unsigned long>("junk", false), 0UL);
    EXPECT_EQ(takeLog(), "");
}

TEST(Conversions, TextOfNumbers) {
    // The size matches the char[1000] instantiation. toString stops at the first null character of
    // an array, giving "abc", but keeps all three characters of the std::string that has a null
    // inside.
    char buffer[1000] = "abc";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {toString(0.1), "0.1"},
        {toString(100.0), "100"},
        {toString(1234567.0), "1.23457e+06"},
        {toString(0.00001), "1e-05"},
        {toString(2.5f), "2.5"},
        {toString(static_cast<unsigned short>(65)), "65"},
        {toString(-12), "-12"},
        {toString(18446744073709551615UL), "18446744073709551615"},
        {toString(std::string("a\0b", 3)), std::string("a\0b", 3)},
        {toString(buffer), "abc"},
        {to_string(7U), "7"},
        {getHexValString(0UL), "0x0"},
        {getHexValString(255UL), "0xff"},
        {getHexValString(-1), "0xffffffff"},
    };
    // The conversions already ran while the table was built; -1 goes through the unsigned type of
    // int, which gives eight f digits and not sixteen.
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

}  // namespace
}  // namespace pwr
