// The platform controller die's Sxix substate residencies: a reduced PMC
// residency feature with no replayed resets, no inferred state and no
// "Unknown" time; each substate is a counter named by the feature's metadata.
#pragma once

#include "pmc_residency/pmc_residency.h"

extern const std::map<uint32_t, FeaturePMCResidencyInfo> c_sxixResFeatureInfo;
extern const char* const c_sxixResTag;

class SxixResidencyInstance : public PMCResidencyInstance {
public:
    SxixResidencyInstance(uint32_t pluginId, uint32_t metricId, const std::string& name, const std::string& title,
                          const std::string& metricKey, const std::string& note);

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
};

class SXIXResidency : public PMCResidencyFamily {
public:
    static constexpr const char* c_uuid = "94a66463-d3e8-40cd-a37c-81073a9453d7";

    SXIXResidency();

protected:
    std::unique_ptr<PMCResidencyInstance> makeInstance_i(uint32_t id, const FeaturePMCResidencyInfo& row) const override;
    bool forwardsResets_i() const override { return false; }
};
