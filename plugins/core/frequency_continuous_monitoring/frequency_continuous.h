// Effective frequency of every logical processor for continuous collections:
// base frequency x delta APERF / delta MPERF between two samples of the
// processor's counters, streamed to the writers as soon as it is set. The
// counters come from the configuration files; their positions in a sample are
// learnt from the message's operation names.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/metric_plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
class MsgMetadata;
}  // namespace pwr

class FrequencyContinuous : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "568787b7-f80e-42bc-972b-32afe67f6cdb";

    FrequencyContinuous();
    ~FrequencyContinuous() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // Read access for tests.
    int aperfIndex() const { return m_aperfIndex; }
    int mperfIndex() const { return m_mperfIndex; }
    float baseFrequencyMHz() const { return m_baseFrequencyMHz; }
    const pwr::Metric* metric() const { return m_metric.get(); }

private:
    struct ThreadState {
        std::unique_ptr<pwr::DataElement> element;
        uint64_t previousAperf = 0;
        uint64_t previousMperf = 0;
        bool hasPrevious = false;
    };

    int processMsgMetadata_i(const pwr::MsgMetadata& msg);
    void createThreadStates_i(const pwr::SystemMetadata& system);
    void declareEntityDescriptorCombinations_i();

    std::unique_ptr<pwr::Metric> m_metric;
    const pwr::DataDescriptor* m_descriptor = nullptr;
    std::vector<ThreadState> m_threads;
    // Positions of the counters in a sample.
    int m_aperfIndex = 0;
    int m_mperfIndex = 1;
    float m_baseFrequencyMHz = 0.0f;
};
