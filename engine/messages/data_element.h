// One sample handed to a metric: entity, optional descriptor (a state for
// residency metrics), the measured value, optional per-sample attribute values
// and the duration the metric gives it.
#pragma once

#include <cstdint>
#include <memory>

#include "data/data.h"

namespace pwr {

class DataDescriptor;
class DynamicAttributeValueManager;
class EntityHandle;

class DataElement {
public:
    DataElement(const EntityHandle* entity, const DataDescriptor* descriptor)
        : m_entity(entity), m_descriptor(descriptor), m_draloDescriptor(descriptor) {}
    DataElement(const DataElement& other);
    // Reuses this element's value storage.
    DataElement& operator=(const DataElement& other);
    ~DataElement() = default;

    template <typename T>
    int setValue(const T& value) {
        if (!m_value) {
            m_value = std::make_unique<Data>(value);
            return 0;
        }
        return m_value->setValue(value);
    }
    int setEntity(const EntityHandle* entity);
    int setDescriptor(const DataDescriptor* descriptor);
    int setAdditionalInfo(const DynamicAttributeValueManager* info);

    const EntityHandle* getEntity() const { return m_entity; }
    const DataDescriptor* getDescriptor() const { return m_descriptor; }
    const DynamicAttributeValueManager* getAdditionalInfo() const { return m_additionalInfo; }
    std::uint64_t getDuration() const { return m_duration; }
    // The value; null (with a warning) when none was set.
    const Data* getValue() const;
    bool hasValue() const { return m_value != nullptr; }
    const DataDescriptor* getDraloDescriptor() const;

    void setDuration_i(std::uint64_t duration) { m_duration = duration; }
    void setDraloDescriptor_i(const DataDescriptor* descriptor) { m_draloDescriptor = descriptor; }
    const DataDescriptor* draloDescriptor_i() const { return m_draloDescriptor; }
    // The number the metric gave the element's (entity, descriptor) pair, set for
    // each hand-over to its accumulators (see pair_slots.h).
    void setPairIndex_i(std::uint32_t index) { m_pairIndex = index; }
    std::uint32_t pairIndex_i() const { return m_pairIndex; }

private:
    const EntityHandle* m_entity;
    const DataDescriptor* m_descriptor;
    std::unique_ptr<Data> m_value;
    const DynamicAttributeValueManager* m_additionalInfo = nullptr;
    std::uint64_t m_duration = 0;
    const DataDescriptor* m_draloDescriptor;
    std::uint32_t m_pairIndex = 0;
};

}  // namespace pwr
