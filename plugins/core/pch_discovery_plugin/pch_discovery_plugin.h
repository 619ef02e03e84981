// Chipset discovery: the device ids of the platform-controller die, the I/O
// die, the desktop chipset and the workstation chipset, found through PCI
// configuration space and the SoC's shared-SRAM registers (with memory decoding
// and bus mastering switched on only while probing), or emulated; and the
// power-management configuration registers the configuration points at.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/platform_discovery_plugin.h"

namespace pwr {
class PCHMetadata;
}

class PCHDiscoveryPlugin : public PlatformDiscoveryPlugin {
public:
    using Values = std::vector<std::pair<std::string, std::string>>;
    using Groups = std::map<std::string, std::map<std::string, std::string>>;

    // Switches memory-space and bus-master enable on for one PCI device and
    // puts its command word back afterwards.
    struct MSEBMEHandler {
        uint32_t bus = 0;
        uint32_t device = 0;
        uint32_t function = 0;
        uint32_t savedCommand = 0;
        bool restore = false;

        void checkAndSetMseBme();
        void restoreMseBme();
    };

    PCHDiscoveryPlugin();
    ~PCHDiscoveryPlugin() override;

    // 0, 1 when no chipset device was found, -1 for an invalid emulated chipset.
    int discoverPlatformDetails(pwr::SystemMetadata& system, const pwr::EmulationSpecifiers& emulation) override;
    // Reads the power-management configuration registers; always 0.
    int discoverAdvancedPlatformDetails(pwr::SystemMetadata& system, const Values& initValues) override;

    // The shared-SRAM base address register of a SoC device; 0 found (memory
    // decoding and bus mastering then on until the probe ends), 1 not.
    int getSSRAMBar_i(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint64_t& base);
    int getSOCMPBar(uint64_t& base);
    int getSOCSBar(uint64_t& base);
    // The first of the two SoC devices' bases, low four bits cleared; 0 or 1.
    int discoverSSRAMBar_i(uint64_t& base);

    // Each 0 with the id when found, 1 otherwise.
    int discoverPCDDeviceID_i(uint32_t& id);
    int discoverIOEDeviceID_i(uint32_t& id);
    int discoverPCHSDeviceID_i(uint32_t& id);
    int discoverPCHSDeviceIDByBus_i(uint32_t& id);
    int discoverZFNWSPCH_i(uint32_t& id);

    // Group name -> its configuration keys; 0, or 1 at the first group whose registers cannot be read.
    int addPowerManagementConfiguration_i(const Groups& groups);

    pwr::PCHMetadata& pchMetadata() { return *m_pch; }

private:
    int deviceBehindPointer_i(uint64_t pointerOffset, uint32_t& id);
    void restoreAll_i();

    std::unique_ptr<pwr::PCHMetadata> m_ownPch;  // until handed over
    pwr::PCHMetadata* m_pch;
    uint8_t m_family = 0;
    uint8_t m_model = 0;
    std::vector<MSEBMEHandler> m_handlers;
};
