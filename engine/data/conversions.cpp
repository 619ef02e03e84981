/*
 * Parses and prints numbers for the templates of the header, using from_chars and to_chars so that
 * the global locale has no influence. extractNumber passes integers through readInteger and
 * floating-point values through readReal, and logs through reportExtractFailure when either
 * returns false. Both readers skip leading blanks and ignore what follows the number. The
 * instantiations at the end emit the templates for a fixed list of types.
 */
#include "data/conversions.h"

#include <cctype>

namespace pwr {

namespace conversion_detail {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns -1 for a character that is no digit in the chosen base, which readInteger takes as the
// end of the number.
int digitValue(char c, bool hex) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (hex && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (hex && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// True when a number text of readReal's form ([-]digits[.digits][e[+-]digits]) is below 1
// in magnitude: its first significant digit stands before the decimal point's place.
bool belowOne(const std::string& number) {
    // The exponent stops growing once it reaches this bound, so it stays below ten times the bound
    // and a very long exponent text cannot overflow long long.
    constexpr long long c_saturated = 1000000000000LL;
    const size_t e = number.find('e');
    const size_t start = number[0] == '-' ? 1 : 0;
    const std::string mantissa = number.substr(start, e == std::string::npos ? e : e - start);
    long long exponent = 0;
    if (e != std::string::npos) {
        size_t i = e + 1;
        const bool negative = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '-' || number[i] == '+')) {
            ++i;
        }
        for (; i < number.size() && exponent < c_saturated; ++i) {
            exponent = exponent * 10 + (number[i] - '0');
        }
        exponent = negative ? -exponent : exponent;
    }
    const size_t point = mantissa.find('.');
    const long long integerDigits = static_cast<long long>(point == std::string::npos ? mantissa.size() : point);
    long long digit = 0;  // index of the digit among the mantissa's digits
    for (const char c : mantissa) {
        if (c == '.') {
            continue;
        }
        if (c != '0') {
            // The sum is the power of ten of the first significant digit. For ".000001e-399" it is
            // -399 + 0 - 1 - 5 = -405, below one; for "1000e306" it is 306 + 4 - 1 - 0 = 309, not
            // below one.
            return exponent + integerDigits - 1 - digit < 0;
        }
        ++digit;
    }
    return false;
}

}  // namespace

bool readInteger(const std::string& text, bool hex, std::uint64_t limit, std::uint64_t negativeLimit,
                 std::uint64_t& magnitude, bool& negative) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && isBlank(text[i])) {
        ++i;
    }
    negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool haveDigit = false;
    // The prefix is skipped before any digit is counted, so "0x" alone has no digit and fails.
    if (hex && i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
    }
    const std::uint64_t bound = negative ? negativeLimit : limit;
    const std::uint64_t base = hex ? 16 : 10;
    bool overflow = false;
    magnitude = 0;
    for (; i < n; ++i) {
        const int d = digitValue(text[i], hex);
        if (d < 0) {
            break;
        }
        haveDigit = true;
        // Testing before the multiplication keeps magnitude from wrapping. With a bound of 65535,
        // "70000" reaches 7000, and 7000 > (65535 - 0) / 10 = 6553 marks the overflow. The flag
        // stays raised while the remaining digits are read, so the whole number fails.
        if (magnitude > (bound - static_cast<std::uint64_t>(d)) / base) {
            overflow = true;
        } else {
            magnitude = magnitude * base + static_cast<std::uint64_t>(d);
        }
    }
    return haveDigit && !overflow;
}

bool readReal(const std::string& text, double& out) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && isBlank(text[i])) {
        ++i;
    }
    // Collects a copy in the form from_chars accepts: a leading plus sign is dropped, since
    // from_chars refuses one, and the exponent letter is written in lower case, which belowOne
    // searches for.
    std::string number;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') {
            number += '-';
        }
        ++i;
    }
    bool mantissa = false;
    bool point = false;
    bool exponent = false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            number += c;
            mantissa = true;
        } else if (c == '.' && !point && !exponent) {
            number += c;
            point = true;
        } else if ((c == 'e' || c == 'E') && !exponent && mantissa) {
            number += 'e';
            exponent = true;
            if (i + 1 < n && (text[i + 1] == '+' || text[i + 1] == '-')) {
                number += text[++i];
            }
        } else {
            break;
        }
    }
    // The whole gathered text must be one number ("1e" and "." are not).
    const char* first = number.data();
    const char* last = first + number.size();
    const auto result = std::from_chars(first, last, out, std::chars_format::general);
    // The empty text needs its own test because from_chars then returns a pointer equal to last.
    if (number.empty() || result.ptr != last) {
        return false;
    }
    // from_chars reports the same error for too large and too small and leaves out unchanged, so
    // belowOne has to tell them apart. 1e400 is not below one and fails at the last return.
    if (result.ec == std::errc::result_out_of_range && belowOne(number)) {
        // Too small for a double (1e-400): it reads as a zero of its sign.
        out = number[0] == '-' ? -0.0 : 0.0;
        return true;
    }
    return result.ec == std::errc();
}

void reportExtractFailure(const std::string& text) {
    PW_LOGS(2) << "Failed to extract numeric value of " << text << std::endl;
}

// Six significant digits, as a default output stream prints: 1234567.0 becomes 1.23457e+06. The
// longest such text is far shorter than the buffer, so the error code is not read.
std::string realText(double v) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

}  // namespace conversion_detail

template std::string toString<unsigned long>(const unsigned long&);
template std::string toString<unsigned int>(const unsigned int&);
template std::string toString<unsigned short>(const unsigned short&);
template std::string toString<int>(const int&);
template std::string toString<float>(const float&);
template std::string toString<double>(const double&);
template std::string toString<std::string>(const std::string&);
// A character array's length is part of its type, so each array size is an instantiation of its
// own.
template std::string toString<char[1000]>(const char (&)[1000]);
template std::string to_string<unsigned long>(const unsigned long&);
template std::string to_string<unsigned int>(const unsigned int&);
template std::string to_string<int>(const int&);
template std::string getHexValString<unsigned long>(const unsigned long&);
template unsigned long extractNumber<unsigned long>(const std::string&, bool);
template unsigned int extractNumber<unsigned int>(const std::string&, bool);
template unsigned short extractNumber<unsigned short>(const std::string&, bool);
template double extractNumber<double>(const std::string&, bool);

}  // namespace pwr
