// The engine's own metric plug-ins: SystemMetric turns the machine-wide
// records of plug-in id 0 into the environment's system-reset map, and
// VOIDMetric accepts and drops the records of plug-ins not loaded now.
#pragma once

#include "plugins/metric_plugin.h"

class VOIDMetric : public MetricPlugin {
public:
    VOIDMetric();
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
};

class SystemMetric : public MetricPlugin {
public:
    // System events in the low 16 bits of the first payload word.
    static constexpr uint16_t c_eventEnter4 = 1;
    static constexpr uint16_t c_eventLeave2 = 2;
    static constexpr uint16_t c_eventEnter5 = 3;
    static constexpr uint16_t c_eventLeave4 = 4;

    SystemMetric();
    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    // Records the reset kind of one system record; always 0.
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
};
