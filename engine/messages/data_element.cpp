/*
 * Copies samples and guards their pointer setters: a copy owns its value but shares the entity,
 * descriptor and attribute objects, which must outlive it. A setter given null warns, returns 1
 * and leaves the element unchanged.
 */
#include "messages/data_element.h"

#include "base/log.h"

namespace pwr {

DataElement::DataElement(const DataElement& other)
    : m_entity(other.m_entity),
      m_descriptor(other.m_descriptor),
      m_value(other.m_value ? std::make_unique<Data>(*other.m_value) : nullptr),
      m_additionalInfo(other.m_additionalInfo),
      m_duration(other.m_duration),
      m_draloDescriptor(other.m_draloDescriptor),
      m_pairIndex(other.m_pairIndex) {}

DataElement& DataElement::operator=(const DataElement& other) {
    if (this == &other) {
        return *this;
    }
    m_entity = other.m_entity;
    m_descriptor = other.m_descriptor;
    // An existing Data object is overwritten in place, so the metric's pooled elements need no new
    // one for each point. A source without a value clears this one, so no old measurement stays
    // behind.
    if (!other.m_value) {
        m_value.reset();
    } else if (m_value) {
        *m_value = *other.m_value;
    } else {
        m_value = std::make_unique<Data>(*other.m_value);
    }
    m_additionalInfo = other.m_additionalInfo;
    m_duration = other.m_duration;
    m_draloDescriptor = other.m_draloDescriptor;
    m_pairIndex = other.m_pairIndex;
    return *this;
}

int DataElement::setEntity(const EntityHandle* entity) {
    if (entity == nullptr) {
        PW_LOG(2, "WARNING: Please provide a valid entity.\n");
        return 1;
    }
    m_entity = entity;
    return 0;
}

int DataElement::setDescriptor(const DataDescriptor* descriptor) {
    if (descriptor == nullptr) {
        PW_LOG(2, "WARNING: Please provide a valid descriptor.\n");
        return 1;
    }
    m_descriptor = descriptor;
    // A new descriptor also replaces the dralo descriptor that a metric may have set.
    m_draloDescriptor = descriptor;
    return 0;
}

int DataElement::setAdditionalInfo(const DynamicAttributeValueManager* info) {
    if (info == nullptr) {
        PW_LOG(2, "WARNING: Please provide a valid DynamicAttributeValueManager.\n");
        return 1;
    }
    m_additionalInfo = info;
    return 0;
}

const Data* DataElement::getValue() const {
    // The result is still null after the warning, so callers test hasValue() or the pointer before
    // they use it.
    if (!m_value) {
        PW_LOG(2, "WARNING: Value is not set in the DataElement object. Returning an invalid Data object.\n");
    }
    return m_value.get();
}

const DataDescriptor* DataElement::getDraloDescriptor() const {
    if (m_draloDescriptor == nullptr) {
        PW_LOG(2, "WARNING: Dralo descriptor is not set. Was this DataElement objectever added to Metric before calling getDraloDescriptor?\n");
    }
    return m_draloDescriptor;
}

}  // namespace pwr
