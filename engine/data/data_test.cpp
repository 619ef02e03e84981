/*
 * Checks the rules a typed value keeps when it is assigned, read, converted, copied and compared.
 * Two flags run through the tests: whether a value is set, and whether its last assignment was
 * accepted; they decide if a reader delivers the content and where the value sorts. Most rules are
 * written as tables whose rows are run by one loop, with the recorded log compared as exact text.
 * The last test combines the ordering rules by using values as map keys.
 */
#include "data/data.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "data/data_access.h"
#include "data/data_test_fixture.h"
#include "data/formatter.h"

namespace pwr {
namespace {

using DataTest = hxtest::DataFixture;

// Common start of the mismatch warning. The tests append the two type numbers, first the kind the
// value has and then the kind offered: a real that is given text logs (3 != 8).
const char* c_mismatch = "WARNING: Invalid attempt to initialize data of the wrong type";

// One row: make builds the value, assign changes it and returns the code to compare with rc. The
// remaining members describe the state afterwards, with set and valid kept apart because a refused
// assignment clears valid but leaves set as it was.
struct AssignCase {
    const char* what;
    std::function<Data()> make;
    std::function<int(Data&)> assign;
    int rc;
    DataType type;
    bool set;
    bool valid;
    std::string log;
};

TEST_F(DataTest, AssignmentFollowsKindAndFlagRules) {
    // A value of kind NONE takes on the kind of a single real or text, but refuses a pair. Other
    // kinds are fixed, so content of another kind returns 1 and clears valid. Copying an unset
    // value of the same kind succeeds with 0 and still leaves the target unset and not valid,
    // because the flags are copied along with the content.
    const std::vector<AssignCase> cases = {
        {"none takes real", [] { return Data(); }, [](Data& d) { return d.setValue(5.0); }, 0, DataType::REAL,
         true, true, ""},
        {"none takes text", [] { return Data(); }, [](Data& d) { return d.setValue(std::string("x")); }, 0,
         DataType::STRING, true, true, ""},
        {"real refuses text", [] { return Data(5.0); }, [](Data& d) { return d.setValue(std::string("x")); }, 1,
         DataType::REAL, true, false, std::string(c_mismatch) + " (3 != 8)\n"},
        {"int range refuses real pair", [] { return Data(DataType::INT_RANGE); },
         [](Data& d) { return d.setValue(std::make_pair(1.0, 2.0)); }, 1, DataType::INT_RANGE, true, false,
         std::string(c_mismatch) + " (4 != 6)\n"},
        {"none never becomes a range", [] { return Data(); },
         [](Data& d) { return d.setValue(std::make_pair(1L, 2L)); }, 1, DataType::NONE, true, false,
         std::string(c_mismatch) + " (0 != 4)\n"},
        {"unset uint refuses int and stays unset", [] { return Data(DataType::UINT); },
         [](Data& d) { return d.setValue(5L); }, 1, DataType::UINT, false, false,
         std::string(c_mismatch) + " (2 != 1)\n"},
        {"copy of another kind", [] { return Data(1.0); }, [](Data& d) { return d.setValue(Data(5L)); }, 1,
         DataType::REAL, true, false, std::string(c_mismatch) + " (3 != 1)\n"},
        {"copy of an unset value of the kind", [] { return Data(7L); },
         [](Data& d) { return d.setValue(Data(DataType::INT)); }, 0, DataType::INT, false, false, ""},
        {"refused value recovers", [] { return Data(5.0); },
         [](Data& d) {
             // This first call is refused and accounts for the one logged warning. The second call
             // has the right kind and makes the value valid again.
             d.setValue(1L);
             return d.setValue(2.0);
         },
         0, DataType::REAL, true, true, std::string(c_mismatch) + " (3 != 1)\n"},
        {"uint range", [] { return Data(DataType::UINT_RANGE); },
         [](Data& d) { return d.setValue(std::make_pair(1UL, 2UL)); }, 0, DataType::UINT_RANGE, true, true, ""},
    };
    for (const auto& c : cases) {
        Data d = c.make();
        takeLog();
        EXPECT_EQ(c.assign(d), c.rc) << c.what;
        EXPECT_EQ(d.getType(), c.type) << c.what;
        EXPECT_EQ(d.isSet(), c.set) << c.what;
        EXPECT_EQ(d.isValid(), c.valid) << c.what;
        // The log is read last, so a line written by one of the getters above would fail the row
        // as well.
        EXPECT_EQ(takeLog(), c.log) << c.what;
    }
}

// A refusal marks the value as not valid without erasing the old content. The ordinary readers
// then return 1 although 5.0 is still stored.
TEST_F(DataTest, RefusedAssignmentKeepsStoredValueButBlocksReads) {
    Data d;
    ASSERT_EQ(d.setValue(5.0), 0);
    EXPECT_EQ(d.setValue(std::string("text")), 1);
    // DataAccess reads the stored number without regard to the valid flag, which makes the kept
    // content visible here.
    EXPECT_EQ(DataAccess::realValue(d), 5.0);
    // The start value of -1.0 shows that a failed toReal does not touch its output.
    double out = -1.0;
    EXPECT_EQ(d.toReal(out), 1);
    EXPECT_EQ(out, -1.0);
    // Formatting differs from toReal on failure: it empties the output, so "old" does not survive.
    std::string text = "old";
    EXPECT_EQ(d.toFormattedString(text), 1);
    EXPECT_EQ(text, "");
}

// A number outside the known kinds is reported once on construction but kept as it is. The helper
// chosen for it is the INT one, so initZero tries to store an int in a value of type 12 and is
// refused with (12 != 1).
TEST_F(DataTest, UnhandledTypeNumberKeepsNumberAndUsesIntHelper) {
    Data d(static_cast<DataType>(12));
    EXPECT_EQ(takeLog(), "WARNING: Unhandled type 12\n");
    EXPECT_EQ(static_cast<int>(d.getType()), 12);
    EXPECT_FALSE(d.isNumeric());
    EXPECT_EQ(d.initZero(), 1);
    EXPECT_EQ(takeLog(), std::string(c_mismatch) + " (12 != 1)\n");
}

// A formatter attached while the kind is still NONE is lost when the first assignment fixes the
// kind. Code that needs its own formatter must therefore attach it after that assignment.
TEST_F(DataTest, AssigningAKindToNoneDropsItsCustomFormatter) {
    Data d;
    d.setCustomFormatter(RealFormatter(10, 3));
    ASSERT_NE(d.getCustomFormatter(), nullptr);
    d.setValue(1.5);
    EXPECT_EQ(d.getCustomFormatter(), nullptr);
}

// Each reader is tried on a value of another kind, which must warn, and on an unset value of its
// own kind, which must fail without a log line. Both return 1.
TEST_F(DataTest, ReadersRefuseOtherKindsWithTheirWarningAndUnsetValuesSilently) {
    struct ReadCase {
        DataType kind;
        std::function<int(const Data&)> read;
        const char* warning;
    };
    // For the single numbers and text, the lambda adds 100 if the output changed. A result of 1
    // therefore means both that the read was refused and that the output kept its start value. The
    // range and handle rows check the return code only.
    const std::vector<ReadCase> cases = {
        {DataType::INT, [](const Data& d) { long v = 9; return d.toInt(v) + (v == 9 ? 0 : 100); },
         "WARNING: Attempt to retrieve a signed value from a non-signed type\n"},
        {DataType::UINT, [](const Data& d) { unsigned long v = 9; return d.toUInt(v) + (v == 9 ? 0 : 100); },
         "WARNING: Attempt to retrieve an unsigned value from a non-unsigned type\n"},
        {DataType::REAL, [](const Data& d) { double v = 9; return d.toReal(v) + (v == 9 ? 0 : 100); },
         "WARNING: Attempt to retrieve a real value from a non-real type\n"},
        {DataType::INT_RANGE, [](const Data& d) { std::pair<long, long> v{9, 9}; return d.toIntRange(v); },
         "WARNING: Attempt to retrieve a non int range value from a int range type\n"},
        {DataType::UINT_RANGE,
         [](const Data& d) { std::pair<unsigned long, unsigned long> v{9, 9}; return d.toUIntRange(v); },
         "WARNING: Attempt to retrieve a non unsigned range value from an unsigned range type\n"},
        {DataType::REAL_RANGE, [](const Data& d) { std::pair<double, double> v{9, 9}; return d.toRealRange(v); },
         "WARNING: Attempt to retrieve a not double range value from a double range type\n"},
        {DataType::HANDLE, [](const Data& d) { const DataHandle* h = nullptr; return d.toHandle(h); },
         "WARNING: Attempt to retrieve handle value from a non-unsigned type\n"},
        {DataType::STRING, [](const Data& d) { std::string v = "keep"; return d.toString(v) + (v == "keep" ? 0 : 100); },
         "WARNING: Attempt to retrieve a string from a non-string type\n"},
    };
    for (const auto& c : cases) {
        // Text serves as the wrong kind for each reader except the text reader, which gets an int.
        // These values are unset too, so the warning shows that the kind is checked before the set
        // flag.
        const DataType other = c.kind == DataType::STRING ? DataType::INT : DataType::STRING;
        EXPECT_EQ(c.read(Data(other)), 1) << static_cast<int>(c.kind);
        EXPECT_EQ(takeLog(), c.warning) << static_cast<int>(c.kind);
        EXPECT_EQ(c.read(Data(c.kind)), 1) << static_cast<int>(c.kind);
        EXPECT_EQ(takeLog(), "") << static_cast<int>(c.kind);
    }
}

// Each expected result differs from the variable's start value, so a reader that returned 0
// without writing its output would be noticed.
TEST_F(DataTest, ReadersReturnAssignedValues) {
    long i = 0;
    unsigned long u = 0;
    double r = 0;
    std::pair<long, long> ir;
    std::pair<double, double> rr;
    std::string s;
    EXPECT_EQ(Data(-4L).toInt(i), 0);
    EXPECT_EQ(Data(4UL).toUInt(u), 0);
    EXPECT_EQ(Data(2.5).toReal(r), 0);
    EXPECT_EQ(Data(-1L, 3L).toIntRange(ir), 0);
    EXPECT_EQ(Data(0.5, 1.5).toRealRange(rr), 0);
    EXPECT_EQ(Data(std::string("abc")).toString(s), 0);
    EXPECT_EQ(i, -4);
    EXPECT_EQ(u, 4U);
    EXPECT_EQ(r, 2.5);
    EXPECT_EQ(ir, std::make_pair(-1L, 3L));
    EXPECT_EQ(rr, std::make_pair(0.5, 1.5));
    EXPECT_EQ(s, "abc");
}

// Single integers become a real and integer ranges become a real range, returned as a new value.
// An unset source converts to a set zero, or to (0.0, 0.0) for a range, so the result can be read
// although the source cannot.
TEST_F(DataTest, ConvertToReal) {
    std::pair<double, double> range;
    double real = -1;
    const Data negative(-3L);
    Data fromInt = Data::convertToReal(&negative);
    EXPECT_EQ(fromInt.toReal(real), 0);
    EXPECT_EQ(real, -3.0);

    // The variable real still holds -3.0 from the conversion above, so the 0.0 expected below must
    // come from this one.
    const Data unsetInt(DataType::INT);
    Data zero = Data::convertToReal(&unsetInt);
    EXPECT_EQ(zero.toReal(real), 0);
    EXPECT_EQ(real, 0.0);

    const Data uintRange(1UL, 2UL);
    EXPECT_EQ(Data::convertToReal(&uintRange).toRealRange(range), 0);
    EXPECT_EQ(range, std::make_pair(1.0, 2.0));

    const Data unsetRange(DataType::INT_RANGE);
    EXPECT_EQ(Data::convertToReal(&unsetRange).toRealRange(range), 0);
    EXPECT_EQ(range, std::make_pair(0.0, 0.0));
    // Covers all conversions so far, including those from unset values: none of them may warn.
    EXPECT_EQ(takeLog(), "");

    // Text has no real form. The call warns and hands back an equal copy of the source instead of
    // a real.
    const Data text(std::string("abc"));
    Data copy = Data::convertToReal(&text);
    EXPECT_EQ(takeLog(), "WARNING: Cannot convert data object to real type\n");
    EXPECT_EQ(copy, text);
}

// Covers the three ways to copy a value: copy constructor, assignment operator and setValue. Each
// copy must hold a formatter of its own rather than point to the one in the source.
TEST_F(DataTest, CopiesOwnTheirCustomFormatter) {
    auto source = std::make_unique<Data>(5.5);
    source->setCustomFormatter(RealFormatter("%", 0, 2));
    Data copied(*source);
    Data assigned(1.0);
    assigned = *source;
    Data checked(2.0);
    EXPECT_EQ(checked.setValue(*source), 0);
    ASSERT_NE(copied.getCustomFormatter(), source->getCustomFormatter());
    // Destroying the source before formatting matters: a copy that merely shared the pointer would
    // now use a deleted formatter. Each copy must still print 5.5 as 5.50%.
    source.reset();
    for (const Data* d : {&copied, &assigned, &checked}) {
        std::string out;
        EXPECT_EQ(d->toFormattedString(out), 0);
        EXPECT_EQ(out, "5.50%");
    }
}

// One pair with the expected results of a < b and a == b. The results of the other comparison
// operators are derived from these two.
struct OrderCase {
    const char* what;
    Data a;
    Data b;
    bool less;
    bool equal;
};

// Returns a copy that is set but not valid, by offering it text. This works only for an argument
// whose kind is neither NONE nor STRING, since those would accept the text.
Data refused(Data d) {
    d.setValue(std::string("refuse"));
    return d;
}

TEST_F(DataTest, OrderingAndEquality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The kind number decides first, so 1000UL (kind 2) sorts before -1.0 (kind 3). Within a kind,
    // unset or invalid values come before usable ones and are equal among themselves, whatever
    // they store. Only then does the content count: NaN sorts after the numbers and equals itself,
    // and ranges compare the second member when the first ones are equal. Text compares bytes as
    // unsigned, so 0xE9 (233) follows z (122); as signed chars it would come first.
    const std::vector<OrderCase> cases = {
        {"kinds order by type number", Data(1000UL), Data(-1.0), true, false},
        {"unset before set", Data(DataType::INT), Data(-5L), true, false},
        {"set not less than unset", Data(-5L), Data(DataType::INT), false, false},
        {"two unset are equal", Data(DataType::INT), Data(DataType::INT), false, true},
        {"invalid before valid", refused(Data(9L)), Data(1L), true, false},
        {"two invalid are equal", refused(Data(9L)), refused(Data(1L)), false, true},
        {"signed", Data(-2L), Data(1L), true, false},
        {"unsigned", Data(1UL), Data(~0UL), true, false},
        {"real", Data(1.5), Data(2.5), true, false},
        {"negative zero equals zero", Data(-0.0), Data(0.0), false, true},
        {"number before NaN", Data(1e300), Data(nan), true, false},
        {"NaN after number", Data(nan), Data(1.0), false, false},
        {"NaN equivalent to NaN", Data(nan), Data(nan), false, true},
        {"range by first member", Data(1L, 100L), Data(2L, 0L), true, false},
        {"range by second member", Data(1L, 50L), Data(1L, 100L), true, false},
        {"range second member not reversed", Data(1L, 100L), Data(1L, 50L), false, false},
        {"equal ranges", Data(3UL, 4UL), Data(3UL, 4UL), false, true},
        {"real range NaN member", Data(1.0, 2.0), Data(1.0, nan), true, false},
        {"text by bytes", Data(std::string("abc")), Data(std::string("abd")), true, false},
        {"prefix first", Data(std::string("ab")), Data(std::string("abc")), true, false},
        {"high byte after letters", Data(std::string("z")), Data(std::string("\xE9")), true, false},
    };
    // Checks that the six operators agree with each other. With a NaN operand this differs from
    // the built-in double comparisons, where NaN == NaN is false.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a < c.b, c.less) << c.what;
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
        EXPECT_EQ(c.a <= c.b, c.less || c.equal) << c.what;
        EXPECT_EQ(c.a >= c.b, !c.less) << c.what;
        EXPECT_EQ(c.a > c.b, !c.less && !c.equal) << c.what;
        // Equivalence under < is equality.
        EXPECT_EQ(!(c.a < c.b) && !(c.b < c.a), c.equal) << c.what;
    }
}

// A map needs a strict weak ordering. With the plain < of double, NaN would count as equivalent to
// every number, and keys could merge or get lost.
TEST_F(DataTest, MapsKeyedByValuesKeepDistinctRangesAndNaNs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::map<Data, int> counts;
    for (const Data& key : {Data(1L, 100L), Data(1L, 50L), Data(1L, 100L), Data(0.0, nan), Data(0.0, 1.0),
                            Data(0.0, nan), Data(nan), Data(2.0), Data(nan), Data(DataType::REAL)}) {
        // A new key starts at 0, so each count is the number of times an equal key occurred. The
        // ten keys fall into seven distinct ones.
        ++counts[key];
    }
    // The map is walked in key order, so the vector checks the sort order together with the
    // counts.
    std::vector<int> seen;
    for (const auto& entry : counts) {
        seen.push_back(entry.second);
    }
    // REAL unset, 2.0, NaN; INT_RANGE (1,50), (1,100); REAL_RANGE (0,1), (0,NaN)
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 2, 1, 2, 1, 2}));
}

}  // namespace
}  // namespace pwr
