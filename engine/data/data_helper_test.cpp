/*
 * Checks how a value's arithmetic and ordering behave for each kind, through the calls on Data
 * that forward to the kind's helper. A table runs start values, accumulation and multiplication on
 * a copy of each target and compares the return code, the resulting value, its flags and the exact
 * log text. Two further tests use the ordering: one finds a running maximum over negative samples,
 * the other compares handles before and after their registry is destroyed. The log checks rely on
 * draining the recorder first, because it returns everything written since the last read.
 */
#include "data/data_helper.h"

#include <functional>
#include <limits>
#include <vector>

#include "data/data.h"
#include "data/data_test_fixture.h"
#include "data/handles.h"

namespace pwr {
namespace {

using DataHelperTest = hxtest::DataFixture;

// One row of the table: op is applied to a copy of target and must return rc, leave expected
// behind and write exactly log. Where an operation is refused, expected repeats target, which
// states that a refusal changes nothing.
struct ArithmeticCase {
    const char* what;
    Data target;
    std::function<int(Data&)> op;
    int rc;
    Data expected;
    std::string log;
};

// Gives a value that has a kind but no assigned content, for use as a target or as a source.
Data unset(DataType t) { return Data(t); }

TEST_F(DataHelperTest, ArithmeticPerKind) {
    // The limits serve as start values. A minimum search starts at the largest number of the kind
    // and a maximum search at the smallest, so that the first sample can replace the start value.
    const long maxInt = std::numeric_limits<long>::max();
    const long minInt = std::numeric_limits<long>::min();
    const unsigned long maxUInt = std::numeric_limits<unsigned long>::max();
    const double maxReal = std::numeric_limits<double>::max();
    // Some rows work out as follows. A real adds both members of a real range: 1.0 + 1.5 + 2.5 =
    // 5.0. A range plus a single number shifts both members: (10, 20) + 5 = (15, 25). Integer
    // products are rounded: 3 * 0.5 = 1.5 becomes 2, and -1.5 becomes -2. Sums wrap, so the
    // largest unsigned number plus 2 gives 1, while products stop at the limits of the kind. Rows
    // that add up several return codes expect 0 from each call.
    const std::vector<ArithmeticCase> cases = {
        {"int zero", Data(5L), [](Data& d) { return d.initZero(); }, 0, Data(0L), ""},
        {"int min start", Data(5L), [](Data& d) { return d.initMin(); }, 0, Data(maxInt), ""},
        {"int max start", Data(5L), [](Data& d) { return d.initMax(); }, 0, Data(minInt), ""},
        {"uint min start", unset(DataType::UINT), [](Data& d) { return d.initMin(); }, 0, Data(maxUInt), ""},
        {"uint max start", Data(5UL), [](Data& d) { return d.initMax(); }, 0, Data(0UL), ""},
        {"real min start", Data(1.0), [](Data& d) { return d.initMin(); }, 0, Data(maxReal), ""},
        {"real max start", Data(1.0), [](Data& d) { return d.initMax(); }, 0, Data(-maxReal), ""},
        {"range zero", Data(3L, 4L), [](Data& d) { return d.initZero(); }, 0, Data(0L, 0L), ""},
        {"range has no min", Data(3L, 4L), [](Data& d) { return d.initMin(); }, 1, Data(3L, 4L), ""},
        {"range has no max", Data(3L, 4L), [](Data& d) { return d.initMax(); }, 1, Data(3L, 4L), ""},
        {"text has no zero", Data(std::string("a")), [](Data& d) { return d.initZero(); }, 1,
         Data(std::string("a")), ""},
        {"int range plus range", Data(10L, 20L), [](Data& d) { return d.addValue(Data(1L, 2L)); }, 0,
         Data(11L, 22L), ""},
        {"int range plus int", Data(10L, 20L), [](Data& d) { return d.addValue(Data(5L)); }, 0, Data(15L, 25L),
         ""},
        {"int range refuses uint", Data(10L, 20L), [](Data& d) { return d.addValue(Data(5UL)); }, 1,
         Data(10L, 20L), "WARNING: IntRange accumulate expects INT type\n"},
        {"uint range plus uint", Data(1UL, 2UL), [](Data& d) { return d.addValue(Data(5UL)); }, 0, Data(6UL, 7UL),
         ""},
        {"uint range refuses int", Data(1UL, 2UL), [](Data& d) { return d.addValue(Data(5L)); }, 1,
         Data(1UL, 2UL), "WARNING: UIntRange accumulate expects UINT type\n"},
        {"real plus real range", Data(1.0), [](Data& d) { return d.addValue(Data(1.5, 2.5)); }, 0, Data(5.0), ""},
        {"real plus int and uint", Data(1.0),
         [](Data& d) { return d.addValue(Data(-3L)) + d.addValue(Data(4UL)); }, 0, Data(2.0), ""},
        {"real refuses uint range", Data(1.0), [](Data& d) { return d.addValue(Data(1UL, 2UL)); }, 1, Data(1.0),
         "WARNING: Accumulator must have REAL, INT, UINT or REAL_RANGE type as input\n"},
        {"real refuses text", Data(1.0), [](Data& d) { return d.addValue(Data(std::string("x"))); }, 1, Data(1.0),
         "WARNING: Accumulator must have REAL, INT, UINT or REAL_RANGE type as input\n"},
        {"real range plus any number", Data(1.0, 2.0),
         [](Data& d) { return d.addValue(Data(1L)) + d.addValue(Data(1UL, 2UL)) + d.addValue(Data(0.5)); }, 0,
         Data(3.5, 5.5), ""},
        {"real range refuses text", Data(1.0, 2.0), [](Data& d) { return d.addValue(Data(std::string("x"))); },
         1, Data(1.0, 2.0), "WARNING: Accumulator must have REAL, INT, or UINT type as input\n"},
        {"uint wraps", Data(maxUInt), [](Data& d) { return d.addValue(Data(2UL)); }, 0, Data(1UL), ""},
        {"int sum wraps without trapping", Data(maxInt), [](Data& d) { return d.addValue(Data(1L)); }, 0,
         Data(minInt), ""},
        {"unset int source adds zero", Data(7L), [](Data& d) { return d.addValue(unset(DataType::INT)); }, 0,
         Data(7L), ""},
        {"unset target starts from zero", unset(DataType::INT), [](Data& d) { return d.addValue(Data(4L)); }, 0,
         Data(4L), ""},
        {"int refuses uint", Data(7L), [](Data& d) { return d.addValue(Data(1UL)); }, 1, Data(7L),
         "WARNING: Accumulator must have INT type as input\n"},
        {"uint refuses int", Data(7UL), [](Data& d) { return d.addValue(Data(1L)); }, 1, Data(7UL),
         "WARNING: Accumulator must have UINT type as input\n"},
        {"text cannot accumulate", Data(std::string("a")),
         [](Data& d) { return d.addValue(Data(std::string("b"))); }, 1, Data(std::string("a")),
         "WARNING: Attempt to accumulate on unsupported type\n"},
        {"int halves away from zero", Data(3L), [](Data& d) { return d.multiplyValue(0.5); }, 0, Data(2L), ""},
        {"negative int halves away from zero", Data(-3L), [](Data& d) { return d.multiplyValue(0.5); }, 0,
         Data(-2L), ""},
        {"uint halves up", Data(3UL), [](Data& d) { return d.multiplyValue(0.5); }, 0, Data(2UL), ""},
        {"uint negative product saturates at zero", Data(3UL), [](Data& d) { return d.multiplyValue(-1.0); }, 0,
         Data(0UL), ""},
        {"int overflowing product saturates", Data(maxInt), [](Data& d) { return d.multiplyValue(4.0); }, 0,
         Data(maxInt), ""},
        {"real", Data(3.0), [](Data& d) { return d.multiplyValue(0.5); }, 0, Data(1.5), ""},
        {"int range", Data(3L, -3L), [](Data& d) { return d.multiplyValue(0.5); }, 0, Data(2L, -2L), ""},
        {"uint range", Data(3UL, 5UL), [](Data& d) { return d.multiplyValue(2.0); }, 0, Data(6UL, 10UL), ""},
        {"real range", Data(3.0, 5.0), [](Data& d) { return d.multiplyValue(0.5); }, 0, Data(1.5, 2.5), ""},
        {"text cannot multiply", Data(std::string("a")), [](Data& d) { return d.multiplyValue(2.0); }, 1,
         Data(std::string("a")), "WARNING: Multiply only supported for numeric types\n"},
    };
    for (const auto& c : cases) {
        // The operation changes its argument, so it works on a copy and the table stays constant.
        Data d = c.target;
        // Discards earlier lines, so that the check at the end of the loop sees only what this
        // operation logged.
        takeLog();
        EXPECT_EQ(c.op(d), c.rc) << c.what;
        EXPECT_EQ(d, c.expected) << c.what;
        // Holds for refused operations too: unlike a refused assignment, refused arithmetic leaves
        // the value valid. It also shows that an unset target counts as set once it has been
        // initialized or added to.
        EXPECT_TRUE(d.isSet() && d.isValid()) << c.what;
        EXPECT_EQ(takeLog(), c.log) << c.what;
    }
}

// All samples are negative, so a start value of zero, or of the smallest positive double, would
// never be replaced. From the lowest real, -3.0 is taken first, -2.0 replaces it and -2.5 does
// not, which leaves -2.0.
TEST_F(DataHelperTest, RunningMaximumStartsBelowEveryValue) {
    Data running(DataType::REAL);
    ASSERT_EQ(running.initMax(), 0);
    for (double sample : {-3.0, -2.0, -2.5}) {
        if (Data(sample) > running) {
            running = Data(sample);
        }
    }
    EXPECT_EQ(running, Data(-2.0));
}

TEST_F(DataHelperTest, HandlesCompareByRegisteredObject) {
    const Field* a = Field::create(Description("a", ""));
    const Field* b = Field::create(Description("b", ""));
    EXPECT_TRUE(Data(*a) < Data(*b));
    EXPECT_FALSE(Data(*a) == Data(*b));
    EXPECT_TRUE(Data(*a) == Data(*a));

    // Copies of a handle keep its id and compare as the same handle.
    const Field copy(*a);
    EXPECT_TRUE(Data(copy) == Data(*a));

    // Handles of another registry resolve to nothing and so are equal.
    const Data staleA(*a);
    // Both values have to be built before the registry is destroyed, since they are made from the
    // registered fields a and b.
    const Data staleB(*b);
    // The fixture calls destroy again in TearDown, so destroying twice in a row has to work.
    UniqueId::destroy();
    takeLog();
    EXPECT_TRUE(staleA == staleB);
    EXPECT_NE(takeLog().find("not found in UniqueId map"), std::string::npos);
}

}  // namespace
}  // namespace pwr
