/*
 * Supplies the steps that counter instances share: parsing and checking a feature's metadata,
 * matching a payload against it, computing a field's growth and publishing the result. The range
 * check has to come before counterDelta, which relies on lsb <= msb <= 63. Failures are logged
 * under the feature's name and returned, so the caller decides what to drop. EndpointResets and
 * DeviceEntities carry state between calls, and their owner must clear it.
 */
#include "aggr_telem/aggr_telem_counter_support.h"

#include <algorithm>

#include "aggr_telem/aggr_telem_attributes.h"
#include "base/log.h"
#include "data/conversions.h"
#include "entity/entity_handle.h"
#include "kit/metric_factory.h"
#include "messages/data_element.h"
#include "system/device.h"
#include "system/message_metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace aggr_telem {

// Both readings must already be cut down to `width` bits. For 8 bits, 250 then 5 gives 5 - 250 +
// 256 = 11; the subtraction dips below zero, but unsigned arithmetic brings it back. Further full
// wraps between two readings go unseen.
uint64_t wrappedDelta(uint64_t current, uint64_t previous, uint64_t width) {
    if (current >= previous) return current - previous;
    // Shifting a 64-bit value by 64 is undefined, hence the 0. No span is needed there, since
    // unsigned subtraction already wraps at 2^64.
    const uint64_t span = width >= 64 ? 0 : (uint64_t{1} << width);
    return current - previous + span;
}

// The field is cut out of both samples first, so changes in neighbouring bits do not count. Bits
// 15:8 are 15 - 8 + 1 = 8 wide: samples 0xFA00 then 0x0500 read as 250 then 5 and give 11.
uint64_t counterDelta(uint64_t current, uint64_t previous, uint8_t msb, uint8_t lsb) {
    return wrappedDelta(pwr::extractBitRangeValue(current, msb, lsb), pwr::extractBitRangeValue(previous, msb, lsb),
                        static_cast<uint64_t>(msb) - lsb + 1);
}

int refuseFieldsOutOfRange(const std::string& name, const std::vector<pwr::CounterField>& fields) {
    for (const pwr::CounterField& field : fields) {
        // Together the two tests also bound lsb by 63. Bits 63:0 and a single bit 5:5 pass; 7:8
        // and 64:0 are refused.
        if (field.msb > 63 || field.lsb > field.msb) {
            PW_LOG_TAG(name.c_str(), PW_LOG_WARNING,
                       "WARNING: %s: counter field %s declares the bits %u:%u, which do not lie in a 64-bit "
                       "sample; the feature's metadata is refused\n",
                       name.c_str(), field.name.c_str(), static_cast<unsigned>(field.msb),
                       static_cast<unsigned>(field.lsb));
            return 1;
        }
    }
    return 0;
}

int refuseFieldsOutOfRange(const std::string& name, const pwr::CounterTable& counters) {
    for (const auto& counter : counters) {
        if (refuseFieldsOutOfRange(name, counter.second) != 0) return 1;
    }
    return 0;
}

bool declaresEntity(const pwr::CounterTable& counters) {
    return std::any_of(counters.begin(), counters.end(), [](const auto& counter) {
        return std::any_of(counter.second.begin(), counter.second.end(),
                           [](const pwr::CounterField& field) { return !field.entity.empty(); });
    });
}

int parseCounterOperations(const std::string& name, const pwr::MsgMetadata& message, pwr::CounterTable& counters,
                           std::vector<std::string>& names, pwr::FieldTable* subEntityFields) {
    // On a failure, the entries of operations parsed earlier stay in `counters` and `names`, so
    // the caller should discard both.
    for (const auto& operation : message.getOperations()) {
        if (pwr::parseAggrTelemOperationMetadata(name, operation.get(), counters) != 0) {
            PW_LOG_TAG(name.c_str(), PW_LOG_WARNING, "WARNING: Unable to parse MSG metadata!\n");
            return 1;
        }
        // One name is added per operation, in message order. The sub-entity step comes last
        // because it looks up the name just added among the fields just parsed.
        names.push_back(counterNameOf(*operation));
        if (subEntityFields != nullptr) pwr::recordSubEntityFields(names.back(), counters, *subEntityFields);
    }
    return 0;
}

bool payloadLinesUp(const std::string& name, size_t count, size_t counters, size_t endpoints) {
    // Both counts must match the payload: 3 words with 3 counters but 2 endpoints are refused, as
    // a word could not be paired with its endpoint.
    if (count == counters && count == endpoints) return true;
    PW_LOG_TAG(name.c_str(), PW_LOG_WARNING,
               "WARNING: Number of counters in payload does not line up with the number of expected counters!\n");
    return false;
}

void EndpointResets::record(uint32_t endpointId, uint64_t tsc) {
    // Any different TSC, even an earlier one, starts a new list, so resets from two TSCs are never
    // mixed.
    if (tsc != m_tsc) {
        m_tsc = tsc;
        m_endpoints.clear();
    }
    m_endpoints.push_back(endpointId);
}

bool EndpointResets::includes(uint64_t tsc, uint32_t endpointId) const {
    return tsc == m_tsc && std::find(m_endpoints.begin(), m_endpoints.end(), endpointId) != m_endpoints.end();
}

void EndpointResets::clear() {
    // After this, includes(0, id) is still false, because the list is empty.
    m_tsc = 0;
    m_endpoints.clear();
    m_endpoints.shrink_to_fit();
}

bool skipsSleepingEndpoint(const std::string& name, const EndpointResets& resets, uint64_t tsc, uint32_t endpointId) {
    if (!resets.includes(tsc, endpointId)) return false;
    PW_LOG_TAG(name.c_str(), PW_LOG_WARNING,
               "WARNING: %s sample skipped as device is in too deep of a sleep state to read sample.\n", name.c_str());
    return true;
}

pwr::EntityHandle* DeviceEntities::deviceEntity(bool die, uint32_t guid, uint16_t endpointId, uint16_t pciAddress) {
    std::string deviceName;
    if (die) {
        // The size is read before the insertion, so numbering starts at 0 and a known endpoint
        // keeps its number: endpoints 7, 3, 7 become dies 0, 1, 0.
        const auto number = m_dieNumbers.try_emplace(endpointId, static_cast<uint16_t>(m_dieNumbers.size())).first;
        deviceName = m_diePrefix + pwr::toString(number->second);
    } else {
        deviceName = pwr::Device::pmtDeviceStringLookup(guid) + "_" + pwr::getFormatedPCIBDF(pciAddress);
    }
    if (m_root == nullptr) m_root = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    // A new name gets a null slot, filled through this reference; endpoints that yield the same
    // name share one entity.
    pwr::EntityHandle*& device = m_devices[deviceName];
    if (device == nullptr) device = pwr::EntityHandle::create(deviceName, m_root);
    return device;
}

void DeviceEntities::clear() {
    // The handles are forgotten, not deleted, and die numbering starts again at 0.
    m_root = nullptr;
    m_devices.clear();
    m_dieNumbers.clear();
}

int publishDelta(const std::string& name, pwr::Metric& metric, pwr::DataElement& element, int valueSet, uint64_t tsc,
                 uint64_t duration) {
    // Checked first so that the metric does not receive an element whose value was refused.
    if (valueSet != 0) {
        PW_LOG_TAG(name.c_str(), PW_LOG_WARNING, "WARNING: plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(tsc));
        return 1;
    }
    if (metric.setData(tsc, element, duration) != 0) {
        PW_LOG_TAG(name.c_str(), PW_LOG_WARNING,
                   "WARNING: plugin couldn't set data for Summary Container at TSC %llu!\n",
                   static_cast<unsigned long long>(tsc));
        return 1;
    }
    return 0;
}

std::unique_ptr<pwr::Metric> makeMetric(const std::string& name, const std::string& title,
                                        pwr::Metric::MetricType type, const std::string& containerTag,
                                        const std::string& switchTag, const pwr::SystemMetadata& system,
                                        const pwr::Quantity* quantity) {
    // The callback borrows `name` by reference, so it may be used only while this call runs.
    return kit::makeMetric(title, type, containerTag, switchTag, system, quantity, [&name](const char* reason) {
        PW_LOG_TAG(name.c_str(), PW_LOG_ERROR, "ERROR: %s: %s\n", name.c_str(), reason);
    });
}

}  // namespace aggr_telem
