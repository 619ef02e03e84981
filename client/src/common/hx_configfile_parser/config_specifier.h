// Model specifiers of a configuration platform: which machines the platform
// stands for, built from its MODEL lines and asked, one (key, value) pair of
// the running machine at a time, whether they match (0 no, 1 partial, 2 exact).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pwr {

class ConfigSpecifier {
public:
    static constexpr int c_noMatch = 0;
    static constexpr int c_partialMatch = 1;
    static constexpr int c_exactMatch = 2;

    explicit ConfigSpecifier(std::string key) : m_key(std::move(key)) {}
    virtual ~ConfigSpecifier() = default;
    ConfigSpecifier(const ConfigSpecifier&) = delete;
    ConfigSpecifier& operator=(const ConfigSpecifier&) = delete;

    // 0 when `key` is not this specifier's key (exact comparison), else the
    // specifier's own grade of `value`.
    int is_match(const std::string& key, const std::string& value) const;
    virtual std::string toString() const = 0;

    const std::string& key() const { return m_key; }

protected:
    virtual int is_match_i(const std::string& value) const = 0;

    std::string m_key;
};

// family.model[.stepping]; a stepping of 0 stands for any stepping.
class FMSConfigSpecifier : public ConfigSpecifier {
public:
    // Throws a text (std::string) when `text` is not a valid FMS text.
    FMSConfigSpecifier(const std::string& key, const std::string& text);
    std::string toString() const override;

    // 0 for a valid family.model[.stepping] text, each part a number of which
    // the low eight bits are kept; -1 otherwise.
    static int extract_fms_i(uint8_t& family, uint8_t& model, uint8_t& stepping, const std::string& text);

    uint8_t m_family = 0;
    uint8_t m_model = 0;
    uint8_t m_stepping = 0;

protected:
    int is_match_i(const std::string& value) const override;
};

// A PCI vendor and device, matched against "VENDOR=0x<v>,DEVICE=0x<d>".
class PCIConfigSpecifier : public ConfigSpecifier {
public:
    // Throws a text when the vendor or the device is 0.
    PCIConfigSpecifier(const std::string& key, unsigned vendor, unsigned device);
    std::string toString() const override;

    // Reads "VENDOR=0x<hex>,DEVICE=0x<hex>" (text after the device is ignored);
    // the count of numbers read, 0 to 2. A number above 32 bits ends the scan.
    static int scan(const std::string& text, uint32_t& vendor, uint32_t& device);

    uint32_t m_vendor;
    uint32_t m_device;

protected:
    int is_match_i(const std::string& value) const override;
};

// Telemetry layout GUIDs, matched against "GUID=0x<hex>".
class PMTConfigSpecifier : public ConfigSpecifier {
public:
    // Throws a text for an empty list.
    PMTConfigSpecifier(const std::string& key, const std::vector<unsigned>& guids);
    std::string toString() const override;

    // Reads "GUID=0x<hex>" at the start of `text`; false when no 32-bit number follows.
    static bool scan(const std::string& text, uint32_t& guid);

    std::vector<uint32_t> m_guids;

protected:
    int is_match_i(const std::string& value) const override;
};

// A value written on an other-key MODEL line; asked with a number, it compares
// by value, the stored text converted whatever it holds.
class ValueConfigSpecifier : public ConfigSpecifier {
public:
    ValueConfigSpecifier(const std::string& key, const std::string& value) : ConfigSpecifier(key), m_value(value) {}
    std::string toString() const override;

    std::string m_value;

protected:
    int is_match_i(const std::string& value) const override;
};

// An inclusive range of numbers; a low bound above the high bound matches nothing.
class RangeConfigSpecifier : public ConfigSpecifier {
public:
    RangeConfigSpecifier(const std::string& key, uint64_t low, uint64_t high)
        : ConfigSpecifier(key), m_low(low), m_high(high) {}
    std::string toString() const override;

    uint64_t m_low;
    uint64_t m_high;

protected:
    int is_match_i(const std::string& value) const override;
};

}  // namespace pwr
