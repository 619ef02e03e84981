// Temperature of every CPU core: TjMax (from the configuration, a constant or a
// bit field of a register value) less the digital readout of each logical
// processor's thermal status register. Outside the collectors' low-overhead
// mode a core's temperature is published when the last of its logical
// processors has reported in the current cycle, with that processor's reading.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core_temperature/thermal_sample_handler.h"
#include "kit/pending_reset.h"
#include "plugins/metric_plugin.h"

class CoreTemperature : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "d760e958-d69f-49ae-9ddd-ce0024ad2d92";
    static constexpr uint8_t c_metricId = 13;

    CoreTemperature();
    ~CoreTemperature() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& inputs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& pairs, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // The entity of every core of the CPU topology, in the topology's order.
    static void getAllCoreEntityHandles(std::vector<const pwr::EntityHandle*>& out, const pwr::SystemMetadata& system);
    // TjMax less the readout (bits 22..16; 0 without the valid bit 31), at most TjMax.
    uint32_t GetTemperature(uint64_t status) const;

    uint32_t tjMax() const { return m_tjMax; }
    const ThermalSampleHandler* handler() const { return m_thermalHandler.get(); }

private:
    uint32_t m_tjMax = 0;
    std::unique_ptr<ThermalSampleHandler> m_thermalHandler;
    kit::PendingReset m_pendingReset;
    // Logical CPU to its core's unique id; per core: logical processors, and
    // samples seen in the current cycle. Rebuilt by every initReports.
    std::map<int, int> m_threadToCore;
    std::map<int, int> m_numThreadsPerCore;
    std::map<int, int> m_perCoreSamplesSeen;
};
