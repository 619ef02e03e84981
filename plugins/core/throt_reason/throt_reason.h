// Why the processor limited performance, per throttling domain (the CPU cores,
// the integrated GPU, the ring): each domain's status register has one bit per
// reason, named by the configuration's REASON-MAP keys. Every sample gives each
// named reason "Reason" (bit set) or "Not Reason" in the domain's reason metric,
// and the active reasons alone in its filtered metric.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/metric_plugin.h"

namespace pwr {
class Metric;
}

class ThrotReason : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "1edf3880-f8ea-11e6-9598-0800200c9a66";
    static constexpr int c_domains = 3;

    ThrotReason();
    ~ThrotReason() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // The reasons are named again by the metadata of the result read next.
    void beginResultRead() override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& inputs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& pairs, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // The reason and filtered metrics of a domain; null before its reports exist (for tests).
    const pwr::Metric* reasonMetric(int domain) const;
    const pwr::Metric* filteredMetric(int domain) const;

private:
    class Impl;
    Impl& impl_i();
    // False, with the invalid-instance warning naming `signature`, while no implementation exists.

    std::unique_ptr<Impl> m_impl;
};
