// The metric plug-in built into the engine: the metric manager creates it,
// registers it first (plug-in id 1) and hands it every capability that the
// configuration files declare; their messages are defined there entirely.
#pragma once

#include "plugins/metric_plugin.h"

class GenericMetricPlugin : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "c5988c50-993a-11e5-a837-0800200c9a66";

    GenericMetricPlugin();

    // Decoding of the configured features' records; the reports are not built yet.
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
};
