// Construction, matching and display of the model specifiers.
#include "hx_configfile_parser/config_specifier.h"
#include "hx_configfile_parser/config_number.h"

#include <cctype>
#include <sstream>

#include "hx_configfile_parser/config_file_reader.h"
#include "base/logger.h"
#include "utils/text_utils.h"

namespace pwr {

namespace {

// A component of an FMS text: a number, of whose value the low eight bits are
// kept (6.300 is model 44). A stepping may hold dots and is read up to the
// first of them (1.2 gives 1).
bool fmsComponent_i(const std::string& text, uint8_t& out) {
    if (!isNumber(text)) {
        return false;
    }
    // The cast keeps the value modulo 256: 300 is 256 + 44 and gives 44, and 256 gives 0, which as
    // a stepping stands for any.
    out = static_cast<uint8_t>(configNumber(text));
    return true;
}

// Skips `literal` at `pos`, then reads hexadecimal digits (blanks and one
// "0x" before them allowed, as a scanf "%x" conversion does) into a 32-bit value.
bool scanLiteralHex_i(const std::string& text, std::size_t& pos, const char* literal, uint32_t& out) {
    const std::string lit(literal);
    // compare throws when pos is beyond the end of the text. That cannot happen here, as pos only
    // moves over characters known to exist.
    if (text.compare(pos, lit.size(), lit) != 0) {
        return false;
    }
    pos += lit.size();
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
    }
    // The prefix is skipped only when a hexadecimal digit follows it, so "GUID=0x0x1a" reads 0x1a.
    // In "0x" followed by anything else, the "0" is taken as the number and the scan stops at the
    // "x".
    if (pos + 2 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[pos + 2])) != 0) {
        pos += 2;
    }
    uint64_t value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos])) != 0) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos])));
        value = value * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : c - 'a' + 10);
        // Checked after each digit, so value is at most 32 bits wide before it is multiplied and
        // the 64-bit arithmetic cannot overflow, however many digits follow. Leading zeros do no
        // harm.
        if (value > 0xFFFFFFFFull) {
            return false;
        }
        ++pos;
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    // Written only on success; the failing returns leave `out` as the caller set it.
    out = static_cast<uint32_t>(value);
    return true;
}

std::string hexText_i(uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

}  // namespace

int ConfigSpecifier::is_match(const std::string& key, const std::string& value) const {
    return key == m_key ? is_match_i(value) : c_noMatch;
}

FMSConfigSpecifier::FMSConfigSpecifier(const std::string& key, const std::string& text) : ConfigSpecifier(key) {
    if (extract_fms_i(m_family, m_model, m_stepping, text) != 0) {
        // Thrown from the constructor, so no specifier with an unread text can exist. The type is
        // std::string, which a handler for std::exception does not catch.
        throw std::string("ERROR: ") + text + " is NOT a valid FMS specifier!";
    }
}

int FMSConfigSpecifier::extract_fms_i(uint8_t& family, uint8_t& model, uint8_t& stepping, const std::string& text) {
    const auto firstDot = text.find('.');
    if (firstDot == std::string::npos) {
        return -1;
    }
    const std::string rest = text.substr(firstDot + 1);
    const auto secondDot = rest.find('.');
    // Without a second dot, secondDot is npos and the whole rest is the model.
    const std::string modelText = rest.substr(0, secondDot);
    const std::string steppingText = secondDot == std::string::npos ? std::string() : rest.substr(secondDot + 1);
    uint8_t f = 0;
    uint8_t m = 0;
    uint8_t s = 0;
    if (!fmsComponent_i(text.substr(0, firstDot), f) || !fmsComponent_i(modelText, m)) {
        return -1;
    }
    // An absent stepping ("6.170") and an empty one ("6.170.") both leave s at 0; family and model
    // have no such default.
    if (!steppingText.empty() && !fmsComponent_i(steppingText, s)) {
        return -1;
    }
    family = f;
    model = m;
    stepping = s;
    return 0;
}

int FMSConfigSpecifier::is_match_i(const std::string& value) const {
    uint8_t family = 0;
    uint8_t model = 0;
    uint8_t stepping = 0;
    if (extract_fms_i(family, model, stepping, value) != 0 || family != m_family || model != m_model) {
        return c_noMatch;
    }
    // Equality is tested before the wildcard, so 6.170 asked with 6.170 is an exact match although
    // both steppings are 0.
    if (stepping == m_stepping) {
        return c_exactMatch;
    }
    // A zero on either side is enough for a partial match: 6.170 accepts 6.170.3, and 6.170.3
    // accepts 6.170.0. Two different steppings other than zero do not match.
    return stepping == 0 || m_stepping == 0 ? c_partialMatch : c_noMatch;
}

std::string FMSConfigSpecifier::toString() const {
    // to_string shows the bytes as decimal numbers, where appending them directly would add
    // characters. A specifier written as "0x6.0xaa.1" is shown as 6.170.1.
    std::string text = m_key + "=" + std::to_string(m_family) + "." + std::to_string(m_model);
    if (m_stepping != 0) {
        text += "." + std::to_string(m_stepping);
    }
    return text;
}

PCIConfigSpecifier::PCIConfigSpecifier(const std::string& key, unsigned vendor, unsigned device)
    : ConfigSpecifier(key), m_vendor(vendor), m_device(device) {
    if (vendor == 0 || device == 0) {
        throw std::string("Invalid version and/or device passed to PCI specifier");
    }
}

int PCIConfigSpecifier::scan(const std::string& text, uint32_t& vendor, uint32_t& device) {
    std::size_t pos = 0;
    if (!scanLiteralHex_i(text, pos, "VENDOR=0x", vendor)) {
        return 0;
    }
    // pos continues right after the vendor's digits, so the comma must follow them at once. The
    // count of 1 tells that `vendor` was set and `device` was not.
    return scanLiteralHex_i(text, pos, ",DEVICE=0x", device) ? 2 : 1;
}

int PCIConfigSpecifier::is_match_i(const std::string& value) const {
    uint32_t vendor = 0;
    uint32_t device = 0;
    // Both numbers are needed; a text with the vendor alone is no match.
    if (scan(value, vendor, device) != 2) {
        return c_noMatch;
    }
    return vendor == m_vendor && device == m_device ? c_exactMatch : c_noMatch;
}

std::string PCIConfigSpecifier::toString() const {
    // The numbers are shown in decimal, so vendor 0x10 and device 0x20 give "16,32", a form that
    // scan() does not read.
    return m_key + "=" + std::to_string(m_vendor) + "," + std::to_string(m_device);
}

PMTConfigSpecifier::PMTConfigSpecifier(const std::string& key, const std::vector<unsigned>& guids)
    : ConfigSpecifier(key), m_guids(guids.begin(), guids.end()) {
    if (guids.empty()) {
        throw std::string("Invalid version and/or device passed to PMT specifier");
    }
}

bool PMTConfigSpecifier::scan(const std::string& text, uint32_t& guid) {
    std::size_t pos = 0;
    // The end position is dropped, so text after the digits does not matter.
    return scanLiteralHex_i(text, pos, "GUID=0x", guid);
}

int PMTConfigSpecifier::is_match_i(const std::string& value) const {
    uint32_t guid = 0;
    if (!scan(value, guid)) {
        return c_noMatch;
    }
    for (const uint32_t g : m_guids) {
        if (g == guid) {
            return c_exactMatch;
        }
    }
    return c_noMatch;
}

std::string PMTConfigSpecifier::toString() const {
    std::string text = m_key + "=";
    for (std::size_t i = 0; i < m_guids.size(); ++i) {
        // The separator is a blank followed by a comma, giving "0x1a ,0xff".
        text += (i == 0 ? "" : " ,") + hexText_i(m_guids[i]);
    }
    return text;
}

// Asked with a number, the stored text is converted whatever it holds: its
// leading digits, or 0 ("abc" matches 0, "12abc" matches 12).
int ValueConfigSpecifier::is_match_i(const std::string& value) const {
    // The asked value alone decides the kind of comparison. "16" matches a stored "0x10" by value,
    // while "0x10 " is not a number and is compared as text, where the blank makes it differ.
    if (isNumber(value)) {
        return configNumber(value) == configNumber(m_value) ? c_exactMatch : c_noMatch;
    }
    return value == m_value ? c_exactMatch : c_noMatch;
}

std::string ValueConfigSpecifier::toString() const { return m_key + "=" + m_value; }

int RangeConfigSpecifier::is_match_i(const std::string& value) const {
    // A text that is no number is logged as an error, unlike a number outside the range, which is
    // simply no match.
    if (!isNumber(value)) {
        logConfigLine(PW_LOG_ERROR, "ERROR: range specifier MUST be a number!");
        return c_noMatch;
    }
    const uint64_t number = configNumber(value);
    // Both bounds belong to the range and bases are already resolved: for 5 to 10, "0xa" is 10 and
    // matches, while "010" is 16 and does not.
    return m_low <= number && number <= m_high ? c_exactMatch : c_noMatch;
}

std::string RangeConfigSpecifier::toString() const {
    return m_key + "=" + std::to_string(m_low) + "," + std::to_string(m_high);
}

}  // namespace pwr
