/*
 * Turns key/value settings into masks, shifts and lookup maps, then applies them to raw register
 * words to obtain a frequency. The settings pass through init, which ends by asking
 * areAllValuesInitialized whether the current processor's scheme has what it needs. The decoding
 * methods are const and work on what init stored; getGPUFrequency picks the scheme and hands the
 * two map-based ones to pllMapFrequency_i and getGPUFrequency_WQJ. Decoding does not look at the
 * outcome of init, so a scalar that was not supplied takes part with its default.
 */
#include "graphics_states/gpu_frequency_calculation.h"

#include <cstdlib>

#include "base/log.h"
#include "data/conversions.h"
#include "graphics_states/graphics_log.h"
#include "kit/text.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

// The value truncated toward zero and then to its low 32 bits; 0 for a value that is
// not a number or lies outside the 64-bit range.
uint32_t low32(double value) {
    // Written as a negated comparison so that NaN, which compares false with everything, leaves
    // here together with the negatives. The upper bound is 2^64, the first double that uint64_t
    // cannot hold; converting it would be undefined behaviour.
    if (!(value >= 0.0) || value >= 18446744073709551616.0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(value));
}

// Entries are placed in order of arrival, whatever number or suffix the key carries. The map is
// resized to end at the entry just written, and the 8-bit position returns to 0 after 256 entries.
template <typename T>
void setEntry(std::vector<T>& map, uint8_t& position, T value) {
    map.resize(static_cast<size_t>(position) + 1);
    map[position] = value;
    ++position;
}

}  // namespace

// Keys are matched by substring and the first matching branch wins, so the order of the tests
// matters: a key containing both BIT-MASK and GFXSSPM1-MASK ends in the BIT-MASK branch. Keys that
// match nothing are skipped without a message, and a repeated scalar key keeps its last value.
int GPUFrequencyCalculation::init(const KeyValues& values) {
    uint8_t gpuFreqAt = 0;
    uint8_t hpllAt = 0;
    uint8_t dividerAt = 0;
    m_gpuFreqMap.clear();
    m_hpllMap.clear();
    m_refDividerMap.clear();
    for (const auto& entry : values) {
        // Named references, not a structured binding: the lambdas below capture the value.
        const std::string& key = entry.first;
        const std::string& value = entry.second;
        const auto a = [&value] { return pwr::extract_number_i(value); };
        const auto b = [&value] { return pwr::extractNumber<unsigned int>(value, false); };
        if (kit::contains(key, "CCK-CLK-PORT")) {
            m_clockPort = static_cast<uint32_t>(a());
        } else if (kit::contains(key, "GPUFREQ-MAP-ENTRY")) {
            // Text without a leading number gives 0 here, and the entry still takes up its place
            // in the map.
            setEntry(m_gpuFreqMap, gpuFreqAt, std::strtod(value.c_str(), nullptr));
        } else if (kit::contains(key, "HPLL-MAP-ENTRY")) {
            setEntry(m_hpllMap, hpllAt, static_cast<uint32_t>(a()));
        } else if (kit::contains(key, "REF-DIVIDER-MAP-ENTRY")) {
            setEntry(m_refDividerMap, dividerAt, static_cast<uint32_t>(a()));
        } else if (kit::contains(key, "BIT-MASK")) {
            if (kit::contains(key, "CLOCK-FREQ-ID")) {
                // The masks narrowed here keep their low 8 bits. This one is applied after the
                // shift, so it describes the field once moved down to bit 0: 0x3 with a shift of
                // 24 selects bits 25:24.
                m_clockIdMask = static_cast<uint8_t>(a());
            } else if (kit::contains(key, "GPLL-ENABLE")) {
                m_gpllEnableMask = static_cast<uint8_t>(a());
            } else if (kit::contains(key, "STATUS-FREQ-ID")) {
                m_statusIdMask = static_cast<uint8_t>(a());
            } else if (kit::contains(key, "MEDIA-POWER-GATED")) {
                // The two power-gating masks have no shift to go with them; they are tested in
                // place and so can reach bits 0 to 7 of the gating register.
                m_mediaGatedMask = static_cast<uint8_t>(a());
            } else if (kit::contains(key, "RENDER-POWER-GATED")) {
                m_renderGatedMask = static_cast<uint8_t>(a());
            }
        } else if (kit::contains(key, "BIT-SHIFT")) {
            if (kit::contains(key, "CLOCK-FREQ-ID")) {
                m_clockIdShift = static_cast<uint8_t>(a());
            } else if (kit::contains(key, "GPLL-ENABLE")) {
                m_gpllEnableShift = static_cast<uint8_t>(a());
            } else if (kit::contains(key, "STATUS-FREQ-ID")) {
                m_statusIdShift = static_cast<uint8_t>(a());
            }
        } else if (kit::contains(key, "CLOCK-OR-POWER-GATED-SHIFT")) {
            m_gatedShift = static_cast<uint8_t>(b());
        } else if (kit::contains(key, "CLOCK-OR-POWER-GATED-MASK")) {
            m_gatedMask = static_cast<uint8_t>(b());
        } else if (kit::contains(key, "GFXSSPM1-SHIFT")) {
            // Stored in the same members as the CLOCK-FREQ-ID settings, so if both kinds are given
            // the later one wins.
            m_clockIdShift = static_cast<uint8_t>(b());
        } else if (kit::contains(key, "GFXSSPM1-MASK")) {
            m_clockIdMask = static_cast<uint8_t>(b());
        } else if (kit::contains(key, "GFXSSPM1-PLL-VC0")) {
            m_pllVc0 = b();
        } else if (kit::contains(key, "GFX-PSTATE_FREQ-UNIT")) {
            m_freqUnit = static_cast<uint32_t>(a());
        } else if (kit::contains(key, "GFX-PSTATE_FREQ-MASK")) {
            m_freqMask = static_cast<uint32_t>(a());
        } else if (kit::contains(key, "GFX-PSTATE_FREQ-START-BIT")) {
            m_freqStartBit = static_cast<uint32_t>(a());
        }
    }
    if (areAllValuesInitialized()) return 0;
    PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
               "WARNING: Required init values were not received for GPU frequency calculation\n");
    return 1;
}

// Zero stands for "not received", so a required shift or mask of 0 fails the check just like an
// absent key.
bool GPUFrequencyCalculation::areAllValuesInitialized() const {
    const pwr::CPUMetadata* cpu = m_system->getCPUMetadata();
    if (cpu == nullptr) return false;
    // Without an integrated GPU there is nothing to decode, so missing settings are logged but not
    // treated as a failure.
    if (m_system->igfxCapable == 0) {
        pwr::logText(pwr::logTarget(pwr::PW_LOG_ERROR), PW_LOG_FATAL,
                     "FATAL: Parameters required for integrated GPU frequency calculation on this platform may not be "
                     "initialized properly.\n");
        return true;
    }
    if (cpu->family == 6 && (cpu->model == igfx::c_modelPllMap || cpu->model == igfx::c_modelClockPort)) {
        const bool common = m_clockIdMask != 0 && m_statusIdMask != 0 && m_renderGatedMask != 0 &&
                            m_mediaGatedMask != 0 && m_clockIdShift != 0 && m_statusIdShift != 0 &&
                            !m_gpuFreqMap.empty() && !m_refDividerMap.empty();
        if (cpu->model == igfx::c_modelPllMap) {
            return common && m_gpllEnableMask != 0 && m_gpllEnableShift != 0 && !m_hpllMap.empty();
        }
        return common && m_clockPort != 0;
    }
    if (cpu->family == 6 && (cpu->model == igfx::c_modelDividerA || cpu->model == igfx::c_modelDividerB)) {
        return m_clockIdMask != 0 && m_clockIdShift != 0 && m_gatedShift != 0 && m_gatedMask != 0 && m_pllVc0 != 0;
    }
    // The start bit is not tested because it has a usable default of 8.
    return m_freqUnit != 0 && m_freqMask != 0;
}

float GPUFrequencyCalculation::pllMapFrequency_i(unsigned f) const {
    // Shifting a 32-bit value by 32 or more is undefined, hence the remainder. An index past the
    // end of a map falls back to 0 for the frequencies and 1 for the divider, which makes the
    // result 0 instead of reading outside the vector.
    const unsigned index = (f >> (m_clockIdShift % 32)) & m_clockIdMask;
    const float mapValue = index < m_gpuFreqMap.size() ? static_cast<float>(m_gpuFreqMap[index]) : 0.0f;
    const float divider = index < m_refDividerMap.size() ? static_cast<float>(m_refDividerMap[index]) : 1.0f;
    const float hpll = index < m_hpllMap.size() ? static_cast<float>(m_hpllMap[index]) : 0.0f;
    const unsigned status = (f >> (m_statusIdShift % 32)) & m_statusIdMask;
    const bool gpllEnabled = ((f >> (m_gpllEnableShift % 32)) & m_gpllEnableMask) != 0;
    if (gpllEnabled) {
        // Status values below 183 (and a zero divider) describe no frequency.
        if (status < 183 || divider == 0.0f) return 0.0f;
        // The subtraction is unsigned and relies on the test above to keep it from wrapping.
        // Adding 0.5 before the truncation rounds to the nearest whole MHz.
        const float product = static_cast<float>(status - 183) * (mapValue / divider);
        return static_cast<float>(low32(static_cast<double>(product) + 0.5));
    }
    // For a status of 0xFF the XOR gives 0 and the denominator is 1.5, so an entry of 1500 yields
    // 1000 MHz. For 0xFD it gives 2, the denominator is 2.5 and the result 600.
    const auto denominator = static_cast<float>((status ^ 0xFFu) * 0.5 + 1.5);
    return static_cast<float>(low32(hpll / denominator));
}

float GPUFrequencyCalculation::getGPUFrequency(unsigned f, unsigned g) const {
    const pwr::CPUMetadata* cpu = m_system->getCPUMetadata();
    if (cpu == nullptr) return 0.0f;
    if (cpu->family == 6 && (cpu->model == igfx::c_modelDividerA || cpu->model == igfx::c_modelDividerB)) {
        if (((g >> (m_gatedShift % 32)) & m_gatedMask) != 0) return 0.0f;
        // Adding one keeps the divisor above zero. With m_pllVc0 at 1600 a field of 3 gives 3200 /
        // 4 = 800; the integer division drops any fraction.
        const uint32_t divisor = ((f >> (m_clockIdShift % 32)) & m_clockIdMask) + 1u;
        return static_cast<float>(static_cast<uint32_t>(2u * m_pllVc0) / divisor);
    }
    if (cpu->family == 6 && (cpu->model == igfx::c_modelPllMap || cpu->model == igfx::c_modelClockPort)) {
        // Both blocks must be gated for the frequency to be 0; one gated block alone still leaves
        // a clock to report.
        if ((g & m_mediaGatedMask) != 0 && (g & m_renderGatedMask) != 0) return 0.0f;
        if (cpu->model == igfx::c_modelPllMap) return pllMapFrequency_i(f);
        return static_cast<float>(getGPUFrequency_WQJ(g, f));
    }
    // Here the mask is applied before the shift, so it is given in register position, unlike the
    // masks of the other schemes. For 0x1200 with mask 0xFF00 and start bit 8 this is 18 steps; a
    // unit of 50000 makes each step 50 MHz, 900 in total.
    const auto steps = static_cast<float>((f & m_freqMask) >> (m_freqStartBit % 32));
    return steps * (static_cast<float>(m_freqUnit) / 1000.0f);
}

// The map index comes from the stored clock-port value and the status from the register, whose
// lowest status bit is dropped. With port 0x1000000, shift 24 and mask 3 the index is 1; an entry
// of 400 with divider 1 and a status of 0x64 gives 50 x 400 x 0.5 = 10000, and so does 0x65.
unsigned GPUFrequencyCalculation::getGPUFrequency_WQJ(unsigned, unsigned s) const {
    const unsigned index = (m_clockPort >> (m_clockIdShift % 32)) & m_clockIdMask;
    const float mapValue = index < m_gpuFreqMap.size() ? static_cast<float>(m_gpuFreqMap[index]) : 0.0f;
    const float divider = index < m_refDividerMap.size() ? static_cast<float>(m_refDividerMap[index]) : 1.0f;
    if (divider == 0.0f) return 0;
    const unsigned status = ((s >> (m_statusIdShift % 32)) & m_statusIdMask) >> 1;
    return low32(static_cast<float>(status) * (mapValue / divider) * 0.5f);
}
