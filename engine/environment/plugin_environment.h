// Process-wide state the engine shares with its components and plug-in
// libraries: logging configuration and loggers, base directory, reference
// clock, writer stream, topology, system-reset records and telemetry-endpoint
// bookkeeping. Created by the controller's set-up; reached through g_pluginEnvironment.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "environment/hx_aggregator_info.h"

namespace pwr {
class Logger;
class HXClockSource;
class TopTree;
}  // namespace pwr
class WriterStream;
class TopologyManager;

// The routing bytes of a raw driver record.
struct id_config_t {
    uint8_t pluginId;
    uint8_t metricId;
    uint8_t messageId;

    bool operator<(const id_config_t& o) const {
        return std::tie(pluginId, metricId, messageId) < std::tie(o.pluginId, o.metricId, o.messageId);
    }
};

struct reset_record_t {
    uint8_t pluginId;
    uint8_t metricId;
    uint8_t messageId;
    uint64_t tsc;

    bool operator<(const reset_record_t& o) const {
        return std::tie(pluginId, metricId, messageId, tsc) <
               std::tie(o.pluginId, o.metricId, o.messageId, o.tsc);
    }
};

class PluginEnvironment {
public:
    PluginEnvironment() = default;
    ~PluginEnvironment() = default;
    PluginEnvironment(const PluginEnvironment&) = delete;
    PluginEnvironment& operator=(const PluginEnvironment&) = delete;

    // A non-empty text is taken as is; an empty one gives the running program's directory and "/".
    void setHalvorixDirectory(const std::string& directory);

    // The installed file-output logger, or a new file logger (owned by the caller); null for a null path.
    pwr::Logger* getFileOutputHandle(const char* path) const;

    // Records whether the message of `id` at `tsc` is the first after a system
    // state change (or arrives while the state is 4 or 5).
    bool checkAndRecordReset(id_config_t id, uint64_t tsc);
    uint32_t isSystemReset(uint8_t pluginId, uint8_t metricId, uint8_t messageId, uint64_t tsc) const;

    std::vector<uint32_t> getSupportedPMTPlatformGUIDs(const std::string& platform) const;
    std::vector<uint32_t> getLoadedPMTPlatformGUIDs(const std::string& platform) const;
    void addSupportedPMTPlatformGUID(const std::string& platform, uint32_t guid);
    void addLoadedPMTPlatformGUID(const std::string& platform, uint32_t guid);
    std::vector<_hx_aggregator_info> getLoadedPMTEndpoints(uint32_t guid) const;
    void addLoadedPMT(_hx_aggregator_info info);

    int32_t debugLevel = 1;
    pwr::Logger* errorLogger = nullptr;
    pwr::Logger* outputLogger = nullptr;
    pwr::Logger* nullLogger = nullptr;
    pwr::Logger* dataLogger = nullptr;
    pwr::Logger* fileOutputLogger = nullptr;
    pwr::HXClockSource* referenceClock = nullptr;
    WriterStream* writerStream = nullptr;
    std::set<std::string> selectedFeatures;
    std::string baseDirectory;
    float clockToBaseFreqRatio = 1.0f;
    float clockFreqMHz = 0.0f;
    std::map<uint64_t, uint32_t> systemStates;
    std::map<reset_record_t, uint32_t> resetRecords;
    std::map<id_config_t, uint64_t> lastMessageTsc;
    TopologyManager* topologyManager = nullptr;
    pwr::TopTree* cpuTopology = nullptr;
    std::set<std::string> enabledLogTags;
    std::deque<std::string> queuedTextMessages;
    std::set<uint32_t> loadedPMTGUIDs;
    std::map<uint32_t, std::vector<_hx_aggregator_info>> loadedPMTEndpoints;
    std::map<uint16_t, _hx_aggregator_info> pmtEndpointInfo;
    std::map<std::string, std::vector<uint32_t>> supportedPMTPlatformGUIDs;
    std::map<std::string, std::vector<uint32_t>> loadedPMTPlatformGUIDs;
    std::map<uint16_t, uint32_t> pmtEndpointGUIDs;
    std::map<uint32_t, uint32_t> forcedPMTGUIDs;
    std::map<uint64_t, std::vector<uint32_t>> pmtDeviceResets;
    std::map<std::string, std::unordered_set<uint32_t>> discontinuedPMTGUIDs;
};

extern PluginEnvironment* g_pluginEnvironment;
