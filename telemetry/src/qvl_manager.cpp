// Session manager: collector initialization, configuration, lifecycle
// fan-out, the data-callback intercept and the topology.
#include "qvl_manager.h"

#include <iostream>
#include <stdexcept>

#include "data_callback_scope.h"
#include "delivery_gate.h"
#include "process_owned.h"
#include "qvl_exceptions.h"
#include "session_generation.h"

namespace qv::core {

namespace {

constexpr int kNotSupported = collector_api::result::kNotSupported;
constexpr int kNotReady = collector_api::result::kNotReady;
constexpr int kNotRunning = collector_api::result::kNotRunning;
constexpr int kStillRunning = collector_api::result::kStillRunning;
constexpr int kCollectionFailed = collector_api::result::kCollectionFailed;
constexpr int kFailure = collector_api::result::kFailure;
constexpr int kNeedsPrivileges = collector_api::result::kNeedsPrivileges;

void ReportDisabled(const std::string& name, const std::string& detail) {
    std::cerr << "[qvl] " << name << ": disabled -- Initialize failed: " << detail << std::endl;
}

}  // namespace

void ReportCollectorResult(const std::string& name, int code) {
    std::cerr << "[qvl] " << name << ": lifecycle call failed with code " << code << std::endl;
}

// The session's collectors, capabilities and callback, which the threads of a
// collection and of an aggregation use: a forked child's exit leaves the parent's
// as they are, the collectors' handles unfreed (process_owned.h).
Manager& Manager::Instance() {
    static process_end::ProcessOwned<Manager> s_manager;
    return s_manager.get();
}

Manager::Manager() : Manager(std::make_unique<DefaultCollectorFactory>()) {}

Manager::Manager(std::unique_ptr<CollectorFactory> factory) {
    LoadCollectors(std::move(factory));
}

void Manager::LoadCollectors(std::unique_ptr<CollectorFactory> factory) {
    m_factory = std::move(factory);
    m_collectors = m_factory->CreateAll();
}

// Each collector is set up on its own: a QvlException disables that one with a line on standard
// error and the loop goes on, so the session initializes even when some collectors are unusable.
// Any other exception undoes the whole pass and reaches the caller with m_initialized still false.
void Manager::Initialize() {
    if (m_initialized) {
        return;
    }
    BumpSessionGeneration();
    m_capabilities.clear();
    std::vector<Collector*> done;
    try {
        for (const auto& collector : m_collectors) {
            try {
                PublishQvlContextToCollector(*collector);
                InitializeCollector(*collector);
                // Recorded as soon as the collector's Initialize succeeded, before its
                // capabilities are read: if that step throws something unexpected,
                // UndoPartialInitialize still destroys this collector.
                done.push_back(collector.get());
                RegisterCollectorCapabilities(*collector);
                // The mark comes last because GetCurrentlyInitializedCollectors selects on it:
                // SetDataCallback and Destroy reach only collectors that passed every step above.
                collector->MarkInitialized();
            } catch (const CollectorApiException& e) {
                // The exception carries the code as uint32_t; the cast restores the sign. A
                // collector that answered -1 is stored as 4294967295 and printed as "error code
                // -1".
                const auto code = static_cast<int32_t>(e.Code());
                ReportDisabled(collector->GetName(), code == kNeedsPrivileges
                                                         ? "requires elevated privileges (run as root / with sudo)"
                                                         : "error code " + std::to_string(code));
            } catch (const QvlException& e) {
                // A null API handle ends here, as CollectorApiUnavailableException.
                // CollectorApiException derives from QvlException too, so its handler has to stay
                // first or the code would be lost from the message.
                ReportDisabled(collector->GetName(), e.what());
            }
        }
    } catch (...) {
        UndoPartialInitialize(done);
        throw;
    }
    m_initialized = true;
}

// An unexpected failure leaves no collector half set up: those already
// initialized in this pass are destroyed again, so a retry starts clean.
void Manager::UndoPartialInitialize(const std::vector<Collector*>& done) {
    for (Collector* collector : done) {
        // The try is inside the loop so that one collector throwing from Destroy does not keep the
        // others from being destroyed, nor replace the exception Initialize is about to rethrow.
        try {
            const int code = GetCollectorAPIHandle(*collector)->Destroy();
            if (code != 0) {
                ReportCollectorResult(collector->GetName(), code);
            }
        } catch (...) {
            ReportCollectorResult(collector->GetName(), collector_api::result::kFailure);
        }
        collector->ClearInitialized();
    }
    m_capabilities.clear();
}

const std::string& Manager::GetCapabilitiesJson() {
    EnsureInitialized();
    // An empty string means "not generated yet". The text is built once per session and kept until
    // Destroy clears it; qvlGetCapabilities hands out its c_str(), so that pointer must not be
    // used past Destroy.
    if (m_capabilitiesJson.empty()) {
        m_capabilitiesJson = m_jsonGenerator.Generate(m_capabilities);
    }
    return m_capabilitiesJson;
}

void Manager::SetDataCallback(collector_api::DataCallback callback, void* userData) {
    EnsureInitialized();
    // Stored before the collectors learn of the intercept, so a bundle that arrives right after
    // registration already finds the application's callback.
    StoreApplicationCallback(callback, userData);
    int first = 0;
    for (Collector* collector : GetCurrentlyInitializedCollectors()) {
        collector_api::CollectorAPI* api = collector->GetCollectorAPIHandle();
        if (api == nullptr) {
            continue;
        }
        // Collectors get the intercept with this manager as user data, not the application's pair.
        // Replacing the callback therefore takes effect through m_callback, whatever a collector
        // answers here.
        const int code = api->SetDataCallback(&Manager::InterceptDataCallback, this);
        if (code != 0 && code != kNotSupported) {
            ReportCollectorResult(collector->GetName(), code);
            if (first == 0) first = code;
        }
    }
    if (first != 0) {
        throw CollectorApiException(static_cast<uint32_t>(first));
    }
}

void Manager::EndDeliveryAtExit() { delivery_gate::Close(); }

void Manager::InterceptDataCallback(_qvlDataBundle* bundle, void* userData) {
    auto* manager = static_cast<Manager*>(userData);
    // The null checks come before Enter, so a bundle turned away by them has not entered the gate
    // and owes it no Leave.
    if (manager == nullptr || bundle == nullptr || !delivery_gate::Enter()) {
        return;
    }
    // Leaves the gate on every way out, the early return below and an exception from the callback
    // included. A missed Leave would leave the exit-time close waiting for a delivery that is
    // already over.
    struct Inside {
        ~Inside() { delivery_gate::Leave(); }
    } inside;
    // A copy of the pair: the mutex is free again before the application's code runs, and a
    // callback is not combined with the user data of another.
    const ApplicationCallback application = manager->LoadApplicationCallback();
    if (application.callback == nullptr) {
        return;
    }
    StampBundleHeader(bundle);
    bundle->registry = manager->m_context.GetMetricDescriptionRegistry();
    // While this lives, RunLocked in qvl.cpp answers QVL_IN_DATA_CALLBACK instead of waiting for
    // the session lock. It covers only the application's call, after the bundle is stamped and
    // given its registry.
    const DataCallbackScope scope;
    application.callback(bundle, application.userData);
}

void Manager::Configure(const char* text) {
    EnsureInitialized();
    if (text == nullptr) {
        throw std::invalid_argument("config_json is null");
    }
    // Parsing and the check for running collectors come before any change, so a document rejected
    // here, or a refusal as still running, leaves the previous configuration in force.
    const nlohmann::json document = m_parser.ValidateAndParse(std::string(text));
    // A running collector would be orphaned by a new configuration: it could
    // no longer be stopped through the session.
    for (const auto& collector : m_collectors) {
        if (collector->IsStarted()) {
            throw CollectorApiException(kStillRunning);
        }
    }
    // From here on the previous configuration is gone. If reading the parameters or routing the
    // requests throws, no collector is configured and a following Start answers not ready.
    ClearConfiguredFlags();
    const collector_api::CollectionParams collection = m_parser.GetCollectionParams(document);
    const collector_api::OutputParams output = m_parser.GetOutputParams(document);
    m_writesFiles = !collection.is_continuous;
    const RequestGroups groups =
        DispatchCapabilityRequestsToCollectors(m_parser.GetCapabilityRequestsFromUnifiedConfig(document));
    // Done after routing succeeded and before the first collector is configured, so descriptions
    // registered during ConfigureCollection are kept. Pointers from
    // MetricDescriptionRegistry::Find end here.
    m_context.ClearMetricDescriptions();
    int first = 0;
    for (const auto& collector : m_collectors) {
        const auto group = groups.find(collector.get());
        // A collector that no request was routed to stays unconfigured, and FanOut then passes it
        // over for this configuration.
        if (group == groups.end()) {
            continue;
        }
        const collector_api::CollectionConfiguration configuration{collection, output, group->second};
        const int code = ConfigurePlugin(*collector, configuration);
        // A refusal does not stop the loop. If three collectors answer 5, 0 and 7, all are asked,
        // 5 is thrown, and the second one stays configured although Configure failed.
        if (code != 0 && first == 0) {
            first = code;
        }
    }
    if (first != 0) {
        throw CollectorApiException(static_cast<uint32_t>(first));
    }
}

int Manager::ConfigurePlugin(Collector& collector, const collector_api::CollectionConfiguration& configuration) {
    collector_api::CollectorAPI* api = collector.GetCollectorAPIHandle();
    if (api == nullptr) {
        return 0;
    }
    const int code = api->ConfigureCollection(configuration);
    if (code == 0) {
        collector.MarkConfigured();
    } else {
        ReportCollectorResult(collector.GetName(), code);
    }
    return code;
}

void Manager::FanOut(CollectorCall call, unsigned flags, int nothingConfigured) {
    EnsureInitialized();
    const std::vector<Collector*> configured = GetCurrentlyConfiguredCollectors();
    if (configured.empty()) {
        if (nothingConfigured != 0) {
            throw CollectorApiException(static_cast<uint32_t>(nothingConfigured));
        }
        return;
    }
    int first = 0;
    for (Collector* collector : configured) {
        collector_api::CollectorAPI* api = collector->GetCollectorAPIHandle();
        if (api == nullptr) {
            continue;
        }
        // The collector is not asked, but the others still are. The recorded not ready makes the
        // whole call throw, unless an earlier collector's code is thrown instead.
        if ((flags & kNeedsRun) != 0 && collector->StartFailed()) {
            ReportCollectorResult(collector->GetName(), kNotReady);
            if (first == 0) first = kNotReady;
            continue;
        }
        const int code = (api->*call)();
        // NoteStart receives failures as well as 0; StartFailed and StartSucceeded are asked about
        // them later, by aggregation and by HoldsCollection.
        if ((flags & kMarksStarted) != 0) collector->NoteStart(code);
        // With any other code, still running for example, the collector keeps its started mark:
        // Configure goes on refusing and HoldsCollection stays true until a later stop gets one of
        // these answers.
        if ((flags & kClearsStarted) != 0 &&
            (code == 0 || code == kNotSupported || code == kNotRunning || code == kCollectionFailed ||
             code == kFailure)) {
            collector->ClearStarted();
        }
        // The same answer counts differently by call: kNotSupported from a collector passes
        // silently under Stop, but under Pause, which sets kNeedsSupport, it is reported and
        // thrown.
        const bool fails = code != 0 && (code != kNotSupported || (flags & kNeedsSupport) != 0);
        if (fails) {
            ReportCollectorResult(collector->GetName(), code);
            if (first == 0) first = code;
        }
    }
    if (first != 0) {
        throw CollectorApiException(static_cast<uint32_t>(first));
    }
}

// With no collector configured there is nothing to start or aggregate (not
// ready); a stop, pause or resume has nothing to do and succeeds.
void Manager::Start() {
    // Reset before the fan-out, because a start that fails for one collector may have succeeded
    // for another, whose new files are then not aggregated yet.
    m_aggregated = false;
    FanOut(&collector_api::CollectorAPI::StartCollection, kMarksStarted, kNotReady);
}
void Manager::StartPaused() {
    m_aggregated = false;
    FanOut(&collector_api::CollectorAPI::StartCollectionPaused, kMarksStarted | kNeedsSupport, kNotReady);
}
void Manager::Stop() { FanOut(&collector_api::CollectorAPI::StopCollection, kClearsStarted, 0); }
void Manager::Pause() { FanOut(&collector_api::CollectorAPI::PauseCollection, kNeedsSupport, 0); }
void Manager::Resume() { FanOut(&collector_api::CollectorAPI::ResumeCollection, kNeedsSupport, 0); }
void Manager::AggregateData() {
    FanOut(&collector_api::CollectorAPI::AggregateData, kNeedsRun, kNotReady);
    // Reached only when FanOut did not throw. After a failed aggregation a file-mode collection
    // still counts as held, and a forked child is still refused.
    m_aggregated = true;
}

// Example in file mode: after Start the started mark holds it; after Stop the successful start and
// the unset m_aggregated do; after AggregateData nothing does. In continuous mode m_writesFiles is
// false, so the stop alone ends it. A forked child judges by its copy from the moment of the fork:
// what the parent stops or aggregates later does not show there.
bool Manager::HoldsCollection() const {
    if (!m_initialized) return false;
    for (const Collector* collector : GetCurrentlyConfiguredCollectors()) {
        if (collector->IsStarted() || (m_writesFiles && collector->StartSucceeded() && !m_aggregated)) return true;
    }
    return false;
}

void Manager::Destroy() {
    if (!m_initialized) {
        return;
    }
    // The collectors are destroyed while their initialized marks still select them, so the flags
    // are cleared only afterwards. A nonzero code is reported but not thrown, and the rest of the
    // session is still torn down. The collector objects stay loaded, which lets Initialize run
    // again.
    for (Collector* collector : GetCurrentlyInitializedCollectors()) {
        collector_api::CollectorAPI* api = collector->GetCollectorAPIHandle();
        if (api == nullptr) {
            continue;
        }
        const int code = api->Destroy();
        if (code != 0) {
            ReportCollectorResult(collector->GetName(), code);
        }
    }
    ClearConfiguredFlags();
    ClearInitializedFlags();
    // Cleared after the collectors were destroyed; a bundle that still arrives finds a null
    // callback in InterceptDataCallback and is dropped.
    StoreApplicationCallback(nullptr, nullptr);
    m_capabilities.clear();
    m_capabilitiesJson.clear();
    m_context.ClearMetricDescriptions();
    BumpSessionGeneration();
    m_initialized = false;
}

// Needs no initialized session: it asks every loaded collector, disabled ones included, and a null
// handle throws. The finished result is kept for the life of the manager, as Destroy does not
// clear it.
const Manager::Topology& Manager::GetTopology() {
    if (!m_topologyBuilt) {
        for (const auto& collector : m_collectors) {
            auto devices = GetCollectorAPIHandle(*collector)->GetDevices();
            // Collectors with the same identifier share one slot, and their devices are appended
            // in load order.
            auto& slot = m_topology[collector->GetIdentifier()];
            for (auto& device : devices) {
                slot.push_back(std::move(device));
            }
        }
        m_topologyBuilt = true;
    }
    return m_topology;
}

std::vector<Collector*> Manager::GetCurrentlyInitializedCollectors() const {
    std::vector<Collector*> result;
    for (const auto& collector : m_collectors) {
        if (collector->IsInitialized()) result.push_back(collector.get());
    }
    return result;
}

// The result keeps the order of m_collectors, which decides whose code is the "first" one FanOut
// throws.
std::vector<Collector*> Manager::GetCurrentlyConfiguredCollectors() const {
    std::vector<Collector*> result;
    for (const auto& collector : m_collectors) {
        if (collector->IsConfigured()) result.push_back(collector.get());
    }
    return result;
}

void Manager::EnsureInitialized() const {
    if (!m_initialized) {
        throw SessionNotInitializedException();
    }
}

// The throwing form, for setup, its undoing and the topology. Calls that tolerate a missing handle
// ask the collector itself and skip a null.
collector_api::CollectorAPI* Manager::GetCollectorAPIHandle(const Collector& collector) {
    collector_api::CollectorAPI* api = collector.GetCollectorAPIHandle();
    if (api == nullptr) {
        throw CollectorApiUnavailableException();
    }
    return api;
}

void Manager::PublishQvlContextToCollector(Collector& collector) {
    // The collector gets a pointer into this manager. m_context is declared before m_collectors,
    // so it is destroyed after them.
    GetCollectorAPIHandle(collector)->SetQvlContext(&m_context);
}

void Manager::InitializeCollector(Collector& collector) {
    const int code = GetCollectorAPIHandle(collector)->Initialize();
    if (code != 0) {
        throw CollectorApiException(static_cast<uint32_t>(code));
    }
}

void Manager::RegisterCollectorCapabilities(Collector& collector) {
    for (const collector_api::CollectionCapability& capability : GetCollectorAPIHandle(collector)->GetCapabilities()) {
        // One capability may be advertised by several collectors; they are listed in the order
        // they were initialized.
        m_capabilities[capability].push_back(&collector);
    }
}

void Manager::ClearConfiguredFlags() {
    for (const auto& collector : m_collectors) {
        collector->ClearConfigured();
    }
}

void Manager::ClearInitializedFlags() {
    for (const auto& collector : m_collectors) {
        collector->ClearInitialized();
        collector->ClearStarted();
    }
}

void Manager::StoreApplicationCallback(collector_api::DataCallback callback, void* userData) {
    // Deliveries read the pair without the session lock, so it has a mutex of its own.
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_callback = ApplicationCallback{callback, userData};
}

Manager::ApplicationCallback Manager::LoadApplicationCallback() const {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    return m_callback;
}

}  // namespace qv::core
