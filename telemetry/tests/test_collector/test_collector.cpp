// Collector plug-in of the test suite: answers every slot of the collector
// interface with results, capabilities, throws and bundles that a test
// switches through the control functions of test_collector_control.h.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "collector_api.h"
#include "test_collector_control.h"

#define QVTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using collector_api::CollectorIdentifier;

struct State {
    std::mutex mutex;
    std::map<std::string, int32_t> results;
    std::map<std::string, int32_t> throws;
    bool nameOverridden = false;
    std::string name;
    std::vector<collector_api::CollectionCapability> capabilities;
    std::string callLog;
    std::string lastConfiguration;
    collector_api::IQvlContext* context = nullptr;
    collector_api::DataCallback callback = nullptr;
    void* userData = nullptr;
    std::atomic<int32_t> inFlight{0};
    std::atomic<int32_t> maxInFlight{0};
};

State& state() {
    static State s;
    return s;
}

// "lib<name>.so" of the file this code was loaded from.
std::string nameFromFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&nameFromFile), &info) == 0 || info.dli_fname == nullptr) {
        return "halvorix";
    }
    std::string file = info.dli_fname;
    file = file.substr(file.rfind('/') + 1);
    return file.substr(3, file.size() - 6);
}

CollectorIdentifier identifierFor(const std::string& name) {
    for (const CollectorIdentifier& known : {collector_api::kHalvorixIdentifier, collector_api::kZemetricsIdentifier,
                                             collector_api::kORLAIdentifier}) {
        if (known.name == name) return known;
    }
    CollectorIdentifier identifier = collector_api::kHalvorixIdentifier;
    identifier.name = name;
    return identifier;
}

void throwAs(int32_t kind, const std::string& slot) {
    switch (kind) {
        case QVTEST_THROW_RUNTIME_ERROR: throw std::runtime_error(slot + " failed");
        case QVTEST_THROW_INVALID_ARGUMENT: throw std::invalid_argument(slot + " argument");
        case QVTEST_THROW_JSON_ERROR: throw nlohmann::json::out_of_range::create(401, slot, nullptr);
        case QVTEST_THROW_NON_STANDARD: throw 42;
        default: break;
    }
}

// Logs the slot, applies a configured throw and returns the configured result.
class SlotCall {
public:
    explicit SlotCall(const char* slot) : m_slot(slot) {
        State& s = state();
        const int32_t now = ++s.inFlight;
        int32_t seen = s.maxInFlight.load();
        while (now > seen && !s.maxInFlight.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        int32_t kind = QVTEST_THROW_NONE;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.callLog += (s.callLog.empty() ? "" : ",") + m_slot;
            const auto it = s.throws.find(m_slot);
            if (it != s.throws.end()) kind = it->second;
        }
        if (kind != QVTEST_THROW_NONE) {
            --s.inFlight;
            throwAs(kind, m_slot);
        }
    }
    ~SlotCall() { --state().inFlight; }
    SlotCall(const SlotCall&) = delete;
    SlotCall& operator=(const SlotCall&) = delete;

    int32_t result() const {
        std::lock_guard<std::mutex> lock(state().mutex);
        const auto it = state().results.find(m_slot);
        return it == state().results.end() ? 0 : it->second;
    }

private:
    std::string m_slot;
};

int32_t answer(const char* slot) {
    SlotCall call(slot);
    return call.result();
}

nlohmann::json describe(const collector_api::CollectionConfiguration& configuration) {
    nlohmann::json requests = nlohmann::json::array();
    for (const auto& request : configuration.capability_requests) {
        requests.push_back({{"name", request.name}, {"collector_preference", request.collector_preference}});
    }
    return {{"sampling_interval_in_ns", configuration.collection_params.sampling_interval_in_ns},
            {"is_continuous", configuration.collection_params.is_continuous},
            {"parameters", configuration.collection_params.parameters},
            {"output_path", configuration.output_params.output_path},
            {"output_formats", configuration.output_params.output_formats},
            {"requests", requests}};
}

class TestCollector : public collector_api::CollectorAPI {
public:
    CollectorIdentifier GetCollectorIdentifier() override {
        SlotCall call("GetCollectorIdentifier");
        std::lock_guard<std::mutex> lock(state().mutex);
        return identifierFor(state().nameOverridden ? state().name : nameFromFile());
    }
    int Initialize() override { return answer("Initialize"); }
    std::vector<std::unique_ptr<collector_api::Device>> GetDevices() override {
        SlotCall call("GetDevices");
        std::vector<std::unique_ptr<collector_api::Device>> devices;
        devices.push_back(std::make_unique<collector_api::Device>());
        return devices;
    }
    std::vector<collector_api::CollectionCapability> GetCapabilities() override {
        SlotCall call("GetCapabilities");
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().capabilities;
    }
    int ConfigureCollection(const collector_api::CollectionConfiguration& configuration) override {
        SlotCall call("ConfigureCollection");
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().lastConfiguration = describe(configuration).dump();
        }
        return call.result();
    }
    int SetDataCallback(collector_api::DataCallback callback, void* userData) override {
        SlotCall call("SetDataCallback");
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().callback = callback;
            state().userData = userData;
        }
        return call.result();
    }
    int StartCollection() override { return answer("StartCollection"); }
    int StartCollectionPaused() override { return answer("StartCollectionPaused"); }
    int StopCollection() override { return answer("StopCollection"); }
    int AggregateData() override { return answer("AggregateData"); }
    int PauseCollection() override { return answer("PauseCollection"); }
    int ResumeCollection() override { return answer("ResumeCollection"); }
    int Destroy() override { return answer("Destroy"); }
    void SetQvlContext(collector_api::IQvlContext* context) override {
        SlotCall call("SetQvlContext");
        std::lock_guard<std::mutex> lock(state().mutex);
        state().context = context;
    }
};

TestCollector* g_collector = nullptr;

}  // namespace

extern "C" collector_api::CollectorAPI* GetCollectorAPIHandle() {
    SlotCall call("GetCollectorAPIHandle");
    if (g_collector == nullptr) {
        g_collector = new TestCollector();
    }
    return g_collector;
}

extern "C" void FreeCollectorAPIHandle() {
    delete g_collector;
    g_collector = nullptr;
}

QVTEST_EXPORT void qvtestReset(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.results.clear();
    s.throws.clear();
    s.nameOverridden = false;
    s.capabilities.clear();
    s.callLog.clear();
    s.lastConfiguration.clear();
    s.maxInFlight = 0;
}

QVTEST_EXPORT void qvtestSetResult(const char* slot, int32_t code) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().results[slot] = code;
}

QVTEST_EXPORT void qvtestSetThrow(const char* slot, int32_t kind) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().throws[slot] = kind;
}

QVTEST_EXPORT void qvtestSetIdentifierName(const char* name) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().nameOverridden = true;
    state().name = name;
}

QVTEST_EXPORT void qvtestAddCapability(const char* name, const char* description, const char* units) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().capabilities.push_back({name, description, units});
}

QVTEST_EXPORT const char* qvtestCallLog(void) {
    return state().callLog.c_str();
}

QVTEST_EXPORT const char* qvtestLastConfiguration(void) {
    return state().lastConfiguration.c_str();
}

QVTEST_EXPORT int32_t qvtestRegister(uint32_t index, const char* name, const char* device, const char* unit,
                                     uint32_t pid) {
    collector_api::IQvlContext* context = nullptr;
    std::string collectorName;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        context = state().context;
        collectorName = state().nameOverridden ? state().name : nameFromFile();
    }
    if (context == nullptr) return -1;
    MetricDescriptionRecord description;
    description.id = (uint64_t{identifierFor(collectorName).collector_id} << 32) | index;
    description.name = name;
    description.device = device;
    description.unit = unit;
    description.descriptor = "value";
    description.pid = pid;
    description.cpuId = 0xFFFFFFFFu;
    return context->GetMetricDescriptionRegistry()->Register(description);
}

QVTEST_EXPORT int32_t qvtestEmit(uint32_t count, const double* values, uint64_t timestamp_ns) {
    collector_api::DataCallback callback = nullptr;
    void* userData = nullptr;
    std::string collectorName;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        callback = state().callback;
        userData = state().userData;
        collectorName = state().nameOverridden ? state().name : nameFromFile();
    }
    if (callback == nullptr) return -1;
    auto bundle = std::make_unique<_qvlDataBundle>();
    const uint64_t base = uint64_t{identifierFor(collectorName).collector_id} << 32;
    for (uint32_t i = 0; i < count; ++i) {
        bundle->records.push_back(MetricRecord{base | i, timestamp_ns + i, 1000, values[i]});
    }
    bundle->count = count;
    callback(bundle.get(), userData);
    const bool stamped = std::memcmp(bundle->magic, "BDVQ", 4) == 0;
    std::memset(bundle->magic, 0, sizeof(bundle->magic));
    return stamped ? 1 : 0;
}

QVTEST_EXPORT int32_t qvtestMaxConcurrentCalls(void) {
    return state().maxInFlight.load();
}
