// One named thing a plug-in offers (a feature, an output format, an operation
// type, ...), with the requirements the machine must meet for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/pw_set.h"

class Plugin;

namespace pwr {

class PluginRequirement;
class SystemMetadata;

class PluginCapability {
public:
    static constexpr uint64_t c_flagHidden = 0x2;
    static constexpr uint64_t c_flagContinuous = 0x4;
    // Left out of the feature list; failing to initialise it is only a warning.
    static constexpr uint64_t c_flagNotListed = 0x200;
    // Kept even when all its collected messages are constants.
    static constexpr uint64_t c_flagNoConstantCheck = 0x400;

    PluginCapability(const std::string& name, const std::string& description, bool continuous);
    PluginCapability(const PluginCapability&) = delete;
    PluginCapability& operator=(const PluginCapability&) = delete;
    virtual ~PluginCapability() = default;

    // 0 not suitable, 1 suitable without requirements, 2 every requirement holds.
    int isCapabilitySuitableFor(const SystemMetadata& system,
                                const std::vector<std::pair<std::string, std::string>>& values) const;

    const std::string& getName() const { return m_name; }
    const std::string& getDescription() const { return m_description; }
    Plugin* getPlugin() const { return m_plugin; }
    void setPlugin(Plugin* plugin) { m_plugin = plugin; }
    PWSet<std::string>& groupNames() { return m_groupNames; }
    const PWSet<std::string>& groupNames() const { return m_groupNames; }
    uint64_t getFlags() const { return m_flags; }
    void setFlags(uint64_t flags) { m_flags = flags; }
    void addRequirement(std::shared_ptr<PluginRequirement> requirement) { m_requirements.push_back(std::move(requirement)); }

private:
    std::string m_name;
    std::string m_description;
    Plugin* m_plugin = nullptr;
    PWSet<std::string> m_groupNames;
    uint64_t m_flags;
    std::vector<std::shared_ptr<PluginRequirement>> m_requirements;
};

}  // namespace pwr
