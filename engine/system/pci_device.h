// One PCI function as a key/value record (bus, device, function, ids, class,
// names), so that it can travel as text in the result file.
#pragma once

#include <map>
#include <string>

namespace pwr {

class Serializer;

class PCIDeviceV2 {
public:
    // Inserts the twelve keys with their defaults; present keys keep their values.
    void setupMap(unsigned short bus, unsigned short device, unsigned short function);

    // "KEY=value" items in key order joined by ";".
    std::string serialize() const;
    // Reads one u64-length entry; false (nothing changed) when it is cut off.
    bool deserialize(Serializer& s);

    // "<bus>:<dev>.<fn> <subclass or class name> [<class><subclass>]: <vendor> <device> [<vid>:<did>]".
    std::string getName() const;

    static bool pciVendorCmp(const PCIDeviceV2& a, const PCIDeviceV2& b);
    static bool pciClassCmp(const PCIDeviceV2& a, const PCIDeviceV2& b);

    // Text of a key, empty when missing.
    std::string get(const std::string& key) const;
    // 16-bit number of a key (hexadecimal with "0x"), 0 when missing.
    unsigned short getNumber(const std::string& key) const;
    void set(const std::string& key, const std::string& value) { m_values[key] = value; }
    const std::map<std::string, std::string>& values() const { return m_values; }

private:
    std::map<std::string, std::string> m_values;
};

}  // namespace pwr
