/*
 * Checks the text, return code and log output of formatting, mostly through
 * Data::toFormattedString, so the choice between a default and a custom formatter is exercised
 * too. A table of cases covers numbers, ranges, strings and type mismatches. Separate tests cover
 * cloning, the kinds of handle, an id that cannot be resolved, and padding on its own. Tests that
 * need the registry, the process manager or the log run on the shared data fixture.
 */
#include "data/formatter.h"

#include <limits>
#include <memory>
#include <vector>

#include "data/attribute.h"
#include "data/data.h"
#include "data/data_test_fixture.h"
#include "data/handles.h"
#include "data/process.h"

namespace pwr {
namespace {

using FormatterTest = hxtest::DataFixture;

// One row of the table: a value, the formatter to install on it, and the three results expected.
struct FormatCase {
    // Printed when a check fails, to tell which row it was.
    const char* what;
    Data value;
    // Shared, because rows are copied from the initializer list into the vector and a unique_ptr
    // cannot be copied.
    std::shared_ptr<Formatter> formatter;  // null: the value's default formatter
    int rc;
    std::string text;
    // The complete log text expected from the formatting call; empty means that nothing may be
    // logged.
    std::string log;
};

template <typename F, typename... Args>
std::shared_ptr<Formatter> make(Args... args) {
    return std::make_shared<F>(args...);
}

// The rounding rows rest on exact binary values. 2.25 and 2.5 are exact ties and go to the even
// digit, giving "2.2" and "2", while the double nearest to 12.345 lies slightly above it and gives
// "12.35".
TEST_F(FormatterTest, NumberAndTextForms) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<FormatCase> cases = {
        {"default real", Data(3.14159), nullptr, 0, "3.1", ""},
        {"default real keeps one decimal", Data(2.0), nullptr, 0, "2.0", ""},
        {"tie to even", Data(2.25), nullptr, 0, "2.2", ""},
        {"negative zero keeps its sign", Data(-0.04), nullptr, 0, "-0.0", ""},
        {"rounds from the exact double", Data(12.345), make<RealFormatter>(0, 2), 0, "12.35", ""},
        {"precision zero has no point", Data(2.5), make<RealFormatter>(0, 0), 0, "2", ""},
        {"large real", Data(1e20), make<RealFormatter>(0, 0), 0, "100000000000000000000", ""},
        {"infinity", Data(-inf), nullptr, 0, "-inf", ""},
        {"default real range", Data(1.0, 2.25), nullptr, 0, "1.0 -- 2.2", ""},
        {"suffix counts towards width", Data(5.5), make<RealFormatter>(std::string("%"), 8, 2), 0, "   5.50%", ""},
        {"hex", Data(255L), make<IntFormatter>(0, true), 0, "0xff", ""},
        {"hex zero has no prefix", Data(0L), make<IntFormatter>(0, true), 0, "0", ""},
        {"hex negative is two's complement", Data(-1L), make<IntFormatter>(0, true), 0, "0xffffffffffffffff", ""},
        {"signed decimal", Data(std::numeric_limits<long>::min()), nullptr, 0, "-9223372036854775808", ""},
        {"unsigned width", Data(42UL), make<UIntFormatter>(6, false), 0, "    42", ""},
        {"width never truncates", Data(123456UL), make<UIntFormatter>(3, false), 0, "123456", ""},
        {"unsigned range with suffix", Data(10UL, 20UL), make<UIntFormatter>(std::string("%"), 0, false), 0,
         "10 -- 20%", ""},
        {"hex int range", Data(10L, 255L), make<IntFormatter>(0, true), 0, "0xa -- 0xff", ""},
        {"text width, no suffix", Data(std::string("ab")), make<StringFormatter>(4), 0, "  ab", ""},
        {"unset int is empty and unpadded", Data(DataType::INT), make<IntFormatter>(5, false), 1, "", ""},
        {"int formatter on a real", Data(1.0), make<IntFormatter>(0, false), 1, "",
         "WARNING: Attempt to retrieve a signed value from a non-signed type\n"},
        {"unsigned formatter on a text", Data(std::string("x")), make<UIntFormatter>(0, false), 1, "",
         "WARNING: Attempt to retrieve an unsigned value from a non-unsigned type\n"},
        {"real formatter on an int range", Data(1L, 2L), make<RealFormatter>(0, 1), 1, "",
         "WARNING: Attempt to retrieve a real value from a non-real type\n"},
        {"string formatter on an int", Data(1L), make<StringFormatter>(0), 1, "",
         "WARNING: Attempt to retrieve a string from a non-string type\n"},
        {"none", Data(), nullptr, 1, "INVALID",
         "WARNING: Cannot use data object with type pwr::DataType::NONE\n"
         "WARNING: Data of type pwr::DataType::NONE can't be formatted\n"},
    };
    for (const auto& c : cases) {
        // The rows are const, so the custom formatter is set on a copy.
        Data value = c.value;
        if (c.formatter) {
            value.setCustomFormatter(*c.formatter);
        }
        // Discards earlier messages, so that the check below sees only what formatting logs.
        takeLog();
        // Starting with text in the string proves that it is replaced on success and emptied by
        // the failing rows that expect "".
        std::string out = "previous";
        EXPECT_EQ(value.toFormattedString(out), c.rc) << c.what;
        EXPECT_EQ(out, c.text) << c.what;
        EXPECT_EQ(takeLog(), c.log) << c.what;
    }
}

TEST_F(FormatterTest, ClonesKeepEveryField) {
    // Suffix, width and precision all differ from their defaults, so a field lost in copying would
    // show.
    const RealFormatter original(std::string("mW"), 9, 3);
    const std::unique_ptr<Formatter> copy = original.clone();
    // Confirms that the copy has the concrete class and not just the base interface.
    ASSERT_NE(dynamic_cast<RealFormatter*>(copy.get()), nullptr);
    EXPECT_EQ(copy->getSuffix(), "mW");
    EXPECT_EQ(copy->getWidth(), 9);
    EXPECT_EQ(copy->getPrecision(), 3);
    // A real formatter always has hex off, so this flag needs an integer formatter to be tested.
    EXPECT_TRUE(IntFormatter(0, true).clone()->isHex());
}

TEST_F(FormatterTest, HandlesPrintByTheirKind) {
    // The process and thread must exist before the table below looks them up by pid and tid.
    ProcessManager::instance().create(ProcessDescription(4242, 10, 1, "/bin/app"));
    ProcessManager::instance().create(ThreadDescription(77, 10, 4242, "worker"));
    const struct {
        const DataHandle* handle;
        int width;
        std::string text;
    } cases[] = {
        {Process::get(4242), 0, "4242"},
        {Thread::get(77), 6, "    77"},
        {NameValuePair::create(3, "state", "C6"), 0, "3 - C6"},
        {Field::create(Description("Package", "")), 0, "Package"},
    };
    for (const auto& c : cases) {
        Data value(*c.handle);
        value.setCustomFormatter(HandleFormatter(c.width));
        std::string out;
        EXPECT_EQ(value.toFormattedString(out), 0) << c.text;
        EXPECT_EQ(out, c.text);
    }
}

TEST_F(FormatterTest, UnresolvedHandleLeavesTheTextAsItWas) {
    // Built with the constructor and not with Field::create, so it never enters the registry and
    // its id cannot be found.
    const Field stray(Description("stray", ""));
    const Data value(stray);
    std::string out = "kept";
    EXPECT_EQ(value.toFormattedString(out), 1);
    // The handle formatter writes its output only after a successful lookup, so the caller's text
    // remains.
    EXPECT_EQ(out, "kept");
    EXPECT_NE(takeLog().find("not found in UniqueId map"), std::string::npos);
}

// Needs no fixture, since widen works on a plain string. The rows cover a width above, equal to
// and below the length, as well as zero and a negative one.
TEST(FormatterWiden, PadsOnTheLeftOnly) {
    const struct {
        std::string text;
        int width;
        std::string expected;
    } cases[] = {{"ab", 4, "  ab"}, {"ab", 2, "ab"}, {"abc", 1, "abc"}, {"ab", 0, "ab"}, {"ab", -3, "ab"}};
    for (const auto& c : cases) {
        std::string text = c.text;
        // The return code is 0 even when nothing was padded.
        EXPECT_EQ(Formatter::widen(text, c.width), 0);
        EXPECT_EQ(text, c.expected) << c.width;
    }
}

}  // namespace
}  // namespace pwr
