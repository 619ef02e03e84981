// What the counter instances of the telemetry family would otherwise each write
// again: a field's wrap-corrected growth, the checks of the message metadata and
// of a payload against it, the endpoint resets recorded for coming samples, and
// the entities of compute-die and discrete-card endpoints. Messages that differ
// between instances stay with them. Payload words and the pending engine reset
// come from the plug-in kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/payload.h"
#include "kit/pending_reset.h"
#include "messages/metric.h"
#include "plugins/metric_plugin.h"
#include "utils/pmt_helpers.h"

namespace pwr {
class DataElement;
class EntityHandle;
class MsgMetadata;
class Quantity;
}  // namespace pwr

namespace aggr_telem {

// current - previous for a field `width` bits wide, one wrap of the field allowed.
uint64_t wrappedDelta(uint64_t current, uint64_t previous, uint64_t width);

// The ticks counted by bits msb:lsb between two readings, one wrap of the field allowed.
uint64_t counterDelta(uint64_t current, uint64_t previous, uint8_t msb, uint8_t lsb);

// 1, with a warning under `name`, for the first field whose bits do not lie in a 64-bit sample.
int refuseFieldsOutOfRange(const std::string& name, const std::vector<pwr::CounterField>& fields);
int refuseFieldsOutOfRange(const std::string& name, const pwr::CounterTable& counters);

// Whether a field of the table names an entity of its own.
bool declaresEntity(const pwr::CounterTable& counters);

// Parses every operation of a message into `counters`, its counter name appended to `names`
// (and its sub-entity fields recorded when `subEntityFields` is given); 1 with a warning on
// the first operation that cannot be parsed.
int parseCounterOperations(const std::string& name, const pwr::MsgMetadata& message, pwr::CounterTable& counters,
                           std::vector<std::string>& names, pwr::FieldTable* subEntityFields);

// Whether a payload of `count` words matches the declared counters and endpoints. A mismatch
// is logged under `name`.
bool payloadLinesUp(const std::string& name, size_t count, size_t counters, size_t endpoints);

// The endpoints reset at one TSC (the latest recorded).
class EndpointResets {
public:
    void record(uint32_t endpointId, uint64_t tsc);
    bool includes(uint64_t tsc, uint32_t endpointId) const;
    uint64_t tsc() const { return m_tsc; }
    void clear();

private:
    uint64_t m_tsc = 0;
    std::vector<uint32_t> m_endpoints;
};

// True, with the skip logged under `name`, when the endpoint was reset at `tsc`: its
// device slept too deeply for the sample to be read.
bool skipsSleepingEndpoint(const std::string& name, const EndpointResets& resets, uint64_t tsc, uint32_t endpointId);

// The device entities of compute-die and discrete-card endpoints, each made once below one
// unnamed root under the system: "<card>_<bus:dev.fn>" for a card, `diePrefix` and the
// die's number (dies numbered in the order they are first met) for a die.
class DeviceEntities {
public:
    explicit DeviceEntities(std::string diePrefix) : m_diePrefix(std::move(diePrefix)) {}

    pwr::EntityHandle* deviceEntity(bool die, uint32_t guid, uint16_t endpointId, uint16_t pciAddress);
    // Every collection, and every read of a result, has an entity tree of its own.
    void clear();

private:
    std::string m_diePrefix;
    pwr::EntityHandle* m_root = nullptr;
    std::unordered_map<std::string, pwr::EntityHandle*> m_devices;
    std::unordered_map<uint16_t, uint16_t> m_dieNumbers;
};

// Hands `element` to `metric` at `tsc` once its value was set (`valueSet`, setValue's
// result); 1, with the step that was refused logged under `name`, when either refuses.
int publishDelta(const std::string& name, pwr::Metric& metric, pwr::DataElement& element, int valueSet, uint64_t tsc,
                 uint64_t duration);

// A metric of the feature `name`; null, with the error logged, when it cannot be made.
std::unique_ptr<pwr::Metric> makeMetric(const std::string& name, const std::string& title,
                                        pwr::Metric::MetricType type, const std::string& containerTag,
                                        const std::string& switchTag, const pwr::SystemMetadata& system,
                                        const pwr::Quantity* quantity);

}  // namespace aggr_telem
