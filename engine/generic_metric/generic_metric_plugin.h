// The metric plug-in built into the engine: the metric manager creates it,
// registers it first (plug-in id 1) and hands it every feature that the
// configuration files declare. Such a feature defines its metrics entirely in
// the key/value pairs of its INIT messages: elements (values computed by small
// expressions over the values its messages deliver) and groups (the tables
// that report them). No code is written per metric.
#pragma once

#include <memory>
#include <vector>

#include "plugins/metric_plugin.h"

class GenericMetricPlugin : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "c5988c50-993a-11e5-a837-0800200c9a66";

    GenericMetricPlugin();
    ~GenericMetricPlugin() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    class Impl;
    const Impl* getImpl() const { return m_impl.get(); }

private:
    std::unique_ptr<Impl> m_impl;
};
