// The temperature metric of the core temperature feature and one measurement
// object per core. Outside the collectors' low-overhead mode the cores are read
// one after the other within a sampling cycle; the handler publishes every
// reading of a cycle at the cycle's first timestamp, so that a cycle shows as
// one row, and warns when a cycle ends before every core reported.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
class SystemMetadata;
}  // namespace pwr

class ThermalSampleHandler {
public:
    // Null (with an error) when the metric cannot be made.
    static std::unique_ptr<ThermalSampleHandler> create(const pwr::SystemMetadata& system, const std::string& name,
                                                        const std::string& containerTag, const std::string& featureTag);

    ThermalSampleHandler(const pwr::SystemMetadata& system, std::unique_ptr<pwr::Metric> metric,
                         const pwr::DataDescriptor* descriptor);
    ~ThermalSampleHandler();
    ThermalSampleHandler(const ThermalSampleHandler&) = delete;
    ThermalSampleHandler& operator=(const ThermalSampleHandler&) = delete;

    // Each returns 0 on success.
    int addEntities(const std::vector<const pwr::EntityHandle*>& entities);
    int setTemperature(const pwr::EntityHandle* entity, uint64_t tsc, uint16_t temperature, bool restart);
    // Every entity gets `temperature` as a zero-length sample at `tsc` (a new series).
    int resetTemperatures(const std::vector<const pwr::EntityHandle*>& entities, uint64_t tsc, uint16_t temperature);
    int finalize();

    const pwr::Metric& metric() const { return *m_metric; }

private:
    pwr::DataElement* elementOf_i(const pwr::EntityHandle* entity, const char* nullText);

    std::unique_ptr<pwr::Metric> m_metric;
    const pwr::DataDescriptor* m_descriptor;
    bool m_lowOverhead;
    uint64_t m_entityCount = 0;
    uint64_t m_samplesInCycle = 0;
    uint64_t m_cycleTsc = 0;
    std::vector<uint64_t> m_cycleEntityIds;
    std::map<uint64_t, std::unique_ptr<pwr::DataElement>> m_elements;
};
