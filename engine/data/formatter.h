// Turns a typed value into the text that reports, tables and traces print:
// field width, a suffix after numbers, hexadecimal integers, real decimals.
// The static format functions are the text rules of the whole system.
#pragma once

#include <memory>
#include <string>

namespace pwr {

class Data;

// Holds the print settings, fixed at construction: there are no setters, and assignment is
// deleted. The derived classes add no fields; the ones that print values pass themselves to the
// static function for their type, which reads the settings it needs.
class Formatter {
public:
    // Clones are held and deleted through the base pointer, so the destructor must be virtual.
    virtual ~Formatter() = default;
    // 0 when `out` holds the value's text, 1 when the value cannot be formatted.
    virtual int format(std::string& out, const Data& value) const = 0;
    // Returns an independent copy of the same concrete class and settings, owned by the caller.
    virtual std::unique_ptr<Formatter> clone() const = 0;

    const std::string& getSuffix() const { return m_suffix; }
    bool isHex() const { return m_hex; }
    int getWidth() const { return m_width; }
    int getPrecision() const { return m_precision; }

    // Accepts INT and INT_RANGE values; any other type logs a warning, empties the output and
    // returns 1. The unsigned and real versions work alike for their own types.
    static int formatInt(const Formatter& f, std::string& out, const Data& value);
    static int formatUInt(const Formatter& f, std::string& out, const Data& value);
    static int formatReal(const Formatter& f, std::string& out, const Data& value);
    static int formatIntRange(const Formatter& f, std::string& out, const Data& value);
    static int formatUIntRange(const Formatter& f, std::string& out, const Data& value);
    static int formatRealRange(const Formatter& f, std::string& out, const Data& value);
    static int formatString(const Formatter& f, std::string& out, const Data& value);
    // Unlike the other static formatters, leaves `out` unchanged when it returns 1.
    static int formatHandle(const Formatter& f, std::string& out, const Data& value);

    // Pads `text` with leading spaces up to `width` characters; never truncates.
    static int widen(std::string& text, int width);

protected:
    // For text and handles: the other settings keep their defaults below.
    explicit Formatter(int width) : m_width(width) {}
    // Here hex comes before width, while the integer formatters take width first. Both types
    // convert implicitly, so swapped arguments would still compile.
    Formatter(const std::string& suffix, bool hex, int width, int precision)
        : m_suffix(suffix), m_hex(hex), m_width(width), m_precision(precision) {}
    // Protected so that derived classes can copy themselves in clone, while outside code cannot
    // slice one into a base object.
    Formatter(const Formatter&) = default;
    Formatter& operator=(const Formatter&) = delete;

    // Read by the number formatters only.
    std::string m_suffix;
    bool m_hex = false;
    // Minimum length in chars, suffix included; zero or less means no padding.
    int m_width = 0;
    // Decimals of a real; a negative number selects six.
    int m_precision = 0;
};

// Stands in for values of type NONE, which have no text: formatting warns, writes a marker and
// returns 1.
class VoidFormatter : public Formatter {
public:
    VoidFormatter() : Formatter(0) {}
    int format(std::string& out, const Data& value) const override;
    std::unique_ptr<Formatter> clone() const override;
};

// Width is its only setting.
class HandleFormatter : public Formatter {
public:
    explicit HandleFormatter(int width) : Formatter(width) {}
    int format(std::string& out, const Data& value) const override { return formatHandle(*this, out, value); }
    std::unique_ptr<Formatter> clone() const override;
};

class StringFormatter : public Formatter {
public:
    explicit StringFormatter(int width) : Formatter(width) {}
    int format(std::string& out, const Data& value) const override { return formatString(*this, out, value); }
    std::unique_ptr<Formatter> clone() const override;
};

// Prints signed numbers and signed ranges; hexadecimal shows negatives in two's complement.
class IntFormatter : public Formatter {
public:
    IntFormatter(int width, bool hex) : Formatter(std::string(), hex, width, 0) {}
    IntFormatter(const std::string& suffix, int width, bool hex) : Formatter(suffix, hex, width, 0) {}
    int format(std::string& out, const Data& value) const override { return formatInt(*this, out, value); }
    std::unique_ptr<Formatter> clone() const override;
};

// Rejects signed values with a warning instead of converting them.
class UIntFormatter : public Formatter {
public:
    UIntFormatter(int width, bool hex) : Formatter(std::string(), hex, width, 0) {}
    UIntFormatter(const std::string& suffix, int width, bool hex) : Formatter(suffix, hex, width, 0) {}
    int format(std::string& out, const Data& value) const override { return formatUInt(*this, out, value); }
    std::unique_ptr<Formatter> clone() const override;
};

// Prints reals and real ranges in fixed notation, never hexadecimal.
class RealFormatter : public Formatter {
public:
    RealFormatter(int width, int precision) : Formatter(std::string(), false, width, precision) {}
    RealFormatter(const std::string& suffix, int width, int precision) : Formatter(suffix, false, width, precision) {}
    int format(std::string& out, const Data& value) const override { return formatReal(*this, out, value); }
    std::unique_ptr<Formatter> clone() const override;
};

}  // namespace pwr
