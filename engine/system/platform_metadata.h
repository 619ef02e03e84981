// Platform identification entries of the system metadata: a generic entry and
// the CPU entry (family, model, stepping, frequencies, platform id, topology
// tree and topology changes). Their specifier values select platform names in
// the configuration and they are stored in the result file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "system/top_tree.h"
#include "system/topology_change.h"

namespace pwr {

class HXConfigFileParser;
class Serializer;
class SystemMetadata;

enum PlatformMetadataType : uint16_t {
    PLATFORM_GENERIC = 0,
    PLATFORM_CPU = 1,
    PLATFORM_PCH = 2,
    PLATFORM_PMT = 3,
};

class PlatformMetadata {
public:
    PlatformMetadata(const std::string& specifierKey, const std::string& displayName, const std::string& value);
    PlatformMetadata(const PlatformMetadata&) = default;
    PlatformMetadata& operator=(const PlatformMetadata&) = default;
    virtual ~PlatformMetadata() = default;

    // A copy of the same class that owns its own data.
    virtual std::unique_ptr<PlatformMetadata> clone() const;

    virtual bool getPlatformNames(HXConfigFileParser* parser, std::vector<std::string>& names,
                                  SystemMetadata& system);
    virtual bool shouldPrintMessageOnNoMatch() const { return true; }
    virtual void serializePlatformMetadata(Serializer& s) const;
    virtual int deserializePlatformMetadata(Serializer& s);
    virtual int initAndGetValue_i(const SystemMetadata& system, std::vector<std::string>& values);

    void addToPlatformSpecifiers(SystemMetadata& system) const;

    const std::string& getSpecifierKey() const { return m_specifierKey; }
    const std::string& getDisplayName() const { return m_displayName; }
    std::vector<std::string>& values() { return m_values; }
    const std::vector<std::string>& values() const { return m_values; }
    std::map<std::string, std::string>& keyValues() { return m_keyValues; }
    const std::map<std::string, std::string>& keyValues() const { return m_keyValues; }

    uint8_t flag1 = 0;
    uint8_t flag2 = 0;

private:
    std::string m_specifierKey;
    std::string m_displayName;
    std::vector<std::string> m_values;
    std::map<std::string, std::string> m_keyValues;
};

class CPUMetadata : public PlatformMetadata {
public:
    CPUMetadata(uint8_t family, uint8_t model, uint8_t stepping);
    CPUMetadata(const CPUMetadata&) = default;
    CPUMetadata& operator=(const CPUMetadata&) = default;
    // Takes over the topology changes; everything else, the tree included,
    // is copied, so source and target never share nodes.
    CPUMetadata& operator=(CPUMetadata&& other);
    ~CPUMetadata() override = default;

    std::unique_ptr<PlatformMetadata> clone() const override;

    void serializePlatformMetadata(Serializer& s) const override;
    int deserializePlatformMetadata(Serializer& s) override;
    int deserializePlatformMetadata(Serializer& s, unsigned int version);

    TopTree& getCPUTopology() { return m_topology; }
    const TopTree& getCPUTopology() const { return m_topology; }
    void buildTopology(const std::string& description, unsigned long coresPerModule) {
        m_topology.buildTopology(description, coresPerModule);
    }
    void buildHGSFeedbackMapping(const std::string& description) { m_topology.buildHGSMapping(description); }

    std::vector<TopologyChange>& topologyChanges() { return m_topologyChanges; }
    const std::vector<TopologyChange>& topologyChanges() const { return m_topologyChanges; }

    // Takes "<family>.<model>[.<stepping>]" (numbers, "0x" for hexadecimal);
    // false with a warning, nothing changed, for any other text. Defined by
    // the processor discovery plug-in.
    bool setSpoofedFMS(const std::string& text);

    uint8_t family;
    uint8_t model;
    uint8_t stepping;
    float busFreqMHz = 0.0f;
    float lfmFreqMHz = 0.0f;
    float hfmFreqMHz = 0.0f;
    float baseOperatingFreqMHz = 0.0f;
    uint32_t platformId = 0;
    uint32_t reserved = 0;  // cores per module, as processor discovery found it

private:
    TopTree m_topology;
    std::vector<TopologyChange> m_topologyChanges;
};

// "0x<family>.0x<model>.0x<stepping>" in hexadecimal.
std::ostream& operator<<(std::ostream& os, const CPUMetadata& cpu);

}  // namespace pwr
