/*
 * Turns platform identification entries into platform names and into binary records, and reads
 * those records back. A CPU record is the generic part followed by the CPU's own fields, the
 * topology tree, its HGS data and the topology changes, so the writing and reading methods must
 * keep the same order and widths. The record holds no version of its own: the caller passes it in,
 * and it decides only which form of the tree is read.
 */
#include "system/platform_metadata.h"

#include <ios>

#include "system/record_io.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"

namespace pwr {

namespace {

// Compared as a plain number with the year in the upper 16 bits, so 0x07E90600 still takes the
// older tree form and 0x07E90601 is the first to take the current one.
constexpr unsigned c_versionCurrentTree = 0x07E90601;  // 2025.6.1

}  // namespace

// An empty value adds no element, so m_values stays empty and a later read of a record can fill
// it.
PlatformMetadata::PlatformMetadata(const std::string& specifierKey, const std::string& displayName,
                                   const std::string& value)
    : m_specifierKey(specifierKey), m_displayName(displayName.empty() ? specifierKey : displayName) {
    if (!value.empty()) {
        m_values.push_back(value);
    }
}

// Names the class explicitly, so a derived class needs its own override or its copy would be cut
// down to the base part.
std::unique_ptr<PlatformMetadata> PlatformMetadata::clone() const {
    return std::make_unique<PlatformMetadata>(*this);
}

void PlatformMetadata::addToPlatformSpecifiers(SystemMetadata& system) const {
    for (const auto& value : m_values) {
        system.platformSpecifiers.emplace_back(m_displayName, value);
    }
}

// Specifiers are recorded before the lookups, so they stay in the system even when this returns
// false, as do names found before the failure. An empty name means no match and is skipped. An
// entry without values succeeds even with a null parser.
bool PlatformMetadata::getPlatformNames(HXConfigFileParser* parser, std::vector<std::string>& names,
                                        SystemMetadata& system) {
    addToPlatformSpecifiers(system);
    for (const auto& value : m_values) {
        std::string name;
        if (parser == nullptr || parser->getPlatformName(name, {m_specifierKey, value}) != 0) {
            return false;
        }
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    return true;
}

int PlatformMetadata::initAndGetValue_i(const SystemMetadata&, std::vector<std::string>& values) {
    values.emplace_back("N/A");
    return 0;
}

void PlatformMetadata::serializePlatformMetadata(Serializer& s) const {
    s.write_to(m_specifierKey);
    s.write_to(m_displayName);
    // The loop runs to the clamped count, not to the vector's size, so the number written matches
    // the values that follow it.
    const uint16_t count = clampCount16(m_values.size(), "platform specifier values");
    writeValue(s, count);
    for (size_t i = 0; i < count; ++i) {
        s.write_to(m_values[i]);
    }
    writeValue(s, static_cast<uint32_t>(m_keyValues.size()));
    for (const auto& [key, value] : m_keyValues) {
        s.write_to(key);
        s.write_to(value);
    }
}

// Key, name and values go to locals first, since the whole record must be consumed even where the
// entry keeps its own. Pairs go straight into the map, replacing equal keys, and those read before
// a failure stay.
int PlatformMetadata::deserializePlatformMetadata(Serializer& s) {
    std::string key;
    std::string name;
    uint16_t count = 0;
    if (!readText(s, key) || !readText(s, name) || !readValue(s, count)) {
        return -1;
    }
    std::vector<std::string> values;
    for (uint16_t i = 0; i < count; ++i) {
        std::string value;
        if (!readText(s, value)) {
            return -1;
        }
        values.push_back(std::move(value));
    }
    uint32_t pairs = 0;
    if (!readValue(s, pairs)) {
        return -1;
    }
    // Each pair needs at least four bytes, so a damaged count ends at the data's end.
    for (uint32_t i = 0; i < pairs; ++i) {
        std::string k;
        std::string v;
        if (!readText(s, k) || !readText(s, v)) {
            return -1;
        }
        m_keyValues[k] = v;
    }
    // What the constructor set wins over the record: a CPU entry keeps "FMS" and "CPU" whatever
    // was stored.
    if (m_specifierKey.empty()) {
        m_specifierKey = key;
    }
    if (m_displayName.empty()) {
        m_displayName = name;
    }
    if (m_values.empty()) {
        m_values = std::move(values);
    }
    return 0;
}

CPUMetadata::CPUMetadata(uint8_t fam, uint8_t mod, uint8_t step)
    : PlatformMetadata("FMS", "CPU", ""), family(fam), model(mod), stepping(step) {}

CPUMetadata& CPUMetadata::operator=(CPUMetadata&& other) {
    // Without this check, a move onto itself would end with the clear below and lose the topology
    // changes.
    if (this == &other) {
        return *this;
    }
    // The named parameter is an lvalue, so the base part is copied and the source keeps its
    // strings and maps.
    PlatformMetadata::operator=(other);
    family = other.family;
    model = other.model;
    stepping = other.stepping;
    busFreqMHz = other.busFreqMHz;
    lfmFreqMHz = other.lfmFreqMHz;
    hfmFreqMHz = other.hfmFreqMHz;
    baseOperatingFreqMHz = other.baseOperatingFreqMHz;
    platformId = other.platformId;
    reserved = other.reserved;
    m_topology = other.m_topology;
    m_topologyChanges = std::move(other.m_topologyChanges);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    other.m_topologyChanges.clear();
    return *this;
}

std::unique_ptr<PlatformMetadata> CPUMetadata::clone() const { return std::make_unique<CPUMetadata>(*this); }

void CPUMetadata::serializePlatformMetadata(Serializer& s) const {
    PlatformMetadata::serializePlatformMetadata(s);
    // The three bytes are stored as 16-bit numbers; the reader takes them back at that width and
    // narrows them.
    writeValue(s, static_cast<uint16_t>(family));
    writeValue(s, static_cast<uint16_t>(model));
    writeValue(s, static_cast<uint16_t>(stepping));
    writeValue(s, busFreqMHz);
    writeValue(s, lfmFreqMHz);
    writeValue(s, hfmFreqMHz);
    writeValue(s, baseOperatingFreqMHz);
    writeValue(s, platformId);
    writeValue(s, reserved);
    m_topology.serializeTree(s);
    m_topology.serializeHGS(s);
    const uint16_t count = clampCount16(m_topologyChanges.size(), "topology changes");
    writeValue(s, count);
    for (size_t i = 0; i < count; ++i) {
        m_topologyChanges[i].serialize(s);
    }
}

// Version 0 lies below c_versionCurrentTree, so this form reads the older tree; a record with the
// current tree needs the overload that takes a version.
int CPUMetadata::deserializePlatformMetadata(Serializer& s) { return deserializePlatformMetadata(s, 0); }

// Fails with 1, where the base method fails with -1. Fields read before the failure keep their new
// values, so a failed entry should be dropped.
int CPUMetadata::deserializePlatformMetadata(Serializer& s, unsigned int version) {
    if (PlatformMetadata::deserializePlatformMetadata(s) != 0) {
        return 1;
    }
    uint16_t fms[3];
    for (uint16_t& v : fms) {
        if (!readValue(s, v)) {
            return 1;
        }
    }
    family = static_cast<uint8_t>(fms[0]);
    model = static_cast<uint8_t>(fms[1]);
    stepping = static_cast<uint8_t>(fms[2]);
    if (!readValue(s, busFreqMHz) || !readValue(s, lfmFreqMHz) || !readValue(s, hfmFreqMHz) ||
        !readValue(s, baseOperatingFreqMHz) || !readValue(s, platformId) || !readValue(s, reserved)) {
        return 1;
    }
    // A damaged tree leaves the reader at an unknown place: refuse the entry.
    const bool treeRead = version < c_versionCurrentTree ? m_topology.deserializeTreeDeprecated(s)
                                                          : m_topology.deserializeTree(s);
    if (!treeRead || !m_topology.deserializeHGS(s)) {
        return 1;
    }
    uint16_t count = 0;
    if (!readValue(s, count)) {
        return 1;
    }
    // Replaces earlier changes; the 16-bit count limits this to 65535 elements, however damaged
    // the data.
    m_topologyChanges.assign(count, TopologyChange());
    for (auto& change : m_topologyChanges) {
        if (change.deserialize(s) != 0) {
            return 1;
        }
    }
    return 0;
}

std::ostream& operator<<(std::ostream& os, const CPUMetadata& cpu) {
    // The casts make the bytes print as numbers rather than characters, and std::dec keeps
    // hexadecimal from leaking into the caller's later output.
    os << std::hex << "0x" << static_cast<int>(cpu.family) << "." << "0x" << static_cast<int>(cpu.model) << "."
       << "0x" << static_cast<int>(cpu.stepping) << std::dec;
    return os;
}

}  // namespace pwr
