// Reading the values of a simulated-platform profile (JSON). Numbers may be JSON
// numbers or texts in decimal or "0x" hexadecimal; a value that is missing, of
// another type or out of range ends the reading with a ProfileError that names
// the field (for example "driver.registers[2].address") and the form expected.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace hxsim {

class ProfileError : public std::runtime_error {
public:
    ProfileError(const std::string& field, const std::string& expected)
        : std::runtime_error("\"" + field + "\" must be " + expected) {}
};

namespace profile {

using nlohmann::json;

// Logical CPUs a profile may describe (CPU numbers travel in 16 bits, 0xFFFE and 0xFFFF are selectors).
constexpr uint64_t c_maxCpus = 65534;

// The value of `key` in `object` (an object) or a ProfileError for `field`.
inline const json& member(const json& object, const std::string& key, const std::string& field) {
    if (!object.is_object() || !object.contains(key)) throw ProfileError(field, "given");
    return object.at(key);
}

inline std::string numberForm(uint64_t low, uint64_t high) {
    return "a number from " + std::to_string(low) + " to " + std::to_string(high) +
           " (a JSON number or a decimal or 0x text)";
}

inline uint64_t number(const json& value, const std::string& field, uint64_t low = 0, uint64_t high = UINT64_MAX) {
    uint64_t n = 0;
    bool ok = false;
    if (value.is_number_unsigned()) {
        n = value.get<uint64_t>();
        ok = true;
    } else if (value.is_number_integer()) {
        ok = value.get<int64_t>() >= 0;
        n = ok ? static_cast<uint64_t>(value.get<int64_t>()) : 0;
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // Digits only (strtoull would take a sign or blanks).
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const size_t from = hex ? 2 : 0;
        ok = text.size() > from && text.size() - from <= (hex ? 16u : 20u);
        for (size_t i = from; ok && i < text.size(); ++i) {
            ok = hex ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0
                     : std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        }
        if (ok) {
            errno = 0;
            n = std::strtoull(text.c_str(), nullptr, 0);
            ok = errno == 0;
        }
    }
    if (!ok || n < low || n > high) throw ProfileError(field, numberForm(low, high));
    return n;
}

inline uint64_t optionalNumber(const json& object, const std::string& key, const std::string& field,
                               uint64_t fallback = 0, uint64_t high = UINT64_MAX) {
    return object.contains(key) ? number(object.at(key), field, 0, high) : fallback;
}

// A rate or other real number: a JSON number or a decimal text.
inline double real(const json& value, const std::string& field) {
    if (value.is_number() && value.get<double>() >= 0) return value.get<double>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        if (!text.empty() && end == text.c_str() + text.size() && d >= 0 && std::isdigit(static_cast<unsigned char>(text[0])))
            return d;
    }
    throw ProfileError(field, "a number of 0 or more (a JSON number or a decimal text)");
}

inline bool flag(const json& object, const std::string& key, const std::string& field, bool fallback) {
    if (!object.contains(key)) return fallback;
    if (!object.at(key).is_boolean()) throw ProfileError(field, "true or false");
    return object.at(key).get<bool>();
}

inline std::string text(const json& value, const std::string& field) {
    if (!value.is_string() || value.get<std::string>().empty()) throw ProfileError(field, "a non-empty text");
    return value.get<std::string>();
}

// An object or list member that may be absent (then an empty one).
inline json section(const json& object, const std::string& key, const std::string& field, bool list) {
    if (!object.contains(key)) return list ? json::array() : json::object();
    const json& value = object.at(key);
    if (list ? !value.is_array() : !value.is_object()) throw ProfileError(field, list ? "a list" : "an object");
    return value;
}

// The document, or a ProfileError telling where its syntax breaks.
inline json parse(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        throw std::runtime_error(std::string("not valid JSON: ") + e.what());
    }
}

}  // namespace profile
}  // namespace hxsim
