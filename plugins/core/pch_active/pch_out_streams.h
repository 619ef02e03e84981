// Output streams of the chipset IP-active reports: one per (table, component).
// A component hands each decoded value to its streams; a difference stream
// turns counter increases into two residencies against a reference (the
// increases of its observed denominator components, or the elapsed time), an
// instance stream passes the value on, a MODPHY stream stores a lane code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "messages/data_element.h"
#include "pch_active/pch_units.h"

namespace pwr {
class DataDescriptor;
class EntityHandle;
}  // namespace pwr

class OutTable;
class DiffOutTable;
class InstOutTable;
class ModphyOutTable;

class OutStream {
public:
    OutStream(OutTable* table, pwr::EntityHandle* parent) : m_table(table), m_parent(parent) {}
    virtual ~OutStream() = default;
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;

    virtual bool flushDataElement(uint64_t timestamp, uint64_t value) = 0;
    virtual bool flushResetDataElement(uint64_t timestamp, uint64_t value) = 0;

    const pwr::EntityHandle* entity() const { return m_entity; }
    const std::vector<std::unique_ptr<pwr::DataElement>>& elements() const { return m_elements; }

protected:
    OutTable* m_table;
    pwr::EntityHandle* m_parent;
    const pwr::EntityHandle* m_entity = nullptr;
    std::vector<std::unique_ptr<pwr::DataElement>> m_elements;
};

// How a counter increase and its reference become the two residencies of an interval.
class ResidencyBehavior {
public:
    virtual ~ResidencyBehavior() = default;
    virtual std::pair<uint64_t, uint64_t> compute(uint64_t value, uint64_t reference, uint64_t duration) const = 0;
};

// First state = duration x min(1, value / reference), second the rest.
class ResidencyUseRefAsDivisor : public ResidencyBehavior {
public:
    std::pair<uint64_t, uint64_t> compute(uint64_t value, uint64_t reference, uint64_t duration) const override;
};

// Second state = duration x min(1, value / reference), first the rest.
class ResidencyUseRefAsComplement : public ResidencyUseRefAsDivisor {
public:
    std::pair<uint64_t, uint64_t> compute(uint64_t value, uint64_t reference, uint64_t duration) const override;
};

// Counter increase from `previous` to `current` of a counter that wraps at
// mask x scale. A previous value beyond that range is logged; an increase
// that would come out negative counts as none.
uint64_t counterIncrease(uint64_t previous, uint64_t current, uint64_t mask, double scale);

class DiffOutStream : public OutStream, public Observer {
public:
    // An empty name makes the entity "PCH". With a recorded system reset a
    // third state, "Unknown", takes the time of intervals that span a reset.
    DiffOutStream(DiffOutTable* table, pwr::EntityHandle* parent, const std::string& name,
                  const std::string& description, const std::vector<std::string>& states, uint32_t aggregatedLanes,
                  uint64_t counterMask, double scale, float clockFreqMHz);

    void setResidencyBehavior(std::unique_ptr<ResidencyBehavior> behavior) { m_behavior = std::move(behavior); }
    void update(const std::string& name, uint64_t value) override;
    bool flushDataElement(uint64_t timestamp, uint64_t count) override;
    bool flushResetDataElement(uint64_t timestamp, uint64_t count) override;

private:
    void setElements_i(uint64_t timestamp, uint64_t duration);

    std::vector<const pwr::DataDescriptor*> m_descriptors;
    float m_clockFreqMHz;
    bool m_hasSample = false;
    uint64_t m_lastTimestamp = 0;
    uint64_t m_lastCount = 0;
    uint64_t m_counterMask;
    double m_scale;
    uint32_t m_aggregatedLanes;
    bool m_firstOutput = true;
    std::unique_ptr<ResidencyBehavior> m_behavior;
};

class InstOutStream : public OutStream {
public:
    InstOutStream(InstOutTable* table, pwr::EntityHandle* parent, const std::string& name);

    bool flushDataElement(uint64_t timestamp, uint64_t value) override;
    bool flushResetDataElement(uint64_t timestamp, uint64_t value) override;
};

// The lane comes from the component name: "...-FUNC-LANE<n>" or "...-RATE-LANE<n>" (C number syntax).
class ModPhyOutStream : public OutStream {
public:
    ModPhyOutStream(ModphyOutTable* table, const std::string& name);

    bool flushDataElement(uint64_t timestamp, uint64_t value) override;
    bool flushResetDataElement(uint64_t timestamp, uint64_t value) override { return flushDataElement(timestamp, value); }

    uint32_t lane() const { return m_lane; }
    bool isFunction() const { return m_isFunction; }
    bool isRate() const { return m_isRate; }

private:
    ModphyOutTable* m_modphyTable;
    uint32_t m_lane = 0xFFFFFFFF;
    bool m_isFunction = false;
    bool m_isRate = false;
};
