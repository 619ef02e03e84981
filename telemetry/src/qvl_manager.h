// The library's one session manager: owns the loaded collectors and drives
// them for every session function, keeps the capability map, applies
// configurations with capability routing, and stands between the collectors'
// data callbacks and the application's callback.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "capabilities_json_generator.h"
#include "capability_map.h"
#include "collector_factory.h"
#include "qvl_context.h"
#include "unified_config_parser.h"

namespace qv::core {

class Manager {
public:
    using Topology = std::map<collector_api::CollectorIdentifier, std::vector<std::unique_ptr<collector_api::Device>>>;
    using RequestGroups = std::unordered_map<Collector*, std::vector<collector_api::CapabilityRequest>>;

    static Manager& Instance();

    Manager();
    explicit Manager(std::unique_ptr<CollectorFactory> factory);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void LoadCollectors(std::unique_ptr<CollectorFactory> factory);

    void Initialize();
    const std::string& GetCapabilitiesJson();
    void SetDataCallback(collector_api::DataCallback callback, void* userData);
    void Configure(const char* text);
    void Start();
    void StartPaused();
    void Stop();
    void Pause();
    void Resume();
    void AggregateData();
    void Destroy();
    const Topology& GetTopology();

    static void InterceptDataCallback(_qvlDataBundle* bundle, void* userData);
    // The process is ending (exit() or a return from main): from now on no
    // bundle reaches the application's callback, whose user data may have gone
    // with main's frame, and a delivery another thread has in the callback is
    // waited for. Registered as an exit handler at the first start.
    static void EndDeliveryAtExit();

    // Capability routing, used by Configure.
    RequestGroups DispatchCapabilityRequestsToCollectors(const std::vector<collector_api::CapabilityRequest>& requests);
    Collector* GetCollectorForCapability(const collector_api::CapabilityRequest& request);
    Collector* ForwardUnadvertisedCapability(const collector_api::CapabilityRequest& request);
    bool AdvertisesAnyCapability(const Collector* collector) const;

    bool IsInitialized() const { return m_initialized; }
    // Whether a collection of this session is alive: it runs, or it stopped with
    // files to aggregate that were not aggregated yet. A forked child inherits
    // the session's state but not its collection; it may not begin its own
    // while this holds.
    bool HoldsCollection() const;
    const std::vector<std::unique_ptr<Collector>>& Collectors() const { return m_collectors; }

private:
    struct ApplicationCallback {
        collector_api::DataCallback callback = nullptr;
        void* userData = nullptr;
    };
    using CollectorCall = int (collector_api::CollectorAPI::*)();

    std::vector<Collector*> GetCurrentlyInitializedCollectors() const;
    std::vector<Collector*> GetCurrentlyConfiguredCollectors() const;
    void EnsureInitialized() const;
    static collector_api::CollectorAPI* GetCollectorAPIHandle(const Collector& collector);
    void PublishQvlContextToCollector(Collector& collector);
    static void InitializeCollector(Collector& collector);
    void RegisterCollectorCapabilities(Collector& collector);
    void UndoPartialInitialize(const std::vector<Collector*>& done);
    int ConfigurePlugin(Collector& collector, const collector_api::CollectionConfiguration& configuration);
    void ClearConfiguredFlags();
    void ClearInitializedFlags();
    Collector* FindInitializedCollectorByName(const std::string& name) const;
    // What FanOut does beside the call: mark the collectors that answered 0 as
    // started (and remember a start that failed before any succeeded:
    // Collector::NoteStart); clear the started mark
    // of those that stopped (0, 10, 20, or 27 and 65535: the collection had failed);
    // answer "not ready" for a collector whose start failed without asking it
    // (kNeedsRun: only a collection that ran can be aggregated);
    // count 20 ("not supported") as the failure it is for an operation that
    // only means something when the collector performs it (pause, resume,
    // start paused), where the application would otherwise wait for data.
    enum FanOutFlags : unsigned { kMarksStarted = 1, kClearsStarted = 2, kNeedsSupport = 4, kNeedsRun = 8 };
    // Calls one operation on every configured collector; 0 (and 20 unless
    // kNeedsSupport) succeed, the first other code is thrown after all were
    // called. With no collector configured, `nothingConfigured` is thrown
    // unless it is 0.
    void FanOut(CollectorCall call, unsigned flags, int nothingConfigured);
    void StoreApplicationCallback(collector_api::DataCallback callback, void* userData);
    ApplicationCallback LoadApplicationCallback() const;

    QvlContext m_context;
    std::unique_ptr<CollectorFactory> m_factory;
    std::vector<std::unique_ptr<Collector>> m_collectors;
    CapabilityMap m_capabilities;
    std::string m_capabilitiesJson;
    UnifiedConfigParser m_parser;
    CapabilitiesJsonGenerator m_jsonGenerator;
    Topology m_topology;
    bool m_topologyBuilt = false;
    bool m_initialized = false;
    // The current configuration is a file-mode one: its collection leaves files
    // for its aggregation.
    bool m_writesFiles = false;
    // The last collection of the current configuration was aggregated.
    bool m_aggregated = false;
    mutable std::mutex m_callbackMutex;
    ApplicationCallback m_callback;
};

// "[qvl] <name>: lifecycle call failed with code <n>" on standard error.
void ReportCollectorResult(const std::string& name, int code);

}  // namespace qv::core
