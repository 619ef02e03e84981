// The engine's description of the measured machine and of one collection:
// versions, host and OS, platform entries (CPU with its topology, chipset,
// telemetry endpoints), PCI devices, plug-ins, clock synchronisations, times
// and sample counts. Stored as the system record of the result file's
// metadata section and read back, older layouts included.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock_source.h"
#include "environment/hx_aggregator_info.h"
#include "system/metadata.h"
#include "system/platform_metadata.h"

namespace pwr {

class PCIEnumerationV2;

// The platform entries of a system metadata, one per type. Copies clone the
// entries, so two metadata objects never own the same entry.
class PlatformEntries {
public:
    using Map = std::map<uint16_t, std::unique_ptr<PlatformMetadata>>;

    PlatformEntries() = default;
    PlatformEntries(const PlatformEntries& other);
    PlatformEntries& operator=(const PlatformEntries& other);
    PlatformEntries(PlatformEntries&&) noexcept = default;
    PlatformEntries& operator=(PlatformEntries&&) noexcept = default;

    Map& map() { return m_map; }
    const Map& map() const { return m_map; }

private:
    Map m_map;
};

// Packed versions at which the system record's layout changed.
constexpr unsigned c_versionOldestSupported = 0x07E600FF;  // 2022.0.255 and older are refused
constexpr unsigned c_versionQuantumInUs = 0x07E40300;      // 2020.3.0
constexpr unsigned c_versionLegacyCpu = 0x07E90300;        // 2025.3.0 and older: CPU entry in the body
constexpr unsigned c_versionPchPayload = 0x07E90501;       // 2025.5.1: die section gone, chipset payload

class SystemMetadata : public Metadata {
public:
    SystemMetadata();
    ~SystemMetadata() override = default;
    // Copies own their platform entries (cloned); the PCI list stays shared.
    SystemMetadata(const SystemMetadata& other) = default;
    SystemMetadata& operator=(const SystemMetadata& other) = default;
    SystemMetadata(SystemMetadata&& other) noexcept = default;
    SystemMetadata& operator=(SystemMetadata&& other) noexcept = default;

    void serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, unsigned int version) override;

    CPUMetadata* getCPUMetadata() const;
    PlatformMetadata* getPlatformMetadata(PlatformMetadataType type) const;
    // Stores (or, with null, removes) the entry of a type; replaces an earlier one.
    void setPlatformMetadata(PlatformMetadataType type, std::unique_ptr<PlatformMetadata> entry);
    const PlatformEntries::Map& getPlatformMetadataMap() const { return m_platforms.map(); }

    std::string formatTimevalAsString(unsigned long nanoseconds) const;
    std::string getCollectionStartTime() const { return formatTimevalAsString(collectionStartTime); }
    std::string getProgramStartTime() const { return formatTimevalAsString(programStartTime); }
    double getCollectionDurationSec() const;
    int buildPCIeTopology(const std::string& databaseList);
    PCIEnumerationV2& getPCIEnumeration() const { return *m_pci; }

    bool isPlatformYRD() const;
    bool isPlatformBYQ() const;
    bool isPlatformQOT() const;
    bool isPlatformZUV() const;

    // Report texts (system_texts.cpp).
    std::string getOSVersionString(bool postProcessed) const;
    std::string getVersionHeader(bool postProcessed) const;
    std::string getCollectionHeader() const;
    std::string getSystemHWHeader() const;
    std::string getFormattedCPUCodeName() const;
    std::string getCPUNativeModelName(uint32_t nativeModelId) const;
    void getFormattedPMTDeviceNames(const std::string& platform, std::vector<std::string>& names) const;
    void getFormattedPCIDeviceNames(const std::string& platform, std::vector<std::string>& names) const;
    void getFormattedPCHDeviceNames(const std::string& platform, std::vector<std::string>& names) const;
    std::string getFormattedPCHDeviceNamesStr(const std::string& platform) const;

    std::map<int32_t, std::string> pluginIds;
    uint32_t appVersion = 0;
    uint32_t driverVersion = 0;
    uint32_t scuVersion = 0;
    std::string platformName;
    std::string hostName;
    std::string osName;
    std::string osType;
    std::string osVersion;
    float clockFreqMHz = 0.0f;
    uint64_t startTsc = 0;
    uint64_t stopTsc = 0;
    uint64_t collectionStartTime = 0;  // ns since the Epoch
    uint64_t collectionStopTime = 0;   // ns since the Epoch
    uint16_t pollingIntervalMs = 0;
    uint32_t pollingIntervalUs = 0;
    uint8_t maxDetail = 0;
    std::vector<std::string> commandLine;
    uint64_t collectedSamples = 0;
    uint64_t droppedSamples = 0;
    uint8_t lowOverhead = 0;
    std::vector<std::pair<std::string, std::string>> platformSpecifiers;
    uint8_t hyperV = 0;
    uint8_t vsm = 0;
    uint8_t hvci = 0;
    uint8_t vtio = 0;
    std::vector<uint32_t> nativeModelIds;
    uint8_t edramState = 0;  // 0 present, 1 absent, other unsupported
    uint32_t igfxId = 0;
    uint8_t igfxCapable = 0;
    std::string driverBuildDate = "N/A";
    uint64_t programStartTime = 0;  // ns since the Epoch
    uint64_t programStopTime = 0;   // ns since the Epoch
    std::string appBuildDate;
    uint32_t continuousQuantumUs = 0;
    std::deque<HXClockSync> clockSyncs;
    std::string versionText;
    std::string buildRef;
    std::string packageType;
    std::map<uint16_t, _hx_aggregator_info> pmtEndpoints;
    std::unordered_set<uint32_t> activeMetricPluginIds;

private:
    PCIEnumerationV2* m_pci;
    PlatformEntries m_platforms;
};

std::ostream& operator<<(std::ostream& os, const SystemMetadata& system);

}  // namespace pwr
