// The engine's entry to its configuration files, as the system model uses it:
// the platform whose model specifiers match a (specifier key, value) pair.
// Without parsed configuration files no platform matches.
#pragma once

#include <string>
#include <utility>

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

protected:
    HXConfigFileParser() = default;
};

}  // namespace pwr
