/*
 * Implements a value whose kind is chosen at run time. m_type tells which member of m_value, or
 * m_stringValue, holds the content, and m_helper supplies the arithmetic, default formatting and
 * comparison for that kind, so the two must change together. m_set and m_valid tell whether the
 * content may be read. Setters check the kind before they store anything, and readers fail unless
 * the kind matches and both flags are up.
 */
#include "data/data.h"

#include "base/log.h"
#include "data/data_handle.h"
#include "data/data_helper.h"
#include "data/formatter.h"

namespace pwr {

namespace {

constexpr const char* c_wrongTypeText = "WARNING: Invalid attempt to initialize data of the wrong type (%d != %d)\n";

// The kinds that an untyped NONE value may turn into on its first assignment; ranges and handles
// must have their kind from construction.
bool isScalarKind(DataType t) {
    return t == DataType::INT || t == DataType::UINT || t == DataType::REAL || t == DataType::STRING;
}

}  // namespace

// Starts without a kind; the first scalar or text assignment fixes it.
Data::Data() { init_i(DataType::NONE); }

Data::Data(DataType type) { init_i(type); }

Data::Data(const long& v) {
    // init_i must come first: it sets the kind that setValue checks and lowers the flags that
    // setValue then raises. The other typed constructors follow the same order.
    init_i(DataType::INT);
    setValue(v);
}

Data::Data(const unsigned long& v) {
    init_i(DataType::UINT);
    setValue(v);
}

Data::Data(const double& v) {
    init_i(DataType::REAL);
    setValue(v);
}

Data::Data(const std::string& v) {
    init_i(DataType::STRING);
    setValue(v);
}

Data::Data(const std::pair<long, long>& p) {
    init_i(DataType::INT_RANGE);
    setValue(p);
}

Data::Data(const std::pair<unsigned long, unsigned long>& p) {
    init_i(DataType::UINT_RANGE);
    setValue(p);
}

Data::Data(const std::pair<double, double>& p) {
    init_i(DataType::REAL_RANGE);
    setValue(p);
}

Data::Data(long first, long second) : Data(std::pair<long, long>(first, second)) {}

Data::Data(unsigned long first, unsigned long second)
    : Data(std::pair<unsigned long, unsigned long>(first, second)) {}

Data::Data(double first, double second) : Data(std::pair<double, double>(first, second)) {}

Data::Data(const DataHandle& h) {
    init_i(DataType::HANDLE);
    setValue(h);
}

// Each value owns its formatter, so a copy clones it, while the helper is shared by pointer.
Data::Data(const Data& other)
    : m_value(other.m_value),
      m_helper(other.m_helper),
      m_customFormatter(other.m_customFormatter ? other.m_customFormatter->clone() : nullptr),
      m_stringValue(other.m_stringValue),
      m_type(other.m_type),
      m_valid(other.m_valid),
      m_set(other.m_set) {}

// The source keeps its kind, flags and number but loses its formatter and hands over its text, so
// assign to it before using it again.
Data::Data(Data&& other) noexcept
    : m_value(other.m_value),
      m_helper(other.m_helper),
      m_customFormatter(std::move(other.m_customFormatter)),
      m_stringValue(std::move(other.m_stringValue)),
      m_type(other.m_type),
      m_valid(other.m_valid),
      m_set(other.m_set) {}

// Takes over the kind of the other value, unlike setValue(const Data&), which refuses a different
// kind. The formatter is cloned before any member changes, so a throwing clone leaves this value
// as it was.
Data& Data::operator=(const Data& other) {
    if (this != &other) {
        m_customFormatter = other.m_customFormatter ? other.m_customFormatter->clone() : nullptr;
        m_value = other.m_value;
        m_helper = other.m_helper;
        // Most values hold no text: two empty strings need no assignment.
        if (!m_stringValue.empty() || !other.m_stringValue.empty()) {
            m_stringValue = other.m_stringValue;
        }
        m_type = other.m_type;
        m_valid = other.m_valid;
        m_set = other.m_set;
    }
    return *this;
}

Data& Data::operator=(Data&& other) noexcept {
    // Moving a string onto itself would leave its text unspecified.
    if (this != &other) {
        m_customFormatter = std::move(other.m_customFormatter);
        m_value = other.m_value;
        m_helper = other.m_helper;
        m_stringValue = std::move(other.m_stringValue);
        m_type = other.m_type;
        m_valid = other.m_valid;
        m_set = other.m_set;
    }
    return *this;
}

Data::~Data() = default;

// Puts the value into the unset state of the given kind. The stored number and text are not
// cleared; the lowered flags keep them from being read. A kind outside the known range is logged
// and still passed to forType.
void Data::init_i(DataType type) {
    m_customFormatter.reset();
    m_type = type;
    m_valid = false;
    m_set = false;
    if (static_cast<unsigned>(type) >= c_dataTypeCount) {
        PW_LOG(2, "WARNING: Unhandled type %u\n", static_cast<unsigned>(type));
    }
    m_helper = &DataHelper::forType(type);
}

// Lowers only the valid flag; the kind, the set flag and the old content stay. An INT holding 5
// that is given a double returns 1, and toInt fails from then on until a long is stored again.
int Data::refuse_i(DataType kind) {
    PW_LOG(2, c_wrongTypeText, static_cast<int>(m_type), static_cast<int>(kind));
    m_valid = false;
    return 1;
}

// Scalar and text kinds: a NONE value becomes the kind; another kind is refused.
int Data::assignScalar_i(DataType kind) {
    if (m_type == kind) {
        return 0;
    }
    if (m_type == DataType::NONE && isScalarKind(kind)) {
        // A formatter given to a NONE value is dropped when the kind is fixed, so call
        // setCustomFormatter after the first assignment.
        m_customFormatter.reset();
        m_type = kind;
        m_helper = &DataHelper::forType(kind);
        return 0;
    }
    return refuse_i(kind);
}

// Range and handle kinds: the set flag is raised whatever follows; NONE never becomes one.
int Data::setValue(const long& v) {
    if (assignScalar_i(DataType::INT) != 0) {
        return 1;
    }
    m_value.i = v;
    // Raising the valid flag also makes a value readable again after an earlier refusal.
    m_set = m_valid = true;
    return 0;
}

int Data::setValue(const unsigned long& v) {
    if (assignScalar_i(DataType::UINT) != 0) {
        return 1;
    }
    m_value.u = v;
    m_set = m_valid = true;
    return 0;
}

int Data::setValue(const double& v) {
    if (assignScalar_i(DataType::REAL) != 0) {
        return 1;
    }
    m_value.r = v;
    m_set = m_valid = true;
    return 0;
}

int Data::setValue(const std::string& v) {
    if (assignScalar_i(DataType::STRING) != 0) {
        return 1;
    }
    m_stringValue = v;
    m_set = m_valid = true;
    return 0;
}

int Data::setValue(const std::pair<long, long>& p) {
    if (assignRange_i(DataType::INT_RANGE) != 0) {
        return 1;
    }
    m_value.ir = {p.first, p.second};
    // The scalar setters raise both flags at this point; for ranges the set flag is left to
    // assignRange_i.
    m_valid = true;
    return 0;
}

int Data::setValue(const std::pair<unsigned long, unsigned long>& p) {
    if (assignRange_i(DataType::UINT_RANGE) != 0) {
        return 1;
    }
    m_value.ur = {p.first, p.second};
    m_valid = true;
    return 0;
}

int Data::setValue(const std::pair<double, double>& p) {
    if (assignRange_i(DataType::REAL_RANGE) != 0) {
        return 1;
    }
    m_value.rr = {p.first, p.second};
    m_valid = true;
    return 0;
}

// Copies content, flags and formatter between values of the same kind. Copying from an unset value
// makes this one unset too, and a source without a custom formatter removes the one held here.
int Data::setValue(const Data& other) {
    if (this == &other) {
        return 0;
    }
    // A NONE target gets no special treatment: it does not take on the kind of the source, so only
    // another NONE value matches it.
    if (m_type != other.m_type) {
        PW_LOG(2, "WARNING: Invalid attempt to initialize data of the wrong type (%u != %u)\n",
               static_cast<unsigned>(m_type), static_cast<unsigned>(other.m_type));
        m_valid = false;
        return 1;
    }
    m_value = other.m_value;
    m_stringValue = other.m_stringValue;
    m_set = other.m_set;
    m_valid = other.m_valid;
    m_customFormatter = other.m_customFormatter ? other.m_customFormatter->clone() : nullptr;
    return 0;
}

int Data::setCustomFormatter(const Formatter& f) {
    // The clone leaves the caller's formatter independent of this value.
    m_customFormatter = f.clone();
    return 0;
}

// Reads without converting between kinds, so a UINT is refused even if its number would fit. A
// wrong kind logs a warning, whereas an unset or invalid value fails silently. On failure out
// keeps its earlier content. The other readers of numbers, ranges and text work the same way.
int Data::toInt(long& out) const {
    if (m_type != DataType::INT) {
        PW_LOG(2, "WARNING: Attempt to retrieve a signed value from a non-signed type\n");
        return 1;
    }
    if (!(m_set && m_valid)) {
        return 1;
    }
    out = m_value.i;
    return 0;
}

int Data::toUInt(unsigned long& out) const {
    if (m_type != DataType::UINT) {
        PW_LOG(2, "WARNING: Attempt to retrieve an unsigned value from a non-unsigned type\n");
        return 1;
    }
    if (!(m_set && m_valid)) {
        return 1;
    }
    out = m_value.u;
    return 0;
}

int Data::toReal(double& out) const {
    if (m_type != DataType::REAL) {
        PW_LOG(2, "WARNING: Attempt to retrieve a real value from a non-real type\n");
        return 1;
    }
    if (!(m_set && m_valid)) {
        return 1;
    }
    out = m_value.r;
    return 0;
}

int Data::toIntRange(std::pair<long, long>& out) const {
    if (m_type != DataType::INT_RANGE) {
        PW_LOG(2, "WARNING: Attempt to retrieve a non int range value from a int range type\n");
        return 1;
    }
    if (!(m_set && m_valid)) {
        return 1;
    }
    out = {m_value.ir.first, m_value.ir.second};
    return 0;
}

int Data::toUIntRange(std::pair<unsigned long, unsigned long>& out) const {
    if (m_type != DataType::UINT_RANGE) {
        PW_LOG(2, "WARNING: Attempt to retrieve a non unsigned range value from an unsigned range type\n");
        return 1;
    }
    if (!(m_set && m_valid)) {
        return 1;
    }
    out = {m_value.ur.first, m_value.ur.second};
    return 0;
}

int Data::toRealRange(std::pair<double, double>& out) const {
    if (m_type != DataType::REAL_RANGE) {
        PW_LOG(2, "WARNING: Attempt to retrieve a not double range value from a double range type\n");
        return 1;
    }
    if (!(m_set && m_valid)) {
        return 1;
    }
    out = {m_value.rr.first, m_value.rr.second};
    return 0;
}

int Data::toHandle(const DataHandle*& out) const {
    if (m_type != DataType::HANDLE) {
        PW_LOG(2, "WARNING: Attempt to retrieve handle value from a non-unsigned type\n");
        return 1;
    }
    if (!(m_set && m_valid)) {
        return 1;
    }
    // The value holds an id and not a pointer, so the lookup runs on each call and its result code
    // is passed on.
    return DataHandle::get(m_value.handleId, out);
}

int Data::toString(std::string& out) const {
    if (m_type != DataType::STRING) {
        PW_LOG(2, "WARNING: Attempt to retrieve a string from a non-string type\n");
        return 1;
    }
    if (!(m_set && m_valid)) {
        return 1;
    }
    out = m_stringValue;
    return 0;
}

// Depends on the order of the DataType enumerators: every kind from INT through REAL_RANGE counts
// as numeric. A kind inserted between them would count too. The flags play no part, so an unset
// INT is still numeric.
bool Data::isNumeric() const {
    const auto t = static_cast<unsigned>(m_type);
    return t >= static_cast<unsigned>(DataType::INT) && t <= static_cast<unsigned>(DataType::REAL_RANGE);
}

// Returns a new value and leaves the source alone: UINT 7 becomes REAL 7.0, and the INT_RANGE 1 to
// 3 becomes the REAL_RANGE 1.0 to 3.0. Integers beyond 2^53 in magnitude may be rounded. Converted
// values carry no custom formatter.
Data Data::convertToReal(const Data* source) {
    if (source == nullptr) {
        PW_LOG(2, "WARNING: Cannot convert data object to real type\n");
        return Data();
    }
    // An unreadable integer or integer range turns into a readable zero, so the result no longer
    // shows that there was no value. Real kinds are copied with their flags and formatter.
    const bool readable = source->m_set && source->m_valid;
    switch (source->m_type) {
        case DataType::INT:
            return Data(readable ? static_cast<double>(source->m_value.i) : 0.0);
        case DataType::UINT:
            return Data(readable ? static_cast<double>(source->m_value.u) : 0.0);
        case DataType::INT_RANGE:
            return readable ? Data(static_cast<double>(source->m_value.ir.first),
                                   static_cast<double>(source->m_value.ir.second))
                            : Data(0.0, 0.0);
        case DataType::UINT_RANGE:
            return readable ? Data(static_cast<double>(source->m_value.ur.first),
                                   static_cast<double>(source->m_value.ur.second))
                            : Data(0.0, 0.0);
        case DataType::REAL:
        case DataType::REAL_RANGE:
            return *source;
        default:
            PW_LOG(2, "WARNING: Cannot convert data object to real type\n");
            // Text, handle and NONE values come back unchanged, so a caller must check the kind of
            // the result before reading a real number from it.
            return *source;
    }
}

int Data::toFormattedString(std::string& out) const {
    // A custom formatter takes precedence over the default one of the kind.
    const Formatter& f = m_customFormatter ? *m_customFormatter : m_helper->getDefaultFormatter();
    return f.format(out, *this);
}

// The helper works directly on this object and its result code is returned, as in addValue and the
// three init calls below.
int Data::multiplyValue(double factor) { return m_helper->multiply(*this, factor); }

int Data::addValue(const Data& other) { return m_helper->accumulate(*this, other); }

int Data::initZero() { return m_helper->zero(*this); }

int Data::initMin() { return m_helper->min(*this); }

int Data::initMax() { return m_helper->max(*this); }

// Compares kind, then flags, then content. Two unset values of one kind are equal, and so are two
// set but invalid ones, whatever content they still hold. Custom formatters are ignored.
bool Data::operator==(const Data& other) const {
    if (m_type != other.m_type || m_set != other.m_set) {
        return false;
    }
    if (!m_set) {
        return true;
    }
    if (m_valid != other.m_valid) {
        return false;
    }
    if (!m_valid) {
        return true;
    }
    return m_helper->equal(*this, other);
}

// Orders by kind first, then unset before set, then invalid before valid, and asks the helper only
// when both values are readable. An invalid INT still holding 9 therefore sorts before a valid INT
// 5. Two unset or two invalid values of one kind must give false both ways, since sorting and
// ordered containers need a strict order.
bool Data::operator<(const Data& other) const {
    if (m_type != other.m_type) {
        return m_type < other.m_type;
    }
    if (m_set != other.m_set) {
        return !m_set;
    }
    if (!m_set) {
        return false;
    }
    if (m_valid != other.m_valid) {
        return !m_valid;
    }
    if (!m_valid) {
        return false;
    }
    return m_helper->less(*this, other);
}

}  // namespace pwr
