// Collector plug-in for qvmon's end-to-end tests: advertises the capabilities
// of the shipped configurations and, once started, delivers a bundle of three
// fixed metrics every 100 ms from its own thread. Environment switches:
//   QVMON_FEED_FAIL=<slot>=<code|throw>[,...]  a slot returns that code or throws
//   QVMON_FEED_RAISE=<slot>=<signal>           a slot raises that signal first
//   QVMON_FEED_TRACE=1                         each slot writes "feed: <slot>" to stderr
//   QVMON_FEED_EXTRA=<n>                       n more metrics per bundle, for load measurements
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "collector_api.h"

namespace {

using namespace collector_api;

// 100 ms in nanoseconds, used both as the wait between bundles and as the duration stamped on each
// record.
constexpr std::uint64_t kPeriodNs = 100000000ULL;
constexpr std::uint32_t kNoPid = 0xFFFFFFFFu;

struct FeedMetric {
    const char* name;
    const char* device;
    const char* descriptor;
    const char* unit;
    std::uint32_t pid;
    double value;
};

// The third row carries terminal escapes, a carriage return, a real pid and a NaN, to put hostile
// text and a non-finite value through the consumer. A row's position matters: it forms the
// metric's id and selects its value in ValueOf.
const FeedMetric kFixedMetrics[] = {
    {"cpu-frequency", "cpu0", "avg", "MHz", kNoPid, 2400.0},
    {"cpu-frequency", "cpu1", "avg", "MHz", kNoPid, 1800.5},
    {"evil\x1b[2Jname", "dev\r", "d", "u\x1b[31m", 4242, std::numeric_limits<double>::quiet_NaN()},
};

// The fixed metrics, then the extra ones the environment asks for.
std::vector<MetricDescriptionRecord> Descriptions() {
    std::vector<MetricDescriptionRecord> result;
    for (const FeedMetric& m : kFixedMetrics) {
        result.push_back({0, m.name, m.device, m.descriptor, m.unit, "", m.pid, kNoPid});
    }
    const char* extra = std::getenv("QVMON_FEED_EXTRA");
    // Text that does not start with a number parses as 0 and so adds no extra metrics.
    const unsigned long count = extra != nullptr ? std::strtoul(extra, nullptr, 10) : 0;
    // Each name and device pair is distinct: a count of 250 gives load-0 to load-99 on cpu0 and
    // again on cpu1, then load-0 to load-49 on cpu2.
    for (unsigned long i = 0; i < count; ++i) {
        result.push_back({0, "load-" + std::to_string(i % 100), "cpu" + std::to_string(i / 100), "avg", "%", "",
                          kNoPid, kNoPid});
    }
    for (std::size_t i = 0; i < result.size(); ++i) {
        // The collector id fills the upper 32 bits and the position the lower ones, so collector
        // id 5 at position 2 would give 0x500000002. Widening before the shift keeps the upper
        // half from being lost.
        result[i].id = (std::uint64_t{kHalvorixIdentifier.collector_id} << 32) | i;
    }
    return result;
}

// Metrics past the fixed table report their own index, so with three fixed rows the first extra
// metric has the value 3.0.
double ValueOf(std::size_t index) {
    return index < std::size(kFixedMetrics) ? kFixedMetrics[index].value : static_cast<double>(index);
}

// The value of <slot>=<value> in a comma-separated environment list, or "".
std::string Switch(const char* variable, const std::string& slot) {
    const char* list = std::getenv(variable);
    if (list == nullptr) return "";
    std::istringstream entries(list);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        const auto eq = entry.find('=');
        // Entries without an equals sign are skipped and the first match wins: for
        // Initialize=3,Destroy=throw the slot Destroy yields throw.
        if (eq != std::string::npos && entry.substr(0, eq) == slot) return entry.substr(eq + 1);
    }
    return "";
}

// Common exit of the slots that can be made to fail. The trace is written and flushed first, so
// the slot shows on stderr even if the raised signal then ends the process; the failure switch is
// read last. A signal or code that is not a number makes std::stoi throw.
int Answer(const std::string& slot, const std::string& detail = "") {
    if (std::getenv("QVMON_FEED_TRACE") != nullptr) {
        std::cerr << "feed: " << slot << detail << std::endl;
    }
    const std::string signal_number = Switch("QVMON_FEED_RAISE", slot);
    if (!signal_number.empty()) {
        std::raise(std::stoi(signal_number));
    }
    const std::string fail = Switch("QVMON_FEED_FAIL", slot);
    if (fail == "throw") throw std::runtime_error(slot + " failed");
    return fail.empty() ? result::kSuccess : std::stoi(fail);
}

std::uint64_t WallClockNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Control calls arrive on the caller's thread while Feed delivers bundles on thread_. mutex_
// guards stop_, callback_ and user_data_, which both sides touch. descriptions_ is rewritten only
// after StopFeed has joined the old thread, and before a new one starts.
class FeedCollector : public CollectorAPI {
public:
    // Joins the feed first, because destroying a std::thread that is still joinable terminates the
    // process.
    ~FeedCollector() override { StopFeed(); }

    CollectorIdentifier GetCollectorIdentifier() override { return kHalvorixIdentifier; }
    int Initialize() override { return Answer("Initialize"); }
    std::vector<std::unique_ptr<Device>> GetDevices() override { return {}; }
    std::vector<CollectionCapability> GetCapabilities() override {
        return {{"cpu-frequency-continuous", "CPU frequency", "MHz"},
                {"cpu-core-cstate-continuous", "Core C-state residency", "%"},
                {"cpu-pkgc-continuous", "Package C-state residency", "%"}};
    }
    int ConfigureCollection(const CollectionConfiguration& configuration) override {
        return Answer("ConfigureCollection",
                      " interval=" + std::to_string(configuration.collection_params.sampling_interval_in_ns));
    }
    int SetDataCallback(DataCallback callback, void* user_data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = callback;
        user_data_ = user_data;
        // The callback is already stored here, so a forced failure code does not undo the
        // registration.
        return Answer("SetDataCallback");
    }
    int StartCollection() override {
        // Asked before anything changes, so a forced failure leaves a running feed and its
        // descriptions as they were.
        const int rc = Answer("StartCollection");
        if (rc != result::kSuccess) return rc;
        // A restart has to end the old thread first: it reads descriptions_, which is about to be
        // replaced, and assigning to a joinable std::thread terminates the process.
        StopFeed();
        RegisterDescriptions();
        std::lock_guard<std::mutex> lock(mutex_);
        // StopFeed left the flag set, and the new thread would exit at its first check without
        // this reset. The lock makes Feed wait until thread_ has been assigned.
        stop_ = false;
        thread_ = std::thread([this] { Feed(); });
        return rc;
    }
    int StartCollectionPaused() override { return result::kNotSupported; }
    int StopCollection() override {
        // The feed ends before Answer runs, so a forced code or exception still leaves no thread
        // behind. Destroy keeps the same order.
        StopFeed();
        return Answer("StopCollection");
    }
    int AggregateData() override { return result::kNotSupported; }
    int PauseCollection() override { return result::kNotSupported; }
    int ResumeCollection() override { return result::kNotSupported; }
    int Destroy() override {
        StopFeed();
        return Answer("Destroy");
    }
    // Has to come before StartCollection for the descriptions to reach the registry, as that is
    // where they are registered.
    void SetQvlContext(IQvlContext* context) override { context_ = context; }

private:
    void RegisterDescriptions() {
        descriptions_ = Descriptions();
        // Without a context nothing is registered, yet Feed still delivers records carrying these
        // ids.
        if (context_ == nullptr) return;
        for (const MetricDescriptionRecord& d : descriptions_) {
            context_->GetMetricDescriptionRegistry()->Register(d);
        }
    }

    void Feed() {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for returns the predicate's value: false after a full period, which delivers a
        // bundle, and true once stop_ is set, which ends the loop. The first bundle therefore
        // comes 100 ms after the start, and a stop does not wait out the period.
        while (!cv_.wait_for(lock, std::chrono::nanoseconds(kPeriodNs), [this] { return stop_; })) {
            // Lives for one pass only, so the callback must copy whatever it wants to keep.
            _qvlDataBundle bundle;
            const std::uint64_t now = WallClockNs();
            for (std::size_t i = 0; i < descriptions_.size(); ++i) {
                bundle.records.push_back(MetricRecord{descriptions_[i].id, now, kPeriodNs, ValueOf(i)});
            }
            bundle.count = static_cast<std::uint32_t>(bundle.records.size());
            // Copied under the lock and called without it, so that a slow callback does not block
            // SetDataCallback or the setting of stop_.
            const DataCallback callback = callback_;
            void* const user_data = user_data_;
            lock.unlock();
            if (callback != nullptr) callback(&bundle, user_data);
            std::memset(bundle.magic, 0, sizeof(bundle.magic));
            lock.lock();
        }
    }

    // Once this returns, no callback is running and none will follow until the next start. It does
    // nothing harmful when no thread exists, so callers need not check. It must not be called from
    // the data callback, which runs on the very thread being joined.
    void StopFeed() {
        {
            // Setting the flag under the mutex prevents a lost wake-up between Feed's check and
            // its wait. The scope ends before the join because Feed needs the mutex to wake and
            // leave.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
    DataCallback callback_ = nullptr;
    void* user_data_ = nullptr;
    IQvlContext* context_ = nullptr;
    std::vector<MetricDescriptionRecord> descriptions_;
};

FeedCollector* g_collector = nullptr;

}  // namespace

// Creates the collector on first use and returns the same object until it is freed. The pointer
// stays owned here, so callers must not delete it.
extern "C" collector_api::CollectorAPI* GetCollectorAPIHandle() {
    if (g_collector == nullptr) g_collector = new FeedCollector();
    return g_collector;
}

// Deleting joins the feed thread through the destructor. A call without a collector is harmless,
// and clearing the pointer lets the next request build a new one.
extern "C" void FreeCollectorAPIHandle() {
    delete g_collector;
    g_collector = nullptr;
}
