// Base of the engine's five plug-in managers: a registry of plug-ins by id
// (1, 2, 3 ... in registration order within the manager), the UUID check every
// plug-in must pass, and the operations every manager offers.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json_fwd.hpp>

class Plugin;
namespace pwr {
class HXConfigFileParser;
class SystemMetadata;
}  // namespace pwr

class Manager {
public:
    using PluginMap = std::map<int32_t, Plugin*>;

    Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    // Forgets the plug-ins; they are not deleted.
    virtual ~Manager() = default;

    // Gives the plug-in the next id; throws std::runtime_error with the fatal
    // text when its UUID is invalid.
    virtual void registerPlugin(Plugin* plugin);
    // Empties the plug-in's entry; walks in id order stop there.
    virtual void unregisterPlugin(Plugin* plugin);
    virtual void getUsage(std::ostringstream& out, const pwr::HXConfigFileParser* parser,
                          const pwr::SystemMetadata& system, const std::string& platformName, bool showHidden,
                          nlohmann::json* json) const;
    virtual void setCommandlineParams(const std::map<std::string, std::string>& parameters) const;
    // Passes the option to the registered plug-ins in id order.
    virtual void broadcastOption(const std::string& option);

    // 8-4-4-4-12 hexadecimal digits, version '1'..'5', variant '8', '9', 'a' or
    // 'b'; or the nil UUID.
    static bool isValidUUID_i(const std::string& uuid);
    // The next run of characters other than '-' from `position`; -1 at the end.
    static int getNextSegment_i(std::string& segment, size_t& position, const std::string& uuid);

    const PluginMap& getPlugins() const { return m_plugins; }
    int32_t getLastId() const { return m_lastId; }

private:
    int32_t m_lastId = 0;
    PluginMap m_plugins;
};
