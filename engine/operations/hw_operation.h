// Base of the hardware operations: every setting is kept as text under an
// upper-case key, read back as a number when needed; the collector that
// performs an immediate read leaves the bytes it read in the value buffer.
// An operation has a few settings: they are kept in one block, in key order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/conversions.h"
#include "operations/operation.h"

class HWOperation : public pwr::Operation {
public:
    HWOperation(const std::string& type, uint32_t defaultSize);
    HWOperation(const std::string& type, uint64_t address, uint32_t defaultSize);
    HWOperation(const HWOperation&) = default;
    HWOperation& operator=(const HWOperation&) = delete;
    ~HWOperation() override = default;

    int set(const std::string& key, const std::string& value) override;
    pwr::OperationMetadata* getOperationMetadata() const override;
    bool isValidCommand_i(pwr::HXOpCommand command) const override;

    virtual int setSize(uint32_t size);
    virtual uint32_t getSize() const;
    virtual int write(const std::string& cpu);
    virtual int write(const pwr::EntityHandle* entity);

    template <typename T>
    int set(const std::string& key, const T& value) {
        return set(key, pwr::toString(value));
    }

    // The setting as a number; false (out untouched) when the key has no setting.
    template <typename T>
    bool get(const std::string& key, T& out) const {
        const std::string* value = find_i(key);
        if (value == nullptr) {
            return false;
        }
        out = pwr::extractNumber<T>(*value, false);
        return true;
    }

    // Immediate read on "ANY": 0 with the value (the bytes read, zero-extended),
    // -1 with out untouched when the read fails or returns fewer bytes than the size.
    template <typename T>
    int read(T& out) {
        static_assert(std::is_integral_v<T> && (sizeof(T) == 4 || sizeof(T) == 8), "32- or 64-bit reads");
        if (dispatchRead(this, "ANY") != 0) {
            return -1;
        }
        const size_t n = std::min<size_t>(getSize(), sizeof(T));
        if (m_value.size() < n) {
            return -1;
        }
        uint64_t value = 0;
        std::memcpy(&value, m_value.data(), n);
        out = static_cast<T>(value);
        return 0;
    }

    uint64_t getAddress() const;
    // Sets ADDRESS (decimal text) through the kind's own set(); always 0.
    int setAddress(uint64_t address);
    bool hasSetting(const std::string& key) const { return find_i(key) != nullptr; }
    // The text of a setting; empty when there is none.
    std::string getSetting(const std::string& key) const;
    // (key, text) in key order.
    using Settings = std::vector<std::pair<std::string, std::string>>;
    const Settings& getSettings() const { return m_settings; }

    // The bytes of the latest immediate read; the performing collector fills it.
    std::vector<uint8_t>& valueBuffer() { return m_value; }
    const std::vector<uint8_t>& valueBuffer() const { return m_value; }

protected:
    pwr::OperationMetadata* getOperationMetadata_i(const std::string& addressText) const;

private:
    // The text of the setting `key`, or null.
    const std::string* find_i(std::string_view key) const;

    Settings m_settings;
    std::vector<uint8_t> m_value;
    uint32_t m_defaultSize;
};
