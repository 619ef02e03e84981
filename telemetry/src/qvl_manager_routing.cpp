// Capability routing: chooses the collector for each requested capability
// from what the collectors advertise and the request's preference, and
// groups the requests per collector.
#include <iostream>

#include "qvl_manager.h"

namespace qv::core {

// Each request is looked up in m_capabilities by name. A name with advertisers goes to the
// preferred one, or else to the first in the list, while a name without advertisers can still
// reach an initialized collector that the request itself names. A request that resolves to no
// collector is reported on standard error and left out, so the result can hold fewer requests than
// were passed in. The groups are keyed by raw collector pointers and are usable only while those
// collectors live.
Manager::RequestGroups Manager::DispatchCapabilityRequestsToCollectors(
    const std::vector<collector_api::CapabilityRequest>& requests) {
    RequestGroups groups;
    for (const collector_api::CapabilityRequest& request : requests) {
        Collector* collector = GetCollectorForCapability(request);
        if (collector == nullptr) {
            std::cerr << "[qvl] capability '" << request.name << "': not offered by any collector; skipping"
                      << std::endl;
            continue;
        }
        // The first request for a collector creates its group; later ones are appended, so the
        // input order is kept within a group.
        groups[collector].push_back(request);
    }
    return groups;
}

Collector* Manager::GetCollectorForCapability(const collector_api::CapabilityRequest& request) {
    // The key carries a name only, so it finds an entry with a description or unit only if the map
    // compares keys by name alone.
    const auto entry = m_capabilities.find(collector_api::CollectionCapability{request.name, {}, {}});
    // An entry with an empty list counts as not advertised, which keeps both front() calls below
    // valid.
    if (entry == m_capabilities.end() || entry->second.empty()) {
        return ForwardUnadvertisedCapability(request);
    }
    const std::vector<Collector*>& advertisers = entry->second;
    if (request.collector_preference.empty()) {
        return advertisers.front();
    }
    for (Collector* advertiser : advertisers) {
        if (advertiser->GetName() == request.collector_preference) {
            return advertiser;
        }
    }
    std::cerr << "[qvl] capability '" << request.name << "' requested collector_preference='"
              << request.collector_preference << "' which does not advertise it; falling back" << std::endl;
    return advertisers.front();
}

// Without a preference there is nobody to forward to, and the null result makes the dispatcher
// skip the request.
Collector* Manager::ForwardUnadvertisedCapability(const collector_api::CapabilityRequest& request) {
    if (request.collector_preference.empty()) {
        return nullptr;
    }
    Collector* collector = FindInitializedCollectorByName(request.collector_preference);
    if (collector == nullptr) {
        return nullptr;
    }
    // The notice appears only if the collector advertises something else; one that advertises
    // nothing gets the request silently.
    if (AdvertisesAnyCapability(collector)) {
        std::cerr << "[qvl] capability '" << request.name << "': not offered by '" << collector->GetName()
                  << "' on this system; forwarding anyway" << std::endl;
    }
    return collector;
}

bool Manager::AdvertisesAnyCapability(const Collector* collector) const {
    for (const auto& entry : m_capabilities) {
        for (const Collector* advertiser : entry.second) {
            if (advertiser == collector) {
                return true;
            }
        }
    }
    return false;
}

// Uninitialized collectors are passed over even if the name matches.
Collector* Manager::FindInitializedCollectorByName(const std::string& name) const {
    for (const auto& collector : m_collectors) {
        if (collector->IsInitialized() && collector->GetName() == name) {
            return collector.get();
        }
    }
    return nullptr;
}

}  // namespace qv::core
