// The chipset IP-active metric plug-in: how long the chipset's IP blocks are
// active and how long the chipset spends in SLP_S0, for the platform chipset
// and the chipset-like dies of newer platforms. One plug-in serves ten
// features, rows of a table keyed by metric id (even ids IP-active, odd ids
// SLP-S0); each requested feature gets a PCHActiveInstance worker.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pch_active/pch_active_instance.h"
#include "plugins/metric_plugin.h"

struct FeaturePCHActiveInfo {
    std::string name;
    std::string description;
    std::string title;
    std::string metricKey;
    std::vector<std::string> groupNames;
    bool hidden = false;
    std::string device;
    std::string energyReportingDevice;
};

extern const std::map<uint32_t, FeaturePCHActiveInfo> c_featurePCHActiveInfo;

class PCHActive : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "4760ca47-ada0-41d6-bd14-a0740b5b413f";

    PCHActive();
    ~PCHActive() override;

    void handleBroadcastOption(const std::string& option) override;
    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    // A read makes its workers afresh from its own metadata, as a read in a process of its own does.
    void beginResultRead() override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // 0 when the worker of `id` exists afterwards; 1 when `id` is not a feature.
    int addFeatureInstance(uint32_t id);
    PCHActiveInstance* instance(uint32_t id) const;

private:
    void applyOptions_i(PCHActiveInstance& worker) const;

    std::set<std::string> m_options;
    std::map<uint32_t, std::unique_ptr<PCHActiveInstance>> m_instances;
    std::map<std::string, uint32_t> m_featureIds;
};
