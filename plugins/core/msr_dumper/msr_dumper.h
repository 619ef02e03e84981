// The "dump-msr" diagnostic feature: prints every value that the feature's
// configured messages read (model-specific registers and the like), one line
// per value named by the operation that read it, and the feature's metric
// metadata; it makes no metrics and no reports.
#pragma once

#include <string>
#include <vector>

#include "plugins/metric_plugin.h"

class MSRDumper : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "5700b950-4f0a-11e4-916c-0800200c9a66";

    MSRDumper();
    ~MSRDumper() override;

    void handleBroadcastOption(const std::string& option) override;
    void notifyCommandlineParamsSet_i() override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

private:
    // Name and operation type of each operation of the feature's message, in order.
    struct Operation {
        std::string name;
        std::string type;
    };

    int dumpKeyValues_i(const hx_driver_msg* msg, size_t offset);

    std::vector<Operation> m_operations;
};
