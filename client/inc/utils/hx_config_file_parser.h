// The engine's entry to its configuration files, as the system model uses it:
// the platform whose model specifiers match a (specifier key, value) pair, and
// where a telemetry counter lies on the loaded endpoints. Without parsed
// configuration files no platform matches and no counter is found.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hx_configfile_parser/parser.h"

namespace pwr {

class HXConfigFileParser {
public:
    virtual ~HXConfigFileParser() = default;
    HXConfigFileParser(const HXConfigFileParser&) = delete;
    HXConfigFileParser& operator=(const HXConfigFileParser&) = delete;

    static HXConfigFileParser* instance() {
        static HXConfigFileParser s_instance;
        return &s_instance;
    }

    // The platform whose model specifiers match (key, value) best, or empty; 0.
    virtual int getPlatformName(std::string& out, const std::pair<std::string, std::string>& spec) const {
        (void)spec;
        out.clear();
        return 0;
    }

    // One location per loaded endpoint that carries the counter; 1 when none is known.
    int getAggrTelemCounterInfo(const std::string& platformName, const std::string& counterName,
                                const std::string& fieldName, std::vector<AggrTelemCounterInfo>& out) const {
        return g_parser != nullptr ? g_parser->getAggrTelemCounterInfo(platformName, counterName, fieldName, out) : 1;
    }

protected:
    HXConfigFileParser() = default;
};

}  // namespace pwr
