// The constant feature tables of the telemetry residency, cumulative-residency
// and P-state plug-ins: per metric id the feature's texts, configuration key,
// groups, requirements and device. Built when the library loads, read-only after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pwr {
class PluginRequirement;
}

struct FeatureResInfo {
    enum InstanceKind : uint8_t { RES_INSTANCE = 0, RES_INSTANCE_CUSTOM_SAMPLE = 1 };

    std::string name;
    std::string description;
    std::string title;
    std::string metricKey;
    std::vector<std::string> groups;
    uint8_t instanceKind = RES_INSTANCE;
    bool hidden = false;
    std::string note;
    std::vector<std::shared_ptr<pwr::PluginRequirement>> requirements;
    std::string device;
};

struct FeatureResCumulativeInfo {
    std::string name;
    std::string description;
    std::string title;
    std::string metricKey;
    std::vector<std::string> groups;
    bool hidden = false;
    std::string note;
    std::string device;
};

struct FeaturePStateInfo {
    std::string name;
    std::string description;
    std::string title;
    std::string metricKey;
    std::vector<std::string> groups;
    bool hidden = false;
    std::string note;
    std::vector<std::shared_ptr<pwr::PluginRequirement>> requirements;
    std::string device;
};

extern const char* const c_aggrTelemResTag;
extern const char* const c_aggrTelemResCumulativeTag;
extern const char* const c_aggrTelemPStateTag;

const std::map<uint32_t, FeatureResInfo>& residencyFeatureTable();
const std::map<uint32_t, FeatureResCumulativeInfo>& cumulativeResidencyFeatureTable();
const std::map<uint32_t, FeaturePStateInfo>& pStateFeatureTable();
