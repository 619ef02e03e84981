// Hardware-controlled performance (HWP) registers of every logical processor:
// the performance levels the hardware offers (one metric per configured field
// of the capabilities register) and the desired performance of the request
// register, or of the package request when the request defers to it. When the
// request at set-up asks for no desired level the processor chooses on its own
// (autonomous mode): then only the capabilities are reported. Register
// addresses, fields, mask and unit come from the configuration; the set-up
// values are stored with the results for post-processing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/metric_plugin.h"

namespace pwr {
class Metric;
}

class HWP : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "52477340-fa2f-11e6-9598-0800200c9a66";

    HWP();
    ~HWP() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& inputs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& pairs, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // For tests: the metrics in report order; whether the processor chooses its performance.
    std::vector<const pwr::Metric*> metrics() const;
    bool autonomous() const;

private:
    class Impl;
    Impl& impl_i();

    std::unique_ptr<Impl> m_impl;
};
