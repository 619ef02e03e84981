// The engine's entry to its configuration files: parses them once into the
// configuration parser (g_parser) and answers the queries that platform
// discovery, the metric manager and the telemetry plug-ins make afterwards.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pmt/aggr_telem_counter_info.h"

class CollectorPlugin;

namespace pwr {

class InputMsg;
class SystemMetadata;
struct ConfigCap;

class HXConfigFileParser {
public:
    virtual ~HXConfigFileParser() = default;
    HXConfigFileParser(const HXConfigFileParser&) = delete;
    HXConfigFileParser& operator=(const HXConfigFileParser&) = delete;

    static HXConfigFileParser* instance();

    // Reads `files` in order with the operation types of `collectors`; 0, or -1
    // after the first file that fails or a failed final check.
    int parse(const std::vector<std::string>& files, const std::vector<CollectorPlugin*>& collectors,
              const SystemMetadata& systemMetadata, const std::string& emulatedGUIDs);

    // The platform whose model specifiers match (key, value) best, or empty; 0.
    virtual int getPlatformName(std::string& out, const std::pair<std::string, std::string>& spec) const;
    bool isPlatformPrefixSupported(const std::string& platformString, const std::string& prefix) const;
    // The operation types of a configuration prefix that no collector of this machine can perform.
    std::set<std::string> getUnperformedOperationKinds(const std::string& prefix) const;
    // Appends the messages of `prefix` whose trigger set for `collectionType` holds one of `triggerNames`;
    // every message examined is left on that set (the last query decides what collectors read it on).
    int getMessagesFor(std::vector<InputMsg*>& out, const std::string& platformString, const std::string& prefix,
                       const std::vector<std::string>& triggerNames, int collectionType) const;
    int getCapabilitiesFor(std::vector<ConfigCap*>& out, const std::string& platformString) const;
    int getAggrTelemCounterInfo(const std::string& platformName, const std::string& counterName,
                                const std::string& fieldName, std::vector<AggrTelemCounterInfo>& out) const;

    void destroy();

protected:
    HXConfigFileParser() = default;

private:
    void destroy_i();
};

}  // namespace pwr
