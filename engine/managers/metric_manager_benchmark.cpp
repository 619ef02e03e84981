// Post-processing rate: records per second routed by the metric manager's two
// passes to a metric plug-in that does nothing with them.
#include <benchmark/benchmark.h>

#include "benchmark_size.h"
#include "environment/plugin_environment.h"
#include "managers/metric_manager.h"
#include "managers/testing/recording_plugins.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"

namespace {

// The three callbacks do no work and return 0, so the measured time is the manager's own.
// DoNotOptimize makes the compiler treat the message pointer as used.
class NoopMetric : public MetricPlugin {
public:
    NoopMetric() : MetricPlugin("11111111-1111-4111-8111-111111111111") {}
    int initReports(WriterStream*, const pwr::SystemMetadata&) override { return 0; }
    int finalizeReports() override { return 0; }
    int process(const pwr::SystemMetadata&, const hx_driver_msg* msg) override {
        benchmark::DoNotOptimize(msg);
        return 0;
    }
};

void BM_ProcessRecords(benchmark::State& state) {
    PluginEnvironment environment;
    // The global borrows a stack object, so it is set back to null before the function returns and
    // the pointer could dangle.
    g_pluginEnvironment = &environment;
    NoopMetric plugin;
    MetricManager manager;
    manager.registerPlugin(&plugin);
    pwr::SystemMetadata system;
    system.pluginIds = {{plugin.getId(), plugin.getUUID()}};
    system.startTsc = 0;
    // Together with a start of 0 this spans the whole 64-bit range, so no timestamp falls outside
    // the window.
    system.stopTsc = ~0ULL;
    pwr::MsgMetadata msg(plugin.getId(), 0, 0);
    std::vector<pwr::Metadata*> metadata{&msg};

    const auto lanes = static_cast<uint16_t>(state.range(1));
    auto buffer = hxtest::makeBuffer(lanes);
    const auto records = hxbench::inputSize(static_cast<uint64_t>(state.range(0)), uint64_t{20000});
    for (uint64_t i = 0; i < records; ++i) {
        // Deals the records round-robin: with 8 lanes record 9 goes to lane 1, with 1 lane they
        // all land on lane 0.
        const auto cpu = static_cast<uint16_t>(i % lanes);
        const auto bytes = hxtest::rawRecord(i, cpu, static_cast<uint8_t>(plugin.getId()), 0, 0,
                                             {1, 2, 3, 4, 5, 6, 7, 8});
        buffer->put_msg(hxtest::asMsg(bytes), cpu);
    }
    // The buffer is filled once, outside the timed loop, and processed again in each iteration,
    // hence iterations times records below.
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.process(nullptr, *buffer, system, metadata, "", {}, false));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records));
    g_pluginEnvironment = nullptr;
}
BENCHMARK(BM_ProcessRecords)->Args({2000000, 1})->Args({2000000, 8})->Unit(benchmark::kMillisecond);

}  // namespace
