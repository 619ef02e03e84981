/*
 * Holds a PCI function as a map of text keys to text values and converts it to and from other
 * forms. Ids stay text in the map and become 16-bit numbers through getNumber when a display name
 * or a comparison needs them. The comparison functions give the sort orders by vendor and device
 * and by class and subclass.
 */
#include "system/pci_device.h"

#include <cstdint>
#include <sstream>

#include "system/record_io.h"
#include "data/conversions.h"
#include "utils/tokenizer.h"

namespace pwr {

// Numbers are stored as decimal text, so bus 0x3a is kept as "58".
void PCIDeviceV2::setupMap(unsigned short bus, unsigned short device, unsigned short function) {
    const std::pair<const char*, std::string> defaults[] = {
        {"BUS", std::to_string(bus)},      {"DEVICE", std::to_string(device)},
        {"FUNCTION", std::to_string(function)}, {"VENDOR-ID", "0"},
        {"DEVICE-ID", "0"},                {"CLASS-ID", "0"},
        {"SUBCLASS-ID", "0"},              {"CLASS-NAME", ""},
        {"SUBCLASS-NAME", ""},             {"VENDOR-NAME", ""},
        {"DEVICE-NAME", ""},               {"DRIVER-NAME", ""},
    };
    for (const auto& [key, value] : defaults) {
        m_values.emplace(key, value);
    }
}

std::string PCIDeviceV2::serialize() const {
    std::string text;
    for (const auto& [key, value] : m_values) {
        if (!text.empty()) {
            text += ';';
        }
        text += key + "=" + value;
    }
    return text;
}

bool PCIDeviceV2::deserialize(Serializer& s) {
    uint64_t length = 0;
    std::string text;
    if (!readValue(s, length) || !readBytes(s, length, text)) {
        return false;
    }
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
    Tokenizer items(text, ";");
    for (const auto& item : items.get_all_tokens()) {
        Tokenizer parts(item, "=");
        const auto& tokens = parts.get_all_tokens();
        if (!tokens.empty()) {
            // Parts after the second are ignored, so "VENDOR-NAME=a=b" stores "a". An item without
            // a value stores an empty text over the default.
            m_values[tokens[0]] = tokens.size() > 1 ? tokens[1] : std::string();
        }
    }
    return true;
}

std::string PCIDeviceV2::get(const std::string& key) const {
    const auto it = m_values.find(key);
    return it == m_values.end() ? std::string() : it->second;
}

unsigned short PCIDeviceV2::getNumber(const std::string& key) const {
    const auto it = m_values.find(key);
    return it == m_values.end() ? 0 : extractNumber<unsigned short>(it->second, false);
}

std::string PCIDeviceV2::getName() const {
    std::ostringstream out;
    // Hex output affects just the two ids converted by getNumber; the rest prints as stored, so
    // class "12" with subclass "3" shows as [123].
    out << std::hex;
    out << get("BUS") << ":" << get("DEVICE") << "." << get("FUNCTION") << " ";
    if (!get("SUBCLASS-NAME").empty()) {
        out << get("SUBCLASS-NAME") << " ";
    } else if (!get("CLASS-NAME").empty()) {
        out << get("CLASS-NAME") << " ";
    }
    out << "[" << get("CLASS-ID") << get("SUBCLASS-ID") << "]: ";
    out << get("VENDOR-NAME") << " ";
    const std::string deviceName = get("DEVICE-NAME");
    out << (deviceName.empty() ? std::string("Device") : deviceName);
    out << " [" << getNumber("VENDOR-ID") << ":" << getNumber("DEVICE-ID") << "]";
    return out.str();
}

namespace {

uint32_t pairKey(const PCIDeviceV2& d, const char* high, const char* low) {
    // The cast comes before the shift because an unsigned short promotes to int, where 0xabcd <<
    // 16 does not fit. Ids 0x1234 and 0xabcd give 0x1234abcd, so one comparison orders by the high
    // id first.
    return (static_cast<uint32_t>(d.getNumber(high)) << 16) | d.getNumber(low);
}

}  // namespace

bool PCIDeviceV2::pciVendorCmp(const PCIDeviceV2& a, const PCIDeviceV2& b) {
    return pairKey(a, "VENDOR-ID", "DEVICE-ID") < pairKey(b, "VENDOR-ID", "DEVICE-ID");
}

bool PCIDeviceV2::pciClassCmp(const PCIDeviceV2& a, const PCIDeviceV2& b) {
    return pairKey(a, "CLASS-ID", "SUBCLASS-ID") < pairKey(b, "CLASS-ID", "SUBCLASS-ID");
}

}  // namespace pwr
