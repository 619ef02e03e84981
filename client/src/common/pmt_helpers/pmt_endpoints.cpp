// The loaded endpoints a message reads, endpoint instances and PCI locations.
#include <set>

#include "base/log.h"
#include "data/conversions.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/pmt_helpers.h"

namespace pwr {

// Appends to the list without clearing it. The final emptiness check therefore counts earlier
// entries too, so pass an empty list to learn whether this message named an endpoint. The stored
// pointers refer to records inside system, which must outlive the list.
int extractPMTEndpoints(const std::string& tag, const SystemMetadata& system, const MsgMetadata* message,
                        EndpointList& endpoints) {
    if (message == nullptr) {
        return 1;
    }
    for (const auto& operation : message->getOperations()) {
        for (const auto& [key, value] : operation->getValues()) {
            if (key != "ENDPOINT-ID") {
                continue;
            }
            const auto endpoint = system.pmtEndpoints.find(extractNumber<unsigned short>(value, false));
            if (endpoint == system.pmtEndpoints.end()) {
                PW_LOG_TAG(tag.c_str(), PW_LOG_WARNING,
                           "WARNING: Endpoint for message not found in loaded endpoints!\n");
                // Endpoints appended before the unknown one stay in the list.
                return 1;
            }
            endpoints.push_back(&endpoint->second);
        }
    }
    return endpoints.empty() ? 1 : 0;
}

// Reads the leading digits: "12abc" gives 12. No digits and a value above 65535 both give 0, the
// same as a real id 0.
uint16_t extractEndpointIdFromKey(const std::string& key) {
    uint32_t value = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot overflow 32 bits.
        if (value > 0xFFFF) {
            return 0;
        }
    }
    return static_cast<uint16_t>(value);
}

// Returns the number of distinct ids and sets index to the position of endpointId among them in
// ascending order. For 5, 2, 5, 9 and id 5 that is 3 and 1. An absent id leaves index 0, the same
// as the lowest id.
uint16_t getPMTInstanceInfo(const EndpointList& endpoints, uint16_t endpointId, uint16_t& index) {
    std::set<uint16_t> ids;
    for (const _hx_aggregator_info* endpoint : endpoints) {
        if (endpoint != nullptr) {
            ids.insert(endpoint->endpointId);
        }
    }
    index = 0;
    uint16_t position = 0;
    for (const uint16_t id : ids) {
        if (id == endpointId) {
            index = position;
            break;
        }
        ++position;
    }
    return static_cast<uint16_t>(ids.size());
}

// The bus is the low byte, the device the next five bits and the function the top three, printed
// in decimal: 0x5F00 gives "0:31:2".
std::string getFormatedPCIBDF(uint16_t bdf) {
    const unsigned bus = bdf & 0xFFu;
    const unsigned device = (bdf >> 8) & 0x1Fu;
    const unsigned function = (bdf >> 13) & 0x7u;
    return toString(bus) + ":" + toString(device) + ":" + toString(function);
}

}  // namespace pwr
