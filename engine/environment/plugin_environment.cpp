/*
 * Implements the shared environment: base directory, file loggers, reset detection and
 * telemetry-endpoint tables. Reset detection compares a message's time stamp with the recorded
 * system states and with the previous stamp of the same id, and stores a positive result for
 * isSystemReset to read later. The endpoint functions keep several maps in step for one record.
 */
#include "environment/plugin_environment.h"

#include <iterator>

#include "base/logger.h"
#include "utils/file_utils.h"

PluginEnvironment* g_pluginEnvironment = nullptr;

namespace {

// An exact entry wins if its list is not empty. Otherwise the first key in map order that contains
// the name followed by "-" is taken: "B" matches "A-B-C" through "B-", but not "A-B".
std::vector<uint32_t> lookupPlatform(const std::map<std::string, std::vector<uint32_t>>& table,
                                     const std::string& platform) {
    const auto exact = table.find(platform);
    if (exact != table.end() && !exact->second.empty()) {
        return exact->second;
    }
    const std::string link = platform + "-";
    for (const auto& entry : table) {
        if (entry.first.find(link) != std::string::npos) {
            return entry.second;
        }
    }
    return {};
}

}  // namespace

void PluginEnvironment::setHalvorixDirectory(const std::string& directory) {
    if (!directory.empty()) {
        baseDirectory = directory;
        return;
    }
    pwr::getToolPath(baseDirectory);
}

pwr::Logger* PluginEnvironment::getFileOutputHandle(const char* path) const {
    if (path == nullptr) {
        return nullptr;
    }
    if (fileOutputLogger != nullptr) {
        return fileOutputLogger;
    }
    return new pwr::FileLogger(path, std::ios::out | std::ios::trunc);
}

bool PluginEnvironment::checkAndRecordReset(id_config_t id, uint64_t tsc) {
    const auto last = lastMessageTsc.find(id);
    if (last == lastMessageTsc.end()) {
        // The first message of an id has no earlier stamp to compare with, so it is never a reset.
        lastMessageTsc.emplace(id, tsc);
        return false;
    }
    uint32_t stateInForce = 1;
    // The state in force is the last one strictly before tsc; with none before it, 1 is assumed.
    const auto below = systemStates.lower_bound(tsc);
    if (below != systemStates.begin()) {
        stateInForce = std::prev(below)->second;
    }
    bool changed = false;
    // When time runs backwards the range would be inverted, so no change is looked for. Otherwise
    // both ends count: with stamps 60 and 70, a state at 60 or at 70 is a change.
    if (last->second <= tsc) {
        const auto first = systemStates.lower_bound(last->second);
        const auto end = systemStates.upper_bound(tsc);
        changed = first != end;
    }
    const bool reset = stateInForce == 4 || stateInForce == 5 || changed;
    if (reset) {
        resetRecords[reset_record_t{id.pluginId, id.metricId, id.messageId, tsc}] = stateInForce;
    }
    last->second = tsc;
    return reset;
}

// Needs the exact tsc that was given to checkAndRecordReset; 0 means no reset was recorded.
uint32_t PluginEnvironment::isSystemReset(uint8_t pluginId, uint8_t metricId, uint8_t messageId,
                                          uint64_t tsc) const {
    const auto it = resetRecords.find(reset_record_t{pluginId, metricId, messageId, tsc});
    return it == resetRecords.end() ? 0 : it->second;
}

std::vector<uint32_t> PluginEnvironment::getSupportedPMTPlatformGUIDs(const std::string& platform) const {
    return lookupPlatform(supportedPMTPlatformGUIDs, platform);
}

std::vector<uint32_t> PluginEnvironment::getLoadedPMTPlatformGUIDs(const std::string& platform) const {
    return lookupPlatform(loadedPMTPlatformGUIDs, platform);
}

void PluginEnvironment::addSupportedPMTPlatformGUID(const std::string& platform, uint32_t guid) {
    supportedPMTPlatformGUIDs[platform].push_back(guid);
}

void PluginEnvironment::addLoadedPMTPlatformGUID(const std::string& platform, uint32_t guid) {
    loadedPMTPlatformGUIDs[platform].push_back(guid);
}

std::vector<_hx_aggregator_info> PluginEnvironment::getLoadedPMTEndpoints(uint32_t guid) const {
    const auto it = loadedPMTEndpoints.find(guid);
    return it == loadedPMTEndpoints.end() ? std::vector<_hx_aggregator_info>() : it->second;
}

// The list per GUID keeps each record added, while the two maps by endpoint id keep the latest
// one. The GUID and id are copied out first because the record is packed and its members may be
// unaligned.
void PluginEnvironment::addLoadedPMT(_hx_aggregator_info info) {
    const uint32_t guid = info.guid;
    const uint16_t endpointId = info.endpointId;
    loadedPMTEndpoints[guid].push_back(info);
    loadedPMTGUIDs.insert(guid);
    pmtEndpointGUIDs[endpointId] = guid;
    pmtEndpointInfo[endpointId] = info;
}
