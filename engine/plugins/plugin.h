// Base of every unit of work the engine loads from a plug-in library: its id
// within its manager, its UUID and the capabilities it advertises.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pwr {
class PluginCapability;
class SystemMetadata;
}  // namespace pwr

// Copying is disabled because the capabilities are owned through raw pointers, and two copies
// would delete the same objects. Every virtual has a default body, so a derived class overrides
// just the hooks it needs.
class Plugin {
public:
    // Metric plug-ins get the first three values for reset codes 1, 4 and 5, and RESET_OTHER for
    // codes such as 2, 3, 6 or 40.
    enum ResetReason : int {
        RESET_SYSTEM_STATE = 0,
        RESET_STATE_4 = 1,
        RESET_STATE_5 = 2,
        RESET_OTHER = 5,
    };

    explicit Plugin(const std::string& uuid);
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    // Deletes the capabilities up to the first null entry.
    virtual ~Plugin();

    virtual void getVersion(std::vector<std::pair<std::string, std::string>>& out);
    virtual void handleBroadcastOption(const std::string& option);
    // In metric plug-ins an answer of 1 drops the record being processed and 0 lets it through;
    // the default is 1.
    virtual uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system);
    // Unlike reset, 1 lets the record through here and 2 stops it; the default is 1.
    virtual uint8_t pmtDevReset(uint32_t device, uint64_t tsc, const pwr::SystemMetadata& system);
    virtual void addCapability(pwr::PluginCapability* capability);
    virtual void notifyCommandlineParamsSet_i();

    void getAllCapabilities(std::vector<pwr::PluginCapability*>& out, const std::string& name) const;
    // This form passes an empty value list to the requirements.
    void getCapabilitiesFor(std::vector<pwr::PluginCapability*>& out, const std::string& name,
                            const pwr::SystemMetadata& system) const;
    void getCapabilitiesFor(std::vector<pwr::PluginCapability*>& out, const std::string& name,
                            const pwr::SystemMetadata& system,
                            const std::vector<std::pair<std::string, std::string>>& values) const;

    int32_t getId() const { return m_id; }
    void setId(int32_t id) { m_id = id; }
    const std::string& getUUID() const { return m_uuid; }
    // May contain null entries, which the capability queries skip but a direct reader must check
    // for.
    const std::vector<pwr::PluginCapability*>& getCapabilities() const { return m_capabilities; }
    const std::string& getCommandlineParams() const { return m_commandlineParams; }
    void setCommandlineParams(const std::string& params) { m_commandlineParams = params; }

private:
    // Stays -1 until setId is called.
    int32_t m_id = -1;
    std::string m_uuid;
    std::vector<pwr::PluginCapability*> m_capabilities;
    std::string m_commandlineParams;
};
