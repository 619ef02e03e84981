// Shared pieces of the data-centre GPU telemetry metrics: the description of
// one packed counter of an endpoint (its bits in the 64-bit sample word, how
// to scale it, under which descriptor and sub-entity it is reported) parsed
// strictly from a configuration operation, the endpoints and counters of a
// sample message's metadata, and the topology that maps each telemetry
// endpoint to the GPU device or tile entity its samples belong to.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/pmt_helpers.h"

namespace pwr {
class EntityHandle;
class Metadata;
class MsgMetadata;
class OperationMetadata;
class SystemMetadata;
}  // namespace pwr

namespace jvx {

struct Counter {
    std::string name;
    uint8_t msb = 0;
    uint8_t lsb = 0;
    std::string descriptor;
    std::string entity;  // the part of ENTITY after "<device>/"
    bool hasDataFormat = false;
    pwr::hx_qformat dataFormat{'U', 0, 0};
    bool hasScaleFactor = false;
    double scaleFactor = 1.0;
    bool hasDivider = false;
    double divider = 1.0;

    unsigned width() const { return static_cast<unsigned>(msb) - lsb + 1; }
};

using CounterMap = std::unordered_map<std::string, Counter>;

// One operation into `out`; 0 on success, 1 (with a warning under `tag`) when
// the operation is missing, unnamed or has no usable BIT-RANGE. `device` is the
// only device an ENTITY may name.
int parseCounter(const std::string& tag, const std::string& device, const pwr::OperationMetadata* op, Counter& out);

// Every operation of a message: `names` in payload order, `counters` by name
// (the first description of a name wins). 1 on the first failing operation;
// the outputs are then partial and must not be used.
int parseCounters(const std::string& tag, const std::string& device, const pwr::MsgMetadata* msg,
                  std::vector<std::string>& names, CounterMap& counters);

// The endpoints and the counters of a sample message's metadata; 0, or 1 with a warning
// under `tag` (`endpointWarning` when the endpoints cannot be read). `names` is left
// empty when the counters cannot be parsed.
int readSampleMetadata(const std::string& tag, const std::string& device, const pwr::SystemMetadata& system,
                       const pwr::Metadata* metadata, const char* endpointWarning, pwr::EndpointList& endpoints,
                       std::vector<std::string>& names, CounterMap& counters);

// Endpoint -> entity: a whole-device endpoint reports on its device entity
// ("<device>_<bus:dev:fn>" below the root), a tile endpoint on "Tile_<n>" below
// it, numbered per device in the order the tiles are first resolved.
class Topology {
public:
    explicit Topology(std::string name);

    // Null for endpoints that are not data-centre GPU device or tile endpoints. The entity
    // is not const so that callers can place their own entities below it.
    pwr::EntityHandle* getEndpointEntity(uint32_t guid, uint16_t endpointId, uint16_t pciAddress);

private:
    std::string m_name;
    pwr::EntityHandle* m_root = nullptr;
    std::unordered_map<std::string, pwr::EntityHandle*> m_devices;
    std::unordered_map<std::string, uint32_t> m_tileCounts;
    std::unordered_map<uint16_t, pwr::EntityHandle*> m_endpoints;
};

}  // namespace jvx
