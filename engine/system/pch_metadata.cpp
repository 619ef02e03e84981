/*
 * Extends the base platform entry with a list of components, written after the base part as a
 * 16-bit count and then the kind and device id of each component. Reading must follow the same
 * order, base first. The configuration and bus getters store nothing of their own; they search the
 * base's key/value map when called.
 */
#include "system/pch_metadata.h"

#include "system/record_io.h"
#include "data/conversions.h"
#include "utils/text_utils.h"
#include "utils/tokenizer.h"

namespace pwr {

PCHMetadata::PCHMetadata() : PlatformMetadata("PCH", "", "") {}

std::unique_ptr<PlatformMetadata> PCHMetadata::clone() const { return std::make_unique<PCHMetadata>(*this); }

void PCHMetadata::serializePlatformMetadata(Serializer& s) const {
    PlatformMetadata::serializePlatformMetadata(s);
    // The loop runs to the clamped count, not to the vector's size, so the count and the entries
    // written agree even for an oversized list.
    const uint16_t count = clampCount16(m_components.size(), "chipset components");
    writeValue(s, count);
    for (size_t i = 0; i < count; ++i) {
        writeValue(s, m_components[i].kind);
        writeValue(s, m_components[i].deviceId);
    }
}

int PCHMetadata::deserializePlatformMetadata(Serializer& s) {
    if (PlatformMetadata::deserializePlatformMetadata(s) != 0) {
        return 1;
    }
    uint16_t count = 0;
    if (!readValue(s, count)) {
        return 1;
    }
    for (uint16_t i = 0; i < count; ++i) {
        PCHComponent component;
        if (!readValue(s, component.kind) || !readValue(s, component.deviceId)) {
            return 1;
        }
        m_components.push_back(component);
    }
    return 0;
}

std::map<std::string, uint32_t> PCHMetadata::configurationsFor_i(const std::string& marker) const {
    std::map<std::string, uint32_t> result;
    for (const auto& [key, value] : keyValues()) {
        if (key.find(marker) == std::string::npos) {
            continue;
        }
        Tokenizer parts(key, "_");
        // "SOC_LPM-CONFIG" splits into two parts and is stored under "SOC"; a bare "LPM-CONFIG"
        // gives one part and is skipped.
        if (parts.get_num_tokens() == 2) {
            result[parts.get_all_tokens()[0]] = extractNumber<unsigned int>(value, false);
        }
    }
    return result;
}

std::map<std::string, uint32_t> PCHMetadata::getLPMConfigurations() const { return configurationsFor_i("LPM-CONFIG"); }

std::map<std::string, uint32_t> PCHMetadata::getEnergyReportingConfiguration() const {
    return configurationsFor_i("ENERGY-REPORTING");
}

uint16_t PCHMetadata::getZFNWSPCHBus() const {
    const auto it = keyValues().find("ZFN-WS-PCH-BUS");
    if (it == keyValues().end() || it->second.empty()) {
        return 0xFFFF;
    }
    return extractNumber<unsigned short>(it->second, false);
}

}  // namespace pwr
