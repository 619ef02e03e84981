// Platform entry of the chipset: its components (kind and PCI device id) and,
// in the entry's key/value map, its low-power-mode and energy-reporting
// settings and the bus of the workstation variant. Stored in the result file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "system/platform_metadata.h"

namespace pwr {

struct PCHComponent {
    uint16_t kind = 0;
    uint32_t deviceId = 0;
    bool operator==(const PCHComponent& o) const { return kind == o.kind && deviceId == o.deviceId; }
};

class PCHMetadata : public PlatformMetadata {
public:
    PCHMetadata();
    ~PCHMetadata() override = default;

    std::unique_ptr<PlatformMetadata> clone() const override;
    void serializePlatformMetadata(Serializer& s) const override;
    int deserializePlatformMetadata(Serializer& s) override;

    // Die name -> value of every "<die>_LPM-CONFIG" (or "_ENERGY-REPORTING") key.
    std::map<std::string, uint32_t> getLPMConfigurations() const;
    std::map<std::string, uint32_t> getEnergyReportingConfiguration() const;
    // The "ZFN-WS-PCH-BUS" value, 0xFFFF when absent.
    uint16_t getZFNWSPCHBus() const;

    // Appends an emulated component (kind 0xFFFE) for each number of a
    // comma-separated list; false with an error line at the first piece that is
    // not a number. Defined by the chipset discovery plug-in.
    bool setSpoofedPCH(const std::string& text);

    std::vector<PCHComponent>& components() { return m_components; }
    const std::vector<PCHComponent>& components() const { return m_components; }

private:
    std::map<std::string, uint32_t> configurationsFor_i(const std::string& marker) const;

    std::vector<PCHComponent> m_components;
};

}  // namespace pwr
