// A result-file format offered by a result-file plug-in, with its packed
// version (major bits 16-31, minor 8-15, patch 0-7). Never usable in a
// continuous collection.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/plugin_capability.h"

namespace pwr {

class ResultFilePluginCapability : public PluginCapability {
public:
    ResultFilePluginCapability(const std::string& name, const std::string& description, uint32_t version)
        : PluginCapability(name, description, false), m_version(version) {}

    uint32_t getVersion() const { return m_version; }

private:
    uint32_t m_version;
};

// Orders result-file capabilities by ascending version; false, with a
// warning, when either side is not a result-file capability.
struct ResultFileCapCmp {
    bool operator()(const PluginCapability* a, const PluginCapability* b) const;
};

}  // namespace pwr
