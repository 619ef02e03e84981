// IP active times of the platform controller die (PCD) or chipset (PCH) from
// PMC counters read by the messages the configuration declares for the
// feature. Besides each IP's share of the elapsed time, each IP's active time
// is reported as a share of the PMC-active plus SLP_S0 time of the same sample
// (counter 1 and the denominator counter 0).
#pragma once

#include "pmc_residency/pmc_residency.h"

extern const std::map<uint32_t, FeaturePMCResidencyInfo> c_pcdIPActiveFeatureInfo;
extern const char* const c_pcdIPActiveTag;

class PCDIPActiveInstance : public PMCResidencyInstance {
public:
    PCDIPActiveInstance(uint32_t pluginId, uint32_t metricId, const std::string& name, const std::string& title,
                        const std::string& metricKey, const std::string& note);
    ~PCDIPActiveInstance() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& inputMsgs, std::vector<pwr::Metadata*>& metadataOut,
                             const MetricPlugin::KeyValues& keyValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    uint8_t reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;

    const std::string& denominatorName() const { return m_denominatorName; }
    double denominatorScale() const { return m_denominatorScale; }

protected:
    void clearConfiguration_i() override;

private:
    int initRelativeDenominatroReport_i(const pwr::SystemMetadata& system);
    int processRelativeDenominatorSample_i(uint64_t tsc, uint64_t duration, uint64_t value, size_t index,
                                           bool unknown);
    // Entities of the reported counters, by counter index (null for the denominator counter).
    std::vector<const pwr::EntityHandle*> reportedEntities_i(std::vector<pwr::Metric::EntityDescCombo>& combinations,
                                                             const pwr::DataDescriptor* descriptor,
                                                             const pwr::DataDescriptor* unknown);

    std::string m_denominatorName;
    double m_denominatorScale = 1.0;
    std::unique_ptr<pwr::Metric> m_relativeMetric;
    const pwr::DataDescriptor* m_relativeDescriptor = nullptr;
    std::vector<const pwr::EntityHandle*> m_relativeEntityHandles;
    std::unique_ptr<pwr::DataElement> m_relativeElement;
    const pwr::DataDescriptor* m_relativeUnknownDescriptor = nullptr;
    std::unique_ptr<pwr::DataElement> m_relativeUnknownElement;
};

class PCDIPActive : public PMCResidencyFamily {
public:
    static constexpr const char* c_uuid = "4114938b-8294-49ca-bc10-42c1ca290be9";

    PCDIPActive();

protected:
    std::unique_ptr<PMCResidencyInstance> makeInstance_i(uint32_t id, const FeaturePMCResidencyInfo& row) const override;
};
