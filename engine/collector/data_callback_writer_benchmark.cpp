// Throughput of the data-callback writer: metric values converted, numbered,
// packed into one bundle per period and delivered to a callback on the
// writer's own thread. Items are delivered metric values.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/test_loggers.h"
#include "collector/data_callback_writer.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "messages/data_element.h"
#include "system/system_metadata.h"

namespace {

// Atomic because the writer's delivery thread adds to it while the benchmark thread polls it.
std::atomic<uint64_t> g_delivered{0};

void Count(_qvlDataBundle* bundle, void*) { g_delivered += bundle->count; }

// Accepts each description and stores nothing, so registration adds little beyond the call itself.
struct NullRegistry : collector_api::IMetricDescriptionRegistry {
  int Register(const MetricDescriptionRecord&) override { return 0; }
};

// One period: `metrics` metric messages of `cores` x 4 residency states each.
void BM_DataCallbackPeriod(benchmark::State& state) {
  const int metrics = static_cast<int>(state.range(0));
  const int cores = static_cast<int>(state.range(1));
  hxtest::ScopedEnvironment environment{0};
  pwr::UniqueId::initialize();
  {
    // Owns the elements that the raw pointers below refer to; the same elements serve every metric
    // and period, so they must outlive the loop.
    std::vector<std::unique_ptr<pwr::DataElement>> owned;
    std::vector<pwr::DataElement*> elements;
    const char* states[] = {"C0", "C1", "C6", "C7"};
    for (int c = 0; c < cores; ++c) {
      const pwr::EntityHandle* core = pwr::EntityHandle::create("Core_" + std::to_string(c), nullptr);
      for (const char* name : states) {
        owned.push_back(std::make_unique<pwr::DataElement>(
            core, pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""))));
        // A quarter of the duration set next, so the four states of a core add up to its whole
        // interval.
        owned.back()->setValue(250000.0);
        owned.back()->setDuration_i(1000000);
        elements.push_back(owned.back().get());
      }
    }
    std::vector<std::string> names;
    for (int m = 0; m < metrics; ++m) names.push_back("Metric " + std::to_string(m));

    NullRegistry registry;
    pwr::SystemMetadata system;
    DataCallbackWriter writer;
    // Reset before delivery starts, since the function can run several times in one process and
    // the counter outlives each run.
    g_delivered = 0;
    writer.SetDataCallback(&Count, nullptr, &registry);
    uint64_t produced = 0;
    for (auto _ : state) {
      for (const std::string& name : names) {
        QvlWriter::MetricView view;
        view.name = name;
        view.type = pwr::Metric::SampledResidency;
        view.quantity = pwr::Quantity::time();
        view.timestamp = QvlWriter::GetTimestampInTicks();
        view.elements = &elements;
        writer.ConvertMetric(view);
      }
      writer.flushContinuousResults(system);
      // Metric name, core and state together differ for each value in a period, so none are
      // combined and the counts can match exactly: 8 metrics x 4 cores x 4 states give 128.
      produced += elements.size() * names.size();
    }
    // Once, after the timed periods: every value converted reaches the callback.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_delivered.load() < produced && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Read before fini, which delivers whatever is still queued and would hide a missed deadline.
    const uint64_t delivered = g_delivered.load();
    if (writer.fini() != 0 || delivered != produced) {
      const std::string why = std::to_string(delivered) + " of " + std::to_string(produced) + " values delivered";
      state.SkipWithError(why.c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(produced));
  }
  // The inner block has already destroyed the writer and the elements, which were created after
  // initialize.
  pwr::UniqueId::destroy();
}

// Arguments are metrics, then cores: 128, 8,192 and 131,072 values per period. Rates use wall
// time, as delivery runs on another thread.
BENCHMARK(BM_DataCallbackPeriod)->Args({8, 4})->Args({32, 64})->Args({128, 256})->UseRealTime();

}  // namespace
