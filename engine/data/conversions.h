// Conversions between numbers and text used throughout the engine and its
// plug-ins: decimal and hexadecimal texts of numbers, and numbers read from
// configuration texts. Texts use the POSIX forms (no grouping, "." decimals).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>

#include "base/log.h"

namespace pwr {

namespace conversion_detail {

template <typename T>
constexpr bool isCharType = std::is_same_v<std::remove_cv_t<T>, char> ||
                            std::is_same_v<std::remove_cv_t<T>, signed char> ||
                            std::is_same_v<std::remove_cv_t<T>, unsigned char>;

template <typename T>
constexpr bool isPlainInteger = std::is_integral_v<T> && !isCharType<T> && !std::is_same_v<T, bool>;

// Reads a signed or unsigned integer as a formatted input stream set to
// decimal or hexadecimal would: blanks skipped, optional sign, in hexadecimal
// an optional "0x" prefix, digits up to the first other character. Fails when
// no digit is read or the magnitude exceeds `limit` (the limit for a minus
// sign is `negativeLimit`).
bool readInteger(const std::string& text, bool hex, std::uint64_t limit, std::uint64_t negativeLimit,
                 std::uint64_t& magnitude, bool& negative);

// Reads a decimal number with optional fraction and exponent. A number too small
// for a double reads as a zero of its sign; one too large fails.
bool readReal(const std::string& text, double& out);

void reportExtractFailure(const std::string& text);

std::string realText(double v);

}  // namespace conversion_detail

// The text that a default-configured output string stream writes for the value.
template <typename T>
std::string toString(const T& value) {
    if constexpr (std::is_array_v<T>) {
        static_assert(conversion_detail::isCharType<std::remove_extent_t<T>>, "character arrays only");
        return std::string(value, ::strnlen(value, std::extent_v<T>));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (conversion_detail::isPlainInteger<T>) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        return std::string(buffer, result.ptr);
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        return conversion_detail::realText(static_cast<double>(value));
    } else {
        std::ostringstream stream;
        stream.imbue(std::locale::classic());
        stream << value;
        return stream.str();
    }
}

template <typename T>
std::string to_string(const T& value) {
    return toString(value);
}

// "0x" followed by the value in lowercase hexadecimal digits without leading zeros.
template <typename T>
std::string getHexValString(const T& value) {
    static_assert(std::is_integral_v<T>, "integers only");
    char buffer[24];
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), bits, 16);
    return "0x" + std::string(buffer, result.ptr);
}

// The number read from `text`, or 0 (with a warning) when none can be read or it
// is too large for T (a real number too small for T reads as 0 without one). Hexadecimal when the text begins with "0x"/"0X", or, with
// `nonDigitMeansHex`, when any character is not a decimal digit.
template <typename T>
T extractNumber(const std::string& text, bool nonDigitMeansHex) {
    if constexpr (std::is_floating_point_v<T>) {
        double value = 0.0;
        if (!conversion_detail::readReal(text, value) || value > static_cast<double>(std::numeric_limits<T>::max()) ||
            value < static_cast<double>(std::numeric_limits<T>::lowest())) {
            conversion_detail::reportExtractFailure(text);
            return 0;
        }
        return static_cast<T>(value);
    } else {
        static_assert(conversion_detail::isPlainInteger<T>, "integer or floating-point types only");
        bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        if (!hex && nonDigitMeansHex) {
            hex = text.find_first_not_of("0123456789") != std::string::npos;
        }
        using U = std::make_unsigned_t<T>;
        const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        const std::uint64_t negativeLimit =
            std::is_signed_v<T> ? limit + 1 : static_cast<std::uint64_t>(std::numeric_limits<U>::max());
        std::uint64_t magnitude = 0;
        bool negative = false;
        if (!conversion_detail::readInteger(text, hex, limit, negativeLimit, magnitude, negative)) {
            conversion_detail::reportExtractFailure(text);
            return 0;
        }
        const U bits = static_cast<U>(magnitude);
        return static_cast<T>(negative ? static_cast<U>(U(0) - bits) : bits);
    }
}

}  // namespace pwr
