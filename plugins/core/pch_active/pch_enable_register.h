// Chipset enable registers: the chipset's activity counters count only while
// some register fields hold given values. A register knows how to read and
// write itself (a PCI or memory-mapped operation), the value it had at set-up
// and its fields; enable() writes each field that must change and verifies the
// write by reading it back, and restore() puts the set-up value back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "operations/hw_operation.h"
#include "pch_active/pch_units.h"

class EnableInfo : public Unit {
public:
    explicit EnableInfo(const std::string& name);

    // `reg` with this field replaced by the wanted value (`wanted` true) or by
    // its complement within the field, the start bit taken modulo 32: bits
    // shifted past bit 31 drop, and a mask of 0 leaves `reg` as it is. False
    // when the mask is wider than 32 bits.
    bool getEnabled(uint32_t reg, bool wanted, uint32_t& out) const;

    HWMetaInfo& layout() { return m_layout; }
    const HWMetaInfo& layout() const { return m_layout; }
    bool overwrite = false;
    uint32_t value = 0;

private:
    HWMetaInfo m_layout;
};

class EnableRegister : public Unit {
public:
    explicit EnableRegister(const std::string& name);

    void setHWOperation(std::unique_ptr<HWOperation> operation) { m_operation = std::move(operation); }
    HWOperation* operation() const { return m_operation.get(); }
    // Ignores null.
    void addInfo(std::unique_ptr<EnableInfo> info);
    EnableInfo* getInfo(const std::string& name) const;
    const UnitStore& fields() const { return m_fields; }

    // Brings every field to its wanted state (`en`) or out of it (!`en`);
    // false at the first field that may not or could not be changed.
    bool enable(bool en);
    // Writes the set-up value back when a write was attempted; false when that write fails.
    bool restore();
    // The register cannot be used (its set-up read failed or its address is unknown).
    void refuse(const std::string& reason);

    uint32_t initialValue = 0;
    uint32_t currentValue = 0;

private:
    bool writeVerified_i(uint32_t value, const char* action);

    UnitStore m_fields;
    std::unique_ptr<HWOperation> m_operation;
    bool m_refused = false;
    bool m_written = false;
};
