// Counter descriptions and endpoint topology of the data-centre GPU telemetry metrics.
#include "jvx_telem/jvx_telem_common.h"

#include <utility>

#include "base/log.h"
#include "data/conversions.h"
#include "entity/entity_handle.h"
#include "system/device.h"
#include "system/message_metadata.h"

namespace jvx {

namespace {

// Removes only outer blanks and tabs. Blanks inside the text stay, so "1 5" still fails the digit
// check in parseBit.
std::string trimBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A bit number 0..63 written in decimal digits only (blanks around it allowed).
bool parseBit(const std::string& text, uint8_t& bit) {
    const std::string digits = trimBlanks(text);
    if (digits.empty()) {
        return false;
    }
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never exceeds 639 and cannot overflow: a row of
        // twenty nines stops at 99. Leading zeros are harmless, "0063" ends at 63.
        if (value > 63) {
            return false;
        }
    }
    bit = static_cast<uint8_t>(value);
    return true;
}

bool parseBitRange(const std::string& text, uint8_t& msb, uint8_t& lsb) {
    // The split is at the first colon. For "63:0:0" the low part becomes "0:0", whose colon then
    // fails as a non-digit.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    // Parsed into locals so that msb and lsb change only when both numbers and their order are
    // good. Equal numbers are allowed and describe a one-bit counter.
    uint8_t high = 0;
    uint8_t low = 0;
    if (!parseBit(text.substr(0, colon), high) || !parseBit(text.substr(colon + 1), low) || low > high) {
        return false;
    }
    msb = high;
    lsb = low;
    return true;
}

}  // namespace

int parseCounter(const std::string& tag, const std::string& device, const pwr::OperationMetadata* op, Counter& out) {
    if (op == nullptr) {
        PW_LOG_TAG(tag.c_str(), pwr::PW_LOG_WARNING, "WARNING: Missing operation metadata\n");
        return 1;
    }
    // Drops what an earlier parse left in out, because the loop below writes only the attributes
    // this operation has.
    out = Counter();
    out.name = pwr::getCounterNameFromMsgTag(op->getName());
    if (out.name.empty()) {
        PW_LOG_TAG(tag.c_str(), pwr::PW_LOG_WARNING, "WARNING: Unable to extract counter name from %s\n",
                   op->getName().c_str());
        return 1;
    }
    std::string entity;
    std::string bitRange;
    // Unknown keys are passed over, and a key that comes twice keeps its last value.
    for (const auto& [key, value] : op->getValues()) {
        if (key == "ENTITY") {
            entity = value;
        } else if (key == "BIT-RANGE") {
            bitRange = value;
        } else if (key == "DESCRIPTOR") {
            out.descriptor = value;
        } else if (key == "DATA-FORMAT") {
            out.dataFormat = pwr::retrieveQFormat(value);
            out.hasDataFormat = true;
        } else if (key == "SCALE-FACTOR") {
            out.scaleFactor = pwr::extractNumber<double>(value, false);
            out.hasScaleFactor = true;
        } else if (key == "DIVIDER") {
            out.divider = pwr::extractNumber<double>(value, false);
            out.hasDivider = true;
        }
    }
    // Judged after the loop, so the place of BIT-RANGE among the keys does not matter. A missing
    // key arrives here as empty text and fails for want of a colon.
    if (!parseBitRange(bitRange, out.msb, out.lsb)) {
        PW_LOG_TAG(tag.c_str(), pwr::PW_LOG_WARNING,
                   "WARNING: %s has no usable bit range (\"%s\"); expected <msb>:<lsb> within 63:0\n",
                   out.name.c_str(), bitRange.c_str());
        return 1;
    }
    if (!entity.empty()) {
        // Without a slash, npos makes substr take the whole text: "GPU" names the device itself
        // and leaves out.entity empty, while "GPU/a/b" keeps "a/b". A foreign device costs only a
        // warning; the counter is still accepted.
        const size_t slash = entity.find('/');
        if (entity.substr(0, slash) != device) {
            PW_LOG_TAG(tag.c_str(), pwr::PW_LOG_WARNING, "WARNING: %s: ENTITY=%s ignored; JVX reports %s only\n",
                       out.name.c_str(), entity.c_str(), device.c_str());
        } else if (slash != std::string::npos) {
            out.entity = entity.substr(slash + 1);
        }
    }
    return 0;
}

int parseCounters(const std::string& tag, const std::string& device, const pwr::MsgMetadata* msg,
                  std::vector<std::string>& names, CounterMap& counters) {
    if (msg == nullptr) {
        PW_LOG_TAG(tag.c_str(), pwr::PW_LOG_WARNING, "WARNING: Missing message metadata\n");
        return 1;
    }
    // Comes after the null check, so a null message leaves both outputs as they were.
    names.clear();
    counters.clear();
    for (const auto& operation : msg->getOperations()) {
        Counter counter;
        if (parseCounter(tag, device, operation.get(), counter) != 0) {
            return 1;
        }
        // The position in names is the index of the counter's word in the payload, so a repeated
        // name is listed again although counters keeps one entry for it. The name is copied here
        // before the counter is moved away.
        names.push_back(counter.name);
        counters.emplace(counter.name, std::move(counter));
    }
    return 0;
}

int readSampleMetadata(const std::string& tag, const std::string& device, const pwr::SystemMetadata& system,
                       const pwr::Metadata* metadata, const char* endpointWarning, pwr::EndpointList& endpoints,
                       std::vector<std::string>& names, CounterMap& counters) {
    // The cast gives null both for missing metadata and for metadata of another type, so one check
    // covers the two.
    const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
    if (message == nullptr) {
        PW_LOG_TAG(tag.c_str(), pwr::PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
        return 1;
    }
    endpoints.clear();
    if (pwr::extractPMTEndpoints(tag, system, message, endpoints) != 0) {
        PW_LOG_TAG(tag.c_str(), pwr::PW_LOG_WARNING, "%s", endpointWarning);
        return 1;
    }
    if (parseCounters(tag, device, message, names, counters) != 0) {
        // Empties the partial list, so that it cannot be taken for a complete one. The counters
        // parsed before the failure may still be in the map.
        names.clear();
        return 1;
    }
    // Reached by a message that parses without error but has no operations.
    if (names.empty()) {
        PW_LOG_TAG(tag.c_str(), pwr::PW_LOG_WARNING, "WARNING: Missing metric metadata \n");
        return 1;
    }
    return 0;
}

Topology::Topology(std::string name) : m_name(std::move(name)) {}

pwr::EntityHandle* Topology::getEndpointEntity(uint32_t guid, uint16_t endpointId, uint16_t pciAddress) {
    // The endpoint id alone is the key: guid and address matter only on the first resolution.
    // Without this lookup a tile would take a new number on each call.
    const auto cached = m_endpoints.find(endpointId);
    if (cached != m_endpoints.end()) {
        return cached->second;
    }
    // Checked before anything is created, so other endpoints leave no empty root or device behind.
    // Their null result is not cached and the type is looked up again next time.
    const pwr::Device::PMT_DEVICE_TYPE type = pwr::Device::pmtDeviceTypeLookup(guid);
    if (type != pwr::Device::PMT_DC_GPU_CARD && type != pwr::Device::PMT_DC_GPU_TILE) {
        return nullptr;
    }
    if (m_root == nullptr) {
        m_root = pwr::EntityHandle::create(m_name, pwr::EntityHandle::getSystemHandle());
    }
    const std::string key = pwr::Device::pmtDeviceStringLookup(guid) + "_" + pwr::getFormatedPCIBDF(pciAddress);
    // A reference into the map: a new key starts as null and the entity created below is stored
    // through it. Card and tile endpoints with the same device string and address meet in this one
    // entry.
    pwr::EntityHandle*& deviceEntity = m_devices[key];
    if (deviceEntity == nullptr) {
        deviceEntity = pwr::EntityHandle::create(key, m_root);
    }
    pwr::EntityHandle* entity = deviceEntity;
    if (type == pwr::Device::PMT_DC_GPU_TILE) {
        const uint32_t tile = m_tileCounts[key]++;
        entity = pwr::EntityHandle::create("Tile_" + std::to_string(tile), deviceEntity);
    }
    m_endpoints.emplace(endpointId, entity);
    return entity;
}

}  // namespace jvx
