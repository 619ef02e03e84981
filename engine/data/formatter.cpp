/*
 * Turns typed values into text by applying a formatter's settings. Each typed function checks the
 * value's type and validity, appends the digits or text, adds the suffix where numbers have one,
 * and pads last through widen, whose 0 becomes the success code. The three scalar number functions
 * hand a range of their own kind to the matching range function. Failures return 1, but what they
 * leave in the output differs: number and string functions empty it, the handle function keeps it,
 * and the void formatter writes a marker.
 */
#include "data/formatter.h"

#include <charconv>
#include <cstdint>

#include "base/log.h"
#include "data/attribute.h"
#include "data/data.h"
#include "data/data_access.h"
#include "data/data_handle.h"
#include "data/fixed_text.h"
#include "data/process.h"

namespace pwr {

namespace {

constexpr const char* c_rangeSeparator = " -- ";

// Decimal, or "0x" and lowercase hexadecimal digits (zero without the prefix);
// negative numbers print their 64-bit two's complement in hexadecimal.
void appendInteger(std::string& out, unsigned long magnitude, bool negative, bool hex) {
    // A 64-bit number needs at most 20 decimal or 16 hexadecimal digits, so to_chars cannot run
    // out of room here.
    char buffer[24];
    char* end = buffer;
    if (hex) {
        if (magnitude != 0) {
            out += "0x";
        }
        end = std::to_chars(buffer, buffer + sizeof(buffer), magnitude, 16).ptr;
    } else {
        if (negative) {
            out += '-';
            // Unsigned subtraction wraps, which recovers the absolute value: -5 arrives as 2^64 -
            // 5 and becomes 5. The smallest long works too, where negating it as a signed number
            // would overflow.
            magnitude = 0 - magnitude;
        }
        end = std::to_chars(buffer, buffer + sizeof(buffer), magnitude).ptr;
    }
    // to_chars writes no terminating zero, so the end pointer marks the length.
    out.append(buffer, end);
}

// The cast keeps the bit pattern, so -1 in hexadecimal prints as sixteen f digits after the
// prefix. The sign travels separately for the decimal form.
void appendSigned(std::string& out, long v, bool hex) { appendInteger(out, static_cast<unsigned long>(v), v < 0, hex); }

void appendUnsigned(std::string& out, unsigned long v, bool hex) { appendInteger(out, v, false, hex); }

// Fixed notation with `precision` decimals, rounded from the exact binary value.
void appendReal(std::string& out, double v, int precision) {
    // A negative precision means six decimals: 2.5 with -1 prints "2.500000". Zero is a real
    // setting and prints no point.
    appendFixedText(out, v, precision < 0 ? 6 : precision);
}

}  // namespace

int Formatter::widen(std::string& text, int width) {
    // The sign is tested first because a negative width cast to size_t would become a huge number
    // and ask for that much padding.
    if (width > 0 && static_cast<std::size_t>(width) > text.size()) {
        text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
    }
    return 0;
}

int Formatter::formatInt(const Formatter& f, std::string& out, const Data& value) {
    // The range function clears the output and does its own checks, so control leaves before any
    // work is done here.
    if (value.getType() == DataType::INT_RANGE) {
        return formatIntRange(f, out, value);
    }
    // Clearing before the checks means a wrong type or an unset value leaves an empty string, not
    // the caller's old text.
    out.clear();
    if (value.getType() != DataType::INT) {
        PW_LOG(2, "WARNING: Attempt to retrieve a signed value from a non-signed type\n");
        return 1;
    }
    // An unset or invalid value fails without a message from this function and gets no padding, so
    // a table cell stays empty whatever its width.
    if (!DataAccess::setAndValid(value)) {
        return 1;
    }
    appendSigned(out, DataAccess::intValue(value), f.m_hex);
    // The suffix goes in before widening and so counts towards the width.
    out += f.m_suffix;
    return widen(out, f.m_width);
}

int Formatter::formatUInt(const Formatter& f, std::string& out, const Data& value) {
    // Only an unsigned range is redirected; a signed range falls through to the type warning
    // below.
    if (value.getType() == DataType::UINT_RANGE) {
        return formatUIntRange(f, out, value);
    }
    out.clear();
    if (value.getType() != DataType::UINT) {
        PW_LOG(2, "WARNING: Attempt to retrieve an unsigned value from a non-unsigned type\n");
        return 1;
    }
    if (!DataAccess::setAndValid(value)) {
        return 1;
    }
    appendUnsigned(out, DataAccess::uintValue(value), f.m_hex);
    out += f.m_suffix;
    return widen(out, f.m_width);
}

int Formatter::formatReal(const Formatter& f, std::string& out, const Data& value) {
    // A real range takes the formatter's precision for both of its bounds.
    if (value.getType() == DataType::REAL_RANGE) {
        return formatRealRange(f, out, value);
    }
    out.clear();
    if (value.getType() != DataType::REAL) {
        PW_LOG(2, "WARNING: Attempt to retrieve a real value from a non-real type\n");
        return 1;
    }
    if (!DataAccess::setAndValid(value)) {
        return 1;
    }
    appendReal(out, DataAccess::realValue(value), f.m_precision);
    out += f.m_suffix;
    return widen(out, f.m_width);
}

int Formatter::formatIntRange(const Formatter& f, std::string& out, const Data& value) {
    out.clear();
    if (value.getType() != DataType::INT_RANGE) {
        PW_LOG(2, "WARNING: Attempt to retrieve a non int range value from a int range type\n");
        return 1;
    }
    if (!DataAccess::setAndValid(value)) {
        return 1;
    }
    const auto range = DataAccess::intRange(value);
    appendSigned(out, range.first, f.m_hex);
    out += c_rangeSeparator;
    appendSigned(out, range.second, f.m_hex);
    // The suffix follows the second bound only, and the width covers the whole text: 10 to 20 with
    // "%" prints "10 -- 20%".
    out += f.m_suffix;
    return widen(out, f.m_width);
}

int Formatter::formatUIntRange(const Formatter& f, std::string& out, const Data& value) {
    out.clear();
    if (value.getType() != DataType::UINT_RANGE) {
        PW_LOG(2, "WARNING: Attempt to retrieve a non unsigned range value from an unsigned range type\n");
        return 1;
    }
    if (!DataAccess::setAndValid(value)) {
        return 1;
    }
    const auto range = DataAccess::uintRange(value);
    appendUnsigned(out, range.first, f.m_hex);
    out += c_rangeSeparator;
    appendUnsigned(out, range.second, f.m_hex);
    out += f.m_suffix;
    return widen(out, f.m_width);
}

int Formatter::formatRealRange(const Formatter& f, std::string& out, const Data& value) {
    out.clear();
    if (value.getType() != DataType::REAL_RANGE) {
        PW_LOG(2, "WARNING: Attempt to retrieve a not double range value from a double range type\n");
        return 1;
    }
    if (!DataAccess::setAndValid(value)) {
        return 1;
    }
    const auto range = DataAccess::realRange(value);
    // Each bound is rounded on its own, so 1.0 to 2.25 with one decimal prints "1.0 -- 2.2".
    appendReal(out, range.first, f.m_precision);
    out += c_rangeSeparator;
    appendReal(out, range.second, f.m_precision);
    out += f.m_suffix;
    return widen(out, f.m_width);
}

int Formatter::formatString(const Formatter& f, std::string& out, const Data& value) {
    out.clear();
    if (value.getType() != DataType::STRING) {
        PW_LOG(2, "WARNING: Attempt to retrieve a string from a non-string type\n");
        return 1;
    }
    if (!DataAccess::setAndValid(value)) {
        return 1;
    }
    // Strings take the width but neither the suffix nor any other setting.
    out = DataAccess::stringValue(value);
    return widen(out, f.m_width);
}

// Prints the object a handle value refers to. The output is not cleared at the start, so on each
// failing path the caller's text survives; callers that reuse a string must clear it themselves.
int Formatter::formatHandle(const Formatter& f, std::string& out, const Data& value) {
    if (value.getType() != DataType::HANDLE) {
        PW_LOG(2, "WARNING: Attempt to retrieve handle value from a non-unsigned type\n");
        return 1;
    }
    if (!DataAccess::setAndValid(value)) {
        return 1;
    }
    const DataHandle* handle = nullptr;
    // The value holds only an id, so the object has to be found before its kind is known. An
    // unknown id ends here with 1.
    if (DataHandle::get(DataAccess::handleId(value), handle) != 0 || handle == nullptr) {
        return 1;
    }
    std::string text;
    // The dynamic type picks the text: a process prints its pid, a thread its tid, a name-value
    // pair for example "3 - C6", and other handles their qualified name. Numbers are in decimal
    // whatever the hex setting says.
    if (const auto* process = dynamic_cast<const Process*>(handle)) {
        appendSigned(text, process->getPid(), false);
    } else if (const auto* thread = dynamic_cast<const Thread*>(handle)) {
        appendSigned(text, thread->getTid(), false);
    } else if (const auto* pair = dynamic_cast<const NameValuePair*>(handle)) {
        appendUnsigned(text, pair->getValue(), false);
        text += " - ";
        text += pair->getName();
    } else {
        text = handle->getQualifiedName();
    }
    // The output is replaced only now that the lookup has succeeded and the text is complete.
    out = std::move(text);
    return widen(out, f.m_width);
}

// Fails for each value it is given, yet still replaces the output, so printed text shows the
// marker where the return code is ignored.
int VoidFormatter::format(std::string& out, const Data&) const {
    PW_LOG(2, "WARNING: Data of type pwr::DataType::NONE can't be formatted\n");
    out = "INVALID";
    return 1;
}

// There are no settings to carry over, so a new object equals a copy.
std::unique_ptr<Formatter> VoidFormatter::clone() const { return std::make_unique<VoidFormatter>(); }

// Copying *this as the concrete type keeps the derived class, which a copy made through the base
// could not do.
std::unique_ptr<Formatter> HandleFormatter::clone() const { return std::make_unique<HandleFormatter>(*this); }

std::unique_ptr<Formatter> StringFormatter::clone() const { return std::make_unique<StringFormatter>(*this); }

std::unique_ptr<Formatter> IntFormatter::clone() const { return std::make_unique<IntFormatter>(*this); }

std::unique_ptr<Formatter> UIntFormatter::clone() const { return std::make_unique<UIntFormatter>(*this); }

std::unique_ptr<Formatter> RealFormatter::clone() const { return std::make_unique<RealFormatter>(*this); }

}  // namespace pwr
