// Base of the processor discovery plug-in: family, model and stepping from CPUID
// leaf 1 (or an emulated value) become the system metadata's CPU entry; the
// configuration's INIT readings then give its frequencies and cores per module.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/platform_discovery_plugin.h"

namespace pwr {
class CPUMetadata;
}

class CPUDiscoveryPlugin : public PlatformDiscoveryPlugin {
public:
    using Values = std::vector<std::pair<std::string, std::string>>;

    explicit CPUDiscoveryPlugin(const std::string& uuid);
    ~CPUDiscoveryPlugin() override;

    // 0, or -1 (with a FATAL line) for an invalid emulated FMS or a family of 0.
    int discoverPlatformDetails(pwr::SystemMetadata& system, const pwr::EmulationSpecifiers& emulation) override;
    // 0, or -2 (with a warning, nothing stored) when a required value is missing.
    int discoverAdvancedPlatformDetails(pwr::SystemMetadata& system, const Values& initValues) override;

    static void getFMS_i(uint8_t& family, uint8_t& model, uint8_t& stepping);
    // "0x<family>.0x<model>.0x<stepping>" in lower-case hexadecimal.
    static std::string formatFMS_i(uint8_t family, uint8_t model, uint8_t stepping);
    // The value of the first key holding name + "_" and the bounds of its bit field
    // (name + "-BITMASK-LOW"/"-HIGH"): 0 no value, 1 no bound, 2 one bound, 3 both.
    static int getMSRBitMapVals_i(const Values& values, const std::string& name, uint16_t& low, uint16_t& high,
                                  uint64_t& value);
    // Encoding -> frequency of every key holding name + "-MAPPING"; always 0.
    static int getFSBMappings_i(const Values& values, const std::string& name, std::map<uint64_t, float>& mappings);

    // The CPU entry this plug-in fills: handed to the system metadata by a
    // successful identification, which owns it from then on.
    pwr::CPUMetadata& cpuMetadata() { return *m_cpu; }

protected:
    // The system's CPU entry when it has one (it becomes the entry this plug-in fills).
    pwr::CPUMetadata& cpuMetadataOf_i(pwr::SystemMetadata& system);

private:
    std::unique_ptr<pwr::CPUMetadata> m_ownCpu;  // until handed over
    pwr::CPUMetadata* m_cpu;
};
