// Decoding of the integrated GPU's frequency register (and, on some
// processors, its clock/power-gating status register) into MHz. No register
// layout is compiled in: masks, shifts, units and lookup maps come as
// key/value settings, and the processor's family and model choose one of four
// schemes at every call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pwr {
class SystemMetadata;
}

class GPUFrequencyCalculation {
public:
    using KeyValues = std::vector<std::pair<std::string, std::string>>;

    explicit GPUFrequencyCalculation(const pwr::SystemMetadata& system) : m_system(&system) {}

    // 0 when every value the processor's scheme needs is present, else 1 (with a warning).
    // Each call restarts the maps; scalar values it does not set keep their earlier values.
    int init(const KeyValues& values);
    bool areAllValuesInitialized() const;
    // MHz; 0 when the GPU is gated or nothing can be decoded.
    float getGPUFrequency(unsigned frequencyRegister, unsigned gatingRegister) const;
    // Clock-port scheme: decodes the stored clock-port value with the status register.
    unsigned getGPUFrequency_WQJ(unsigned, unsigned statusRegister) const;

    const std::vector<double>& gpuFrequencyMap() const { return m_gpuFreqMap; }
    const std::vector<uint32_t>& hpllMap() const { return m_hpllMap; }

private:
    float pllMapFrequency_i(unsigned frequencyRegister) const;

    std::vector<double> m_gpuFreqMap;
    std::vector<uint32_t> m_refDividerMap;
    uint8_t m_clockIdMask = 0;
    uint8_t m_clockIdShift = 0;
    uint8_t m_statusIdMask = 0;
    uint8_t m_statusIdShift = 0;
    uint8_t m_renderGatedMask = 0;
    uint8_t m_mediaGatedMask = 0;
    uint8_t m_gatedShift = 0;
    uint8_t m_gatedMask = 0;
    uint32_t m_pllVc0 = 0;
    uint32_t m_freqUnit = 0;
    uint32_t m_freqMask = 0;
    uint32_t m_freqStartBit = 8;
    const pwr::SystemMetadata* m_system;
    uint8_t m_gpllEnableMask = 0;
    uint8_t m_gpllEnableShift = 0;
    std::vector<uint32_t> m_hpllMap;
    uint32_t m_clockPort = 0;
};
