// The engine's manager of collector plug-ins: gives every input message of a
// collection to the collector that serves its first operation's type,
// configures the collectors and prepares one worker thread per collector in
// use; routes immediate reads and writes outside collections.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/hx_thread.h"
#include "managers/collector_actor.h"
#include "managers/manager.h"

class CollectorPlugin;
namespace pwr {
class HXClockSource;
class InputMsg;
class Metadata;
class SystemMetadata;
}  // namespace pwr

class CollectorManager : public Manager, public pwr::HXThreadActor {
public:
    using Results = std::vector<std::pair<std::string, std::string>>;
    using Settings = std::map<std::string, std::string>;

    CollectorManager() = default;
    ~CollectorManager() override;

    // The number of worker threads prepared (not started); 0 when the
    // collection cannot run. Everything after `metadataOut` is forwarded to
    // every collector's configure.
    int configureCollectors(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                            std::vector<pwr::Metadata*>& metadataOut, const std::string& directory,
                            const std::string& resultPath, bool lowOverheadMode,
                            const std::vector<pwr::HXClockSource*>& clocks, const std::map<int, std::string>& idNames,
                            unsigned intervalMs);
    // The first registered collector offering `type` suitably for the system; null when none does.
    CollectorPlugin* getCollectorFor_i(const std::string& type, const pwr::SystemMetadata& system) const;
    bool isLowOverheadModeUsed() const { return m_lowOverheadMode; }
    bool isContinuousMode() const { return m_continuousMode; }
    void getAllCollectors(std::vector<CollectorPlugin*>& out) const;
    void getUsage(std::ostringstream& out, const pwr::HXConfigFileParser* parser, const pwr::SystemMetadata& system,
                  const std::string& platformName, bool showHidden, nlohmann::json* json) const override;
    // The manager drives no worker: every command ends the loop with result -1.
    int action(int command, unsigned long size, const void* payload, int& result) override;

    // Immediate access through the collector of the first operation's type.
    int doImmediateRead(Results& results, const pwr::InputMsg* message, const pwr::SystemMetadata& system);
    int doImmediateWrite(const pwr::InputMsg* message, const pwr::SystemMetadata& system);
    // Builds a "DUMMY" message from a clone of the collector's operation of
    // `type` with the settings ("CPU" chooses the CPU; "ALL" is refused).
    int doImmediateRead(Results& results, const std::string& type, const Settings& settings,
                        const pwr::SystemMetadata& system);
    int doImmediateWrite(const std::string& type, const Settings& settings, const pwr::SystemMetadata& system);

    const std::set<CollectorPlugin*>& getCollectorsInUse() const { return m_collectorsInUse; }
    const std::vector<std::unique_ptr<pwr::HXThread>>& getThreads() const { return m_threads; }

private:
    using MetricKey = int64_t;

    void resetCollection_i();
    bool negotiateLowOverhead_i(const std::map<int32_t, std::vector<pwr::InputMsg*>>& byCollector,
                                const pwr::SystemMetadata& system);
    int prepareThreads_i();

    std::set<CollectorPlugin*> m_collectorsInUse;
    // One actor per collector in use; the threads refer to them, so they are
    // declared first and outlive the threads.
    std::vector<std::unique_ptr<CollectorActor>> m_actors;
    std::vector<std::unique_ptr<pwr::HXThread>> m_threads;
    bool m_lowOverheadMode = false;
    bool m_continuousMode = false;
};
