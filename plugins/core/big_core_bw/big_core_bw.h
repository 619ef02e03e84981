// DDR memory bandwidth from free-running 32-bit memory-controller counters
// read over MMIO: request counters (requests of a component) and actual
// counters (transfers of an access type), each turned into the bytes moved
// between two samples. Feature "ddr-bw"; everything post-processing needs
// travels in the feature's metric metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/pending_reset.h"
#include "plugins/metric_plugin.h"

namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class BigCoreBW : public MetricPlugin {
public:
    class Impl;

    BigCoreBW();
    ~BigCoreBW() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Another read of a result takes its counters from that result's metadata and reports anew.
    void beginResultRead() override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // The metric of request counters and the one of actual counters; null before initReports.
    const pwr::Metric* requestsMetric() const;
    const pwr::Metric* accessTypeMetric() const;

private:
    Impl& impl_i();

    std::unique_ptr<Impl> m_impl;
};

class BigCoreBW::Impl {
public:
    struct MemBwElemType {
        std::string name;
        uint32_t offset;
    };

    explicit Impl(uint32_t pluginId);
    ~Impl();

    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues);
    int processMetricMetadata(const KeyValues& values);
    int initReports(const pwr::SystemMetadata& system);
    int process(const hx_driver_msg* msg);
    int finalizeReports();
    void setPendingReset(ResetReason reason, uint64_t tsc) { m_pendingReset.record(reason, tsc); }

    // The counter name of a configuration key: the text after the first of the
    // prefixes "MMIO-REQUEST-", "MMIO-ACTUAL-", "SCALE-FACTOR-" found in it, up
    // to a following "_VALUE".
    static std::string extractCounterName_i(const std::string& key);

    pwr::Metric* requestsMetric() const { return m_requestsMetric.get(); }
    pwr::Metric* accessTypeMetric() const { return m_accessTypeMetric.get(); }
    uint32_t backwardCount() const { return m_backwardCount; }
    // Re-arms the once-per-process notice of counters that counted backwards, so that a test can see it again.
    static void rearmBackwardNotice();

private:
    void warnBackwards_i();

    const pwr::EntityHandle* m_ddrEntity = nullptr;
    std::vector<MemBwElemType> m_counters;
    std::vector<uint32_t> m_previous;
    std::unique_ptr<pwr::Metric> m_requestsMetric;
    std::unique_ptr<pwr::Metric> m_accessTypeMetric;
    std::vector<std::unique_ptr<pwr::DataElement>> m_elements;
    uint32_t m_pluginId;
    uint64_t m_baselineTsc = 0;
    uint32_t m_backwardCount = 0;
    kit::PendingReset m_pendingReset;
    uint64_t m_requestCount = 0;
    uint64_t m_counterCount = 0;
    std::unordered_map<std::string, uint64_t> m_scaleFactors;
    bool m_dumpSamples = false;
};
