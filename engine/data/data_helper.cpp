/*
 * Supplies the arithmetic, ordering and default formatter for each kind of value. A lookup by type
 * picks a shared helper from a table; the helper reads operands through DataAccess and stores
 * results through Data::setValue. Arithmetic checks kinds and flags and counts an unusable operand
 * as zero, while numeric comparisons read the storage directly. Operations that a helper does not
 * override fall back to base versions that return 1. Helpers keep nothing about the values they
 * serve, only a formatter.
 */
#include "data/data_helper.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/log.h"
#include "data/data.h"
#include "data/data_access.h"
#include "data/data_handle.h"
#include "data/formatter.h"

namespace pwr {

namespace {

constexpr const char* c_signedReadText = "WARNING: Attempt to retrieve a signed value from a non-signed type\n";
constexpr const char* c_unsignedReadText = "WARNING: Attempt to retrieve an unsigned value from a non-unsigned type\n";
constexpr const char* c_realReadText = "WARNING: Attempt to retrieve a real value from a non-real type\n";
constexpr const char* c_intRangeReadText = "WARNING: Attempt to retrieve a non int range value from a int range type\n";
constexpr const char* c_uintRangeReadText =
    "WARNING: Attempt to retrieve a non unsigned range value from an unsigned range type\n";
constexpr const char* c_realRangeReadText =
    "WARNING: Attempt to retrieve a not double range value from a double range type\n";
constexpr const char* c_noneText = "WARNING: Cannot use data object with type pwr::DataType::NONE\n";

using IntPair = std::pair<long, long>;
using UIntPair = std::pair<unsigned long, unsigned long>;
using RealPair = std::pair<double, double>;

// Both flags matter because invalidate() leaves the old number in storage; without this test it
// would still be read as current.
bool readable(const Data& d) { return DataAccess::setAndValid(d); }

// The operand's value when it is of `kind` and passes the flag test, else zero;
// an operand of another kind logs `mismatchText`.
template <typename T, typename Read>
T readOperand(const Data& d, DataType kind, bool passes, const char* mismatchText, Read read) {
    // The kind is tested before any read because the numbers share a union, and another kind's
    // bits would come back as a meaningless number.
    if (d.getType() != kind) {
        PW_LOG(2, mismatchText);
        return T{};
    }
    // A failed flag test is silent, unlike a wrong kind. For the range kinds T{} is a pair of
    // zeros.
    return passes ? read(d) : T{};
}

// The caller supplies the flag test, since sums and products do not all test the same flags:
// multiplication wants set and valid, while the source of an integer sum only has to be set.
long readInt(const Data& d, bool passes) {
    return readOperand<long>(d, DataType::INT, passes, c_signedReadText, DataAccess::intValue);
}
unsigned long readUInt(const Data& d, bool passes) {
    return readOperand<unsigned long>(d, DataType::UINT, passes, c_unsignedReadText, DataAccess::uintValue);
}
double readReal(const Data& d) {
    return readOperand<double>(d, DataType::REAL, readable(d), c_realReadText, DataAccess::realValue);
}
IntPair readIntRange(const Data& d) {
    return readOperand<IntPair>(d, DataType::INT_RANGE, readable(d), c_intRangeReadText, DataAccess::intRange);
}
UIntPair readUIntRange(const Data& d) {
    return readOperand<UIntPair>(d, DataType::UINT_RANGE, readable(d), c_uintRangeReadText, DataAccess::uintRange);
}
RealPair readRealRange(const Data& d) {
    return readOperand<RealPair>(d, DataType::REAL_RANGE, readable(d), c_realRangeReadText, DataAccess::realRange);
}

// Signed sums wrap like the unsigned ones instead of overflowing.
long wrappingAdd(long a, long b) {
    // Unsigned addition is defined to wrap, whereas signed overflow is undefined behaviour. The
    // largest long plus 1 comes out as the smallest long.
    return static_cast<long>(static_cast<unsigned long>(a) + static_cast<unsigned long>(b));
}

// Rounds half away from zero and saturates at the limits of the target type.
template <typename T>
T roundToInteger(double x) {
    // NaN would fail both limit tests below and reach the cast, which is undefined for it.
    if (std::isnan(x)) {
        return 0;
    }
    const double r = std::round(x);
    // With a 64-bit long the maximum, 2^63 - 1, has no exact double and becomes 2^63. The test
    // below must therefore be >= and not >, or 2^63 itself would reach the cast and not fit.
    constexpr double upper = static_cast<double>(std::numeric_limits<T>::max());
    constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
    if (r >= upper) {
        return std::numeric_limits<T>::max();
    }
    // For an unsigned target the lower limit is 0, so negative results end there: -2.5 rounds to
    // -3 and returns 0.
    if (r <= lower) {
        return std::numeric_limits<T>::min();
    }
    return static_cast<T>(r);
}

// A total order on doubles: NaN after every number, all NaNs equivalent.
bool realLess(double a, double b) {
    // Ordered containers need a consistent order, which the plain < breaks once NaN is involved.
    // Here (1, NaN) gives true, while (NaN, 1) and (NaN, NaN) give false.
    if (std::isnan(a)) {
        return false;
    }
    return std::isnan(b) || a < b;
}

// Agrees with realLess: two doubles are equal exactly when neither is less. The built-in == alone
// would make NaN differ from itself.
bool realEqual(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Compares first ends, then second ends on a tie, using only `less`, so that NaN ends follow
// realLess as well. For (1, 50) and (1, 100) neither first end is less, and 50 < 100 decides.
template <typename P, typename Less>
bool pairLess(const P& a, const P& b, Less less) {
    if (less(a.first, b.first)) {
        return true;
    }
    if (less(b.first, a.first)) {
        return false;
    }
    return less(a.second, b.second);
}

template <typename T>
bool plainLess(T a, T b) {
    return a < b;
}

// The contribution of a source that is not of the target's own kind, read with
// its own kind's flag test.
double realOf(const Data& d) {
    if (!readable(d)) {
        return 0.0;
    }
    switch (d.getType()) {
        case DataType::INT:
            return static_cast<double>(DataAccess::intValue(d));
        case DataType::UINT:
            return static_cast<double>(DataAccess::uintValue(d));
        // Reads the storage as a double without checking the kind, so callers must pass only INT,
        // UINT or REAL; the switches in both accumulate methods that call this ensure it.
        default:
            return DataAccess::realValue(d);
    }
}

RealPair realPairOf(const Data& d) {
    if (!readable(d)) {
        return {0.0, 0.0};
    }
    switch (d.getType()) {
        case DataType::INT_RANGE: {
            const IntPair p = DataAccess::intRange(d);
            return {static_cast<double>(p.first), static_cast<double>(p.second)};
        }
        case DataType::UINT_RANGE: {
            const UIntPair p = DataAccess::uintRange(d);
            return {static_cast<double>(p.first), static_cast<double>(p.second)};
        }
        // Assumes REAL_RANGE, so a scalar must not get here. Callers select on the range kinds
        // first.
        default:
            return DataAccess::realRange(d);
    }
}

// Values without a kind are all equivalent: never less, always equal. Arithmetic is left to the
// base class, which refuses it.
class VoidHelper : public DataHelper {
public:
    bool less(const Data&, const Data&) const override {
        PW_LOG(2, c_noneText);
        return false;
    }
    bool equal(const Data&, const Data&) const override {
        PW_LOG(2, c_noneText);
        return true;
    }
    const Formatter& getDefaultFormatter() const override {
        PW_LOG(2, c_noneText);
        return m_formatter;
    }

private:
    VoidFormatter m_formatter;
};

class IntHelper : public DataHelper {
public:
    int zero(Data& value) const override { return value.setValue(0L); }
    // Seeds a running maximum rather than returning a limit: starting from the smallest long, a
    // first sample of 3 is already greater and replaces it. min seeds with the largest long for
    // the same reason.
    int max(Data& value) const override { return value.setValue(std::numeric_limits<long>::min()); }
    int min(Data& value) const override { return value.setValue(std::numeric_limits<long>::max()); }
    int accumulate(Data& target, const Data& source) const override {
        // The source's kind is checked before the target is touched, so a refused sum leaves the
        // target as it was.
        if (source.getType() != DataType::INT) {
            PW_LOG(2, "WARNING: Accumulator must have INT type as input\n");
            return 1;
        }
        // A target that is not set and valid counts as zero, so adding 3 to a fresh INT value
        // stores 3.
        const long sum = wrappingAdd(readInt(target, readable(target)), readInt(source, source.isSet()));
        return target.setValue(sum);
    }
    int multiply(Data& value, double factor) const override {
        const long v = readInt(value, readable(value));
        // The product is computed in double and then rounded: 5 times 0.5 is 2.5 and stores 3, and
        // -5 gives -3. Magnitudes above 2^53 may lose their lowest digits on the way through
        // double.
        return value.setValue(roundToInteger<long>(static_cast<double>(v) * factor));
    }
    // Looks at neither kind nor flags, so both operands must already be INT. The same precondition
    // holds for the other numeric helpers' comparisons.
    bool less(const Data& a, const Data& b) const override {
        return DataAccess::intValue(a) < DataAccess::intValue(b);
    }
    bool equal(const Data& a, const Data& b) const override {
        return DataAccess::intValue(a) == DataAccess::intValue(b);
    }
    const Formatter& getDefaultFormatter() const override { return m_formatter; }

private:
    IntFormatter m_formatter{0, false};
};

class UIntHelper : public DataHelper {
public:
    int zero(Data& value) const override { return value.setValue(0UL); }
    // Zero is the smallest unsigned value and therefore the seed for a running maximum, which
    // makes max and zero store the same number.
    int max(Data& value) const override { return value.setValue(0UL); }
    int min(Data& value) const override { return value.setValue(std::numeric_limits<unsigned long>::max()); }
    int accumulate(Data& target, const Data& source) const override {
        if (source.getType() != DataType::UINT) {
            PW_LOG(2, "WARNING: Accumulator must have UINT type as input\n");
            return 1;
        }
        const unsigned long sum = readUInt(target, target.isSet()) + readUInt(source, source.isSet());
        return target.setValue(sum);
    }
    int multiply(Data& value, double factor) const override {
        const unsigned long v = readUInt(value, readable(value));
        // A negative factor cannot produce a negative count: 5 times -1 saturates at 0.
        return value.setValue(roundToInteger<unsigned long>(static_cast<double>(v) * factor));
    }
    bool less(const Data& a, const Data& b) const override {
        return DataAccess::uintValue(a) < DataAccess::uintValue(b);
    }
    bool equal(const Data& a, const Data& b) const override {
        return DataAccess::uintValue(a) == DataAccess::uintValue(b);
    }
    const Formatter& getDefaultFormatter() const override { return m_formatter; }

private:
    UIntFormatter m_formatter{0, false};
};

class RealHelper : public DataHelper {
public:
    int zero(Data& value) const override { return value.setValue(0.0); }
    // lowest() is the most negative double. numeric_limits<double>::min() is the smallest positive
    // normal number and would beat every negative sample.
    int max(Data& value) const override { return value.setValue(std::numeric_limits<double>::lowest()); }
    int min(Data& value) const override { return value.setValue(std::numeric_limits<double>::max()); }
    int accumulate(Data& target, const Data& source) const override {
        double contribution = 0.0;
        switch (source.getType()) {
            case DataType::INT:
            case DataType::UINT:
            case DataType::REAL:
                contribution = realOf(source);
                break;
            // A range adds both of its ends to the scalar, so (1.5, 2.5) contributes 4.0. Integer
            // ranges are not accepted and take the default branch.
            case DataType::REAL_RANGE: {
                const RealPair p = realPairOf(source);
                contribution = p.first + p.second;
                break;
            }
            default:
                PW_LOG(2, "WARNING: Accumulator must have REAL, INT, UINT or REAL_RANGE type as input\n");
                return 1;
        }
        // The target must itself be REAL to keep its running total; one that is unset or invalid
        // starts from 0.0.
        return target.setValue(readReal(target) + contribution);
    }
    int multiply(Data& value, double factor) const override { return value.setValue(readReal(value) * factor); }
    bool less(const Data& a, const Data& b) const override {
        return realLess(DataAccess::realValue(a), DataAccess::realValue(b));
    }
    bool equal(const Data& a, const Data& b) const override {
        return realEqual(DataAccess::realValue(a), DataAccess::realValue(b));
    }
    const Formatter& getDefaultFormatter() const override { return m_formatter; }

private:
    RealFormatter m_formatter{0, 1};
};

// Has no seeds for a running minimum or maximum, so max and min return 1 from the base class. The
// other two range helpers behave the same way.
class IntRangeHelper : public DataHelper {
public:
    int zero(Data& value) const override { return value.setValue(IntPair(0, 0)); }
    int accumulate(Data& target, const Data& source) const override {
        IntPair add;
        if (source.getType() == DataType::INT_RANGE) {
            add = readable(source) ? DataAccess::intRange(source) : IntPair(0, 0);
        } else if (source.getType() == DataType::INT) {
            // A scalar shifts both ends by the same amount: adding 3 to (1, 5) gives (4, 8). A
            // range source is added end by end instead.
            const long v = readable(source) ? DataAccess::intValue(source) : 0;
            add = {v, v};
        } else {
            PW_LOG(2, "WARNING: IntRange accumulate expects INT type\n");
            return 1;
        }
        const IntPair t = readIntRange(target);
        return target.setValue(IntPair(wrappingAdd(t.first, add.first), wrappingAdd(t.second, add.second)));
    }
    int multiply(Data& value, double factor) const override {
        const IntPair v = readIntRange(value);
        // Each end is rounded on its own, so (1, 3) times 0.5 becomes 0.5 and 1.5 and is stored as
        // (1, 2).
        return value.setValue(IntPair(roundToInteger<long>(static_cast<double>(v.first) * factor),
                                      roundToInteger<long>(static_cast<double>(v.second) * factor)));
    }
    bool less(const Data& a, const Data& b) const override {
        return pairLess(DataAccess::intRange(a), DataAccess::intRange(b), plainLess<long>);
    }
    bool equal(const Data& a, const Data& b) const override {
        return DataAccess::intRange(a) == DataAccess::intRange(b);
    }
    const Formatter& getDefaultFormatter() const override { return m_formatter; }

private:
    IntFormatter m_formatter{0, false};
};

class UIntRangeHelper : public DataHelper {
public:
    int zero(Data& value) const override { return value.setValue(UIntPair(0, 0)); }
    // Accepts only unsigned sources, either a range or a scalar. A signed one is refused with a
    // warning even when its number is positive.
    int accumulate(Data& target, const Data& source) const override {
        UIntPair add;
        if (source.getType() == DataType::UINT_RANGE) {
            add = readable(source) ? DataAccess::uintRange(source) : UIntPair(0, 0);
        } else if (source.getType() == DataType::UINT) {
            const unsigned long v = readable(source) ? DataAccess::uintValue(source) : 0;
            add = {v, v};
        } else {
            PW_LOG(2, "WARNING: UIntRange accumulate expects UINT type\n");
            return 1;
        }
        const UIntPair t = readUIntRange(target);
        // The ends are independent sums, and each wraps around on overflow without carrying into
        // the other.
        return target.setValue(UIntPair(t.first + add.first, t.second + add.second));
    }
    int multiply(Data& value, double factor) const override {
        const UIntPair v = readUIntRange(value);
        return value.setValue(UIntPair(roundToInteger<unsigned long>(static_cast<double>(v.first) * factor),
                                       roundToInteger<unsigned long>(static_cast<double>(v.second) * factor)));
    }
    bool less(const Data& a, const Data& b) const override {
        return pairLess(DataAccess::uintRange(a), DataAccess::uintRange(b), plainLess<unsigned long>);
    }
    bool equal(const Data& a, const Data& b) const override {
        return DataAccess::uintRange(a) == DataAccess::uintRange(b);
    }
    const Formatter& getDefaultFormatter() const override { return m_formatter; }

private:
    UIntFormatter m_formatter{0, false};
};

// The most permissive target: it takes every integer or real kind, scalar or range, and converts
// it to double first.
class RealRangeHelper : public DataHelper {
public:
    int zero(Data& value) const override { return value.setValue(RealPair(0.0, 0.0)); }
    int accumulate(Data& target, const Data& source) const override {
        RealPair add;
        switch (source.getType()) {
            case DataType::INT:
            case DataType::UINT:
            case DataType::REAL: {
                const double v = realOf(source);
                // Unlike RealHelper, which folds a range into one number, this spreads a scalar
                // over both ends: 2 added to (1.0, 4.0) gives (3.0, 6.0).
                add = {v, v};
                break;
            }
            case DataType::INT_RANGE:
            case DataType::UINT_RANGE:
            case DataType::REAL_RANGE:
                add = realPairOf(source);
                break;
            default:
                PW_LOG(2, "WARNING: Accumulator must have REAL, INT, or UINT type as input\n");
                return 1;
        }
        const RealPair t = readRealRange(target);
        return target.setValue(RealPair(t.first + add.first, t.second + add.second));
    }
    int multiply(Data& value, double factor) const override {
        const RealPair v = readRealRange(value);
        return value.setValue(RealPair(v.first * factor, v.second * factor));
    }
    bool less(const Data& a, const Data& b) const override {
        return pairLess(DataAccess::realRange(a), DataAccess::realRange(b), realLess);
    }
    bool equal(const Data& a, const Data& b) const override {
        const RealPair x = DataAccess::realRange(a);
        const RealPair y = DataAccess::realRange(b);
        // Compares end by end because the pair's own == would call two ranges with NaN ends
        // different, against the order used by less.
        return realEqual(x.first, y.first) && realEqual(x.second, y.second);
    }
    const Formatter& getDefaultFormatter() const override { return m_formatter; }

private:
    RealFormatter m_formatter{0, 1};
};

class HandleHelper : public DataHelper {
public:
    // Stored ids order the handles; they agree with the registry whenever both resolve.
    bool less(const Data& a, const Data& b) const override {
        return DataAccess::handleId(a) < DataAccess::handleId(b);
    }
    // Equality goes through the registry and compares the resolved objects. Handles that resolve
    // to nothing yield null, so two of them are equal.
    bool equal(const Data& a, const Data& b) const override { return resolve_i(a) == resolve_i(b); }
    const Formatter& getDefaultFormatter() const override { return m_formatter; }

private:
    static const DataHandle* resolve_i(const Data& d) {
        // Starting from null covers the path that skips the lookup, when the value is of another
        // kind, unset or invalid.
        const DataHandle* handle = nullptr;
        if (d.getType() == DataType::HANDLE && readable(d)) {
            DataHandle::get(DataAccess::handleId(d), handle);
        }
        return handle;
    }

    HandleFormatter m_formatter{0};
};

class StringHelper : public DataHelper {
public:
    // An unset or invalid string is compared as empty text, so it sorts ahead of any text that has
    // characters.
    bool less(const Data& a, const Data& b) const override { return text_i(a).compare(text_i(b)) < 0; }
    bool equal(const Data& a, const Data& b) const override { return text_i(a) == text_i(b); }
    const Formatter& getDefaultFormatter() const override { return m_formatter; }

private:
    static const std::string& text_i(const Data& d) {
        // The function returns a reference, so the fallback must outlive the call. It is allocated
        // once and never freed, which keeps it usable during process exit.
        static const std::string* const s_empty = new std::string;
        return d.getType() == DataType::STRING && readable(d) ? DataAccess::stringValue(d) : *s_empty;
    }

    StringFormatter m_formatter{0};
};

// The nine helper singletons, built on first use and never destroyed: the stop
// that ends a collection at the process's exit may use them after the statics
// made since that collection started are gone.
struct HelperTable {
    VoidHelper voidHelper;
    IntHelper intHelper;
    RealHelper realHelper;
    UIntHelper uintHelper;
    HandleHelper handleHelper;
    IntRangeHelper intRangeHelper;
    RealRangeHelper realRangeHelper;
    UIntRangeHelper uintRangeHelper;
    StringHelper stringHelper;
    // forType indexes this by the numeric value of DataType, so the sequence must follow that enum
    // and not the member order above, where realHelper precedes uintHelper. The pointers lead into
    // this same object, so a copied table would still refer to the original's helpers.
    const DataHelper* byType[c_dataTypeCount] = {&voidHelper,      &intHelper,       &uintHelper,
                                                 &realHelper,      &intRangeHelper,  &uintRangeHelper,
                                                 &realRangeHelper, &handleHelper,    &stringHelper};
};

const HelperTable& helperTable() {
    // Initialization of a local static runs once even when several threads arrive together, so the
    // first use needs no lock.
    static const HelperTable* const s_table = new HelperTable;
    return *s_table;
}

}  // namespace

// Refuses silently, as max and min do, whereas accumulate and multiply below also log a warning.
// The value stays untouched in all five.
int DataHelper::zero(Data&) const { return 1; }

int DataHelper::max(Data&) const { return 1; }

int DataHelper::min(Data&) const { return 1; }

int DataHelper::accumulate(Data&, const Data&) const {
    PW_LOG(2, "WARNING: Attempt to accumulate on unsupported type\n");
    return 1;
}

int DataHelper::multiply(Data&, double) const {
    PW_LOG(2, "WARNING: Multiply only supported for numeric types\n");
    return 1;
}

const DataHelper& DataHelper::forType(DataType type) {
    const HelperTable& table = helperTable();
    // Going through unsigned turns a negative type into a very large index, so the single upper
    // bound check covers both directions. Anything out of range is served by the INT helper, and
    // the returned reference stays valid for the life of the process.
    const auto index = static_cast<unsigned>(type);
    return index < c_dataTypeCount ? *table.byType[index] : table.intHelper;
}

}  // namespace pwr
