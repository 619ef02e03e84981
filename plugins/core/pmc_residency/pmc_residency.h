// The power-management controller's residency plug-ins: S0ix substates,
// SLP_S0 and IP active times from PMC counters. `PMCResidencyFamily` is the
// shape they share (a feature table, one worker per requested feature, the
// engine calls routed to the worker of the record's metric id); `PMCResidency`
// is the family's main plug-in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/metric_plugin.h"
#include "pmc_residency/pmc_residency_instance.h"

struct FeaturePMCResidencyInfo {
    std::string name;
    std::string description;
    std::string title;
    std::string metricKey;
    std::vector<std::string> groupNames;
    bool hidden = false;
    std::string note;
    std::string energyReportingKey;
    MeasurementType measurementType = MEASUREMENT_RESIDENCY;
    bool modPhy = false;
    // Whether the capability requires METRIC-ENABLED.
    bool metricEnabledRequirement = true;
};

extern const std::map<uint32_t, FeaturePMCResidencyInfo> c_pmcResidencyFeatureInfo;

class PMCResidencyFamily : public MetricPlugin {
public:
    ~PMCResidencyFamily() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;

    int addFeatureInstance(int id);
    PMCResidencyInstance* instance(uint32_t id) const;

protected:
    // `className` names the plug-in in its log lines.
    PMCResidencyFamily(const std::string& uuid, const std::map<uint32_t, FeaturePMCResidencyInfo>& features,
                       const char* tag, const char* className);
    virtual std::unique_ptr<PMCResidencyInstance> makeInstance_i(uint32_t id, const FeaturePMCResidencyInfo& row) const;
    // Whether replayed resets reach the workers.
    virtual bool forwardsResets_i() const { return true; }

private:
    const std::map<uint32_t, FeaturePMCResidencyInfo>& m_features;
    const char* m_tag;
    std::string m_className;
    std::map<uint32_t, std::unique_ptr<PMCResidencyInstance>> m_instances;
    std::map<std::string, uint32_t> m_featureIds;
};

class PMCResidency : public PMCResidencyFamily {
public:
    static constexpr const char* c_uuid = "5114938b-8294-49ca-bc10-42c1ca290be9";
    static constexpr const char* c_tag = "PMC Residency";

    PMCResidency();
};
