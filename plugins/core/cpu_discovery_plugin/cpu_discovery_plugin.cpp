/*
 * Turns a CPUID signature, or an emulated family.model.stepping text, into a CPU metadata entry
 * and later fills in its frequencies from configuration readings. Identification comes first:
 * discoverPlatformDetails() creates the entry and hands its ownership to the system metadata,
 * keeping a plain pointer in m_cpu. discoverAdvancedPlatformDetails() then finds the entry through
 * the system and picks its readings from name/value pairs by substring match. The bus frequency is
 * worked out before the others because a reading given as a bit field is a multiple of it.
 */
#include "cpu_discovery_plugin/cpu_discovery_plugin.h"

#include "base/log.h"
#include "data/conversions.h"
#include "kit/text.h"
#include "plugins/emulation_specifiers.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/processor.h"
#include "utils/text_utils.h"

namespace {

const char* const c_logTag = "CPU Discovery Plugin";
// All ones marks a missing value, so a configured reading of 0xffffffffffffffff also counts as
// absent.
constexpr uint64_t c_notFound = ~uint64_t{0};

// The bits low..high of a value; a field of 64 bits or more is the whole value.
uint64_t bitField(uint64_t value, uint16_t low, uint16_t high) {
    // Both bounds are inclusive: bits 8..15 give width 8, and 0xce00 yields 0xce. The shift is
    // reduced modulo 64 and widths of 64 or more skip the mask, because shifting a 64-bit value by
    // 64 or more is undefined.
    const int width = int{high} - int{low} + 1;
    const uint64_t shifted = value >> (low % 64);
    if (width <= 0) {
        return 0;
    }
    return width >= 64 ? shifted : shifted & ((uint64_t{1} << width) - 1);
}

// A frequency given plainly (1 or 2) or as a bit field times the bus frequency (3).
bool frequencyOf(const CPUDiscoveryPlugin::Values& values, const std::string& name, float bus, float& out) {
    uint16_t low = 0;
    uint16_t high = 0;
    uint64_t value = 0;
    const int found = CPUDiscoveryPlugin::getMSRBitMapVals_i(values, name, low, high, value);
    if (found == 0) {
        return false;
    }
    // With both bounds known the field is a ratio: bits 8..15 of 0x1800 are 24, and 24 * 133 MHz
    // gives 3192. With one bound or none the value is the frequency itself and bus is not used.
    out = found == 3 ? static_cast<float>(static_cast<uint32_t>(bitField(value, low, high))) * bus
                     : static_cast<float>(value);
    return true;
}

// Returns a pointer into the list, so it must not outlive it; null when no key contains part.
const std::string* firstValueOf(const CPUDiscoveryPlugin::Values& values, const std::string& part) {
    for (const auto& pair : values) {
        if (kit::contains(pair.first, part)) {
            return &pair.second;
        }
    }
    return nullptr;
}

}  // namespace

namespace pwr {

bool CPUMetadata::setSpoofedFMS(const std::string& text) {
    const std::vector<std::string> tokens = kit::split(text, ".");
    if (tokens.size() != 2 && tokens.size() != 3) {
        PW_LOG(PW_LOG_WARNING,
               "WARNING: invalid FMS value %s received: MUST be in format <family>.<model>[.<stepping>]\n",
               text.c_str());
        PW_LOG(PW_LOG_WARNING, "WARNING: where [.<stepping>] is optional and defaults to 0\n");
        return false;
    }
    unsigned int numbers[3] = {0, 0, 0};
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (!isNumber(tokens[i])) {
            PW_LOG(PW_LOG_WARNING, "WARNING: invalid FMS token %s -- MUST be a number!\n", tokens[i].c_str());
            return false;
        }
        numbers[i] = kit::number<unsigned int>(tokens[i]);
    }
    // Written after every token has passed the check, so a rejected text leaves the earlier values
    // in place. "6.140" gives family 6, model 0x8c and, from the preset 0, stepping 0.
    family = static_cast<uint8_t>(numbers[0]);
    model = static_cast<uint8_t>(numbers[1]);
    stepping = static_cast<uint8_t>(numbers[2]);
    return true;
}

}  // namespace pwr

// An entry exists from construction on, so cpuMetadata() can be called before any identification.
// m_cpu reads m_ownCpu here and relies on being declared after it.
CPUDiscoveryPlugin::CPUDiscoveryPlugin(const std::string& uuid)
    : PlatformDiscoveryPlugin(uuid), m_ownCpu(std::make_unique<pwr::CPUMetadata>(0, 0, 0)), m_cpu(m_ownCpu.get()) {}

// Defined here because the header merely forward-declares CPUMetadata, and unique_ptr needs the
// complete type to delete it.
CPUDiscoveryPlugin::~CPUDiscoveryPlugin() = default;

// 0x000806C1 decodes to family 6, model 0x8c (0xC from bits 4..7, 8 from bits 16..19) and stepping
// 1.
void CPUDiscoveryPlugin::getFMS_i(uint8_t& family, uint8_t& model, uint8_t& stepping) {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    pwr::getCpuid(1, &eax, &ebx, &ecx, &edx);
    family = static_cast<uint8_t>((eax >> 8) & 0xF);
    if (family == 0xF) {
        family = static_cast<uint8_t>(((eax >> 20) & 0xFF) + 15);
    }
    model = static_cast<uint8_t>((eax >> 4) & 0xF);
    if (family == 6 || family == 15) {
        model = static_cast<uint8_t>(model | (((eax >> 16) & 0xF) << 4));
    }
    stepping = static_cast<uint8_t>(eax & 0xF);
}

std::string CPUDiscoveryPlugin::formatFMS_i(uint8_t family, uint8_t model, uint8_t stepping) {
    return pwr::getHexValString(family) + "." + pwr::getHexValString(model) + "." + pwr::getHexValString(stepping);
}

// Every identification fills a new entry, so an entry handed to one system
// metadata is never handed to another.
int CPUDiscoveryPlugin::discoverPlatformDetails(pwr::SystemMetadata& system,
                                                const pwr::EmulationSpecifiers& emulation) {
    m_ownCpu = std::make_unique<pwr::CPUMetadata>(0, 0, 0);
    m_cpu = m_ownCpu.get();
    getFMS_i(m_cpu->family, m_cpu->model, m_cpu->stepping);
    // A valid emulated text overwrites all three CPUID values. On either failure below the entry
    // stays in m_ownCpu and the system receives nothing.
    if (!emulation.fms.empty() && !m_cpu->setSpoofedFMS(emulation.fms)) {
        PW_LOG(pwr::PW_LOG_FATAL, "FATAL: told to emulate invalid FMS %s\n", emulation.fms.c_str());
        return -1;
    }
    if (m_cpu->family == 0) {
        PW_LOG(pwr::PW_LOG_FATAL, "FATAL: no \"FMS\" specifier found -- cannot proceed!\n");
        return -1;
    }
    m_cpu->values().push_back(formatFMS_i(m_cpu->family, m_cpu->model, m_cpu->stepping));
    m_cpu->flag1 = 1;  // required: a platform name must match the processor
    // Moving the unique_ptr does not move the object, so m_cpu still points to the entry, whose
    // lifetime now belongs to the system metadata.
    system.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(m_ownCpu));
    return 0;
}

pwr::CPUMetadata& CPUDiscoveryPlugin::cpuMetadataOf_i(pwr::SystemMetadata& system) {
    if (pwr::CPUMetadata* cpu = system.getCPUMetadata()) {
        m_cpu = cpu;
    }
    return *m_cpu;
}

int CPUDiscoveryPlugin::getMSRBitMapVals_i(const Values& values, const std::string& name, uint16_t& low,
                                           uint16_t& high, uint64_t& value) {
    low = high = 0xFFFF;
    value = c_notFound;
    bool lowFound = false;
    bool highFound = false;
    int matches = 0;
    // The scan stops after three matching keys of whatever kind, so a second value key takes the
    // place of a bound, and the later value replaces the earlier one.
    for (auto it = values.begin(); it != values.end() && matches < 3; ++it) {
        if (kit::contains(it->first, name + "_")) {
            value = kit::number<unsigned long>(it->second);
        } else if (kit::contains(it->first, name + "-BITMASK-LOW")) {
            low = kit::number<unsigned short>(it->second);
            lowFound = true;
        } else if (kit::contains(it->first, name + "-BITMASK-HIGH")) {
            high = kit::number<unsigned short>(it->second);
            highFound = true;
        } else {
            continue;
        }
        ++matches;
    }
    if (value == c_notFound) {
        return 0;
    }
    return 1 + (lowFound ? 1 : 0) + (highFound ? 1 : 0);
}

int CPUDiscoveryPlugin::getFSBMappings_i(const Values& values, const std::string& name,
                                         std::map<uint64_t, float>& mappings) {
    for (const auto& pair : values) {
        if (!kit::contains(pair.first, name + "-MAPPING")) {
            continue;
        }
        // The encoding is the text after the last underscore: "FSB-FREQ-MAPPING_0x3" maps 3. A
        // repeated encoding keeps the later frequency.
        const size_t separator = pair.first.rfind('_');
        const std::string encoding = separator == std::string::npos ? pair.first : pair.first.substr(separator + 1);
        mappings[kit::number<unsigned long>(encoding)] = kit::number<float>(pair.second);
    }
    if (mappings.empty()) {
        PW_LOG_TAG(c_logTag, pwr::PW_LOG_WARNING, "WARNING: No FSB frequency encodings found?!\n");
    }
    return 0;
}

// Results are collected in locals and stored at the end, so a return of -2 leaves the entry as it
// was.
int CPUDiscoveryPlugin::discoverAdvancedPlatformDetails(pwr::SystemMetadata& system, const Values& values) {
    pwr::CPUMetadata& cpu = cpuMetadataOf_i(system);
    uint16_t low = 0;
    uint16_t high = 0;
    uint64_t value = 0;
    float bus = 0.0f;
    switch (getMSRBitMapVals_i(values, "FSB-FREQ", low, high, value)) {
        case 0:
            PW_LOG_TAG(c_logTag, pwr::PW_LOG_WARNING, "WARNING: ERROR retrieving FSB-FREQ non-encoding parameters!\n");
            return -2;
        // Bits 1..2 of 0x6 are encoding 3, which is looked up in the mappings. An encoding without
        // a mapping gives a bus frequency of 0, and so 0 for the frequencies that are multiples of
        // it.
        case 3: {
            std::map<uint64_t, float> mappings;
            getFSBMappings_i(values, "FSB-FREQ", mappings);
            const auto it = mappings.find(bitField(value, low, high));
            bus = it == mappings.end() ? 0.0f : it->second;
            break;
        }
        default:
            bus = static_cast<float>(value);
    }
    float lfm = 0.0f;
    if (!frequencyOf(values, "LFM", bus, lfm)) {
        PW_LOG_TAG(c_logTag, pwr::PW_LOG_WARNING, "WARNING: ERROR retrieving LFM paramaters!\n");
        return -2;
    }
    float hfm = 0.0f;
    if (!frequencyOf(values, "HFM", bus, hfm)) {
        PW_LOG_TAG(c_logTag, pwr::PW_LOG_WARNING, "WARNING: ERROR retrieving hfm paramaters!\n");
        return -2;
    }
    float base = 0.0f;
    if (cpu.family == 6 && (cpu.model == 0x65 || cpu.model == 0x77)) {
        const std::string* lte = firstValueOf(values, "MAX-NON-TURBO-LTE");
        if (lte == nullptr) {
            PW_LOG_TAG(c_logTag, pwr::PW_LOG_WARNING,
                       "WARNING: MAX-NON-TURBO-LTE constant of the LTE device not found in the configuration file!\n");
            return -2;
        }
        base = static_cast<float>(kit::number<unsigned int>(*lte));
    } else if (cpu.family == 6 && (cpu.model == 0xAA || cpu.model == 0xAC)) {
        // Leaf 0x15 gives the crystal clock in ECX (Hz) and the TSC ratio as EBX / EAX. A zero in
        // one of them means not enumerated, and a zero EAX could not be divided by.
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        pwr::getCpuid(0x15, &eax, &ebx, &ecx, &edx);
        if (eax == 0 || ebx == 0 || ecx == 0) {
            PW_LOG_TAG(c_logTag, pwr::PW_LOG_WARNING,
                       "WARNING: CPUID leaf 0x15 did not enumerate the TSC frequency (EAX = 0x%llx, EBX = 0x%llx, "
                       "ECX = 0x%llx)! Unable to get max non turbo frequency!\n",
                       static_cast<unsigned long long>(eax), static_cast<unsigned long long>(ebx),
                       static_cast<unsigned long long>(ecx));
            return -2;
        }
        // The product is formed in double because it can exceed 32 bits: 125 * 38400000 is 4.8e9.
        // The last division turns Hz into MHz.
        base = static_cast<float>((static_cast<double>(ebx) * static_cast<double>(ecx) / static_cast<double>(eax)) /
                                  1000000.0);
    } else if (!frequencyOf(values, "MAX-NON-TURBO", bus, base)) {
        PW_LOG_TAG(c_logTag, pwr::PW_LOG_WARNING, "WARNING: ERROR retrieving MAX-NON-TURBO paramaters!\n");
        return -2;
    }
    const std::string* coresPerModule = firstValueOf(values, "CORES-PER-MODULE");
    cpu.busFreqMHz = bus;
    cpu.lfmFreqMHz = lfm;
    cpu.hfmFreqMHz = hfm;
    cpu.baseOperatingFreqMHz = base;
    cpu.platformId = 0;
    // Cores per module are optional and are kept in the field named reserved; 0 stands for not
    // configured.
    cpu.reserved = coresPerModule == nullptr ? 0 : kit::number<unsigned int>(*coresPerModule);
    return 0;
}
