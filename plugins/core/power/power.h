// Package and DRAM energy from the processor's 32-bit RAPL energy-status
// MSRs: one MSR read message per package (or die, for the package feature) at
// the start, every poll and the end of a collection; consecutive readings
// become energy deltas in millijoules per package, die or DRAM entity, and,
// when the configuration gives the package power-limit register, a small
// static table with the limits PL1 and PL2 in watts.
#pragma once

#include <memory>
#include <vector>

#include "plugins/metric_plugin.h"

class Power : public MetricPlugin {
public:
    Power();
    ~Power() override;

    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Another read of a result starts from its metadata alone: messages, units, limits and baselines anew.
    void beginResultRead() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int finalizeReports() override;
    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
