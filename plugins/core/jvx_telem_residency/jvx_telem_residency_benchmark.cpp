// Records per second through the data-centre GPU residency plug-in: one card
// and three tile endpoints with 16 state counters each (64 words a record), a
// default state and recorded resets, as a 1 ms telemetry poll delivers them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_test_support.h"
#include "benchmark_size.h"
#include "jvx_telem_residency/jvx_telem_residency.h"
#include "testing/metric_plugin_harness.h"

namespace {

constexpr int c_metricId = 2;  // "dgfx-vf0-cstate"
constexpr uint16_t c_endpoints[] = {1, 2, 3, 4};
constexpr int c_countersPerEndpoint = 16;
constexpr uint64_t c_stepTicks = 1000;

void BM_JvxResidencyRecords(benchmark::State& state) {
    const auto records = hxbench::inputSize(static_cast<uint64_t>(state.range(0)), uint64_t{2000});
    uint64_t points = 0;
    int failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        hxtest::MetricPluginHarness harness;
        harness.environment().debugLevel = 0;
        harness.writer().quiet = true;
        JvxTelemResidency plugin;
        const int setUp = harness.initializeCollection(plugin, "dgfx-vf0-cstate",
                                                       {{"RC_XTAL-CLOCK", "1000"}, {"RC_DEFAULT-STATE", "RC0"}});
        failed |= setUp != 0 && setUp != 2;
        std::vector<hxtest::TelemCounter> counters;
        for (const uint16_t endpoint : c_endpoints) {
            hxtest::addEndpoint(harness, endpoint, endpoint == 1 ? 0x41fe79a4 : 0xb15a0edc, 0x0003);
            for (int c = 0; c < c_countersPerEndpoint; ++c) {
                counters.push_back({endpoint, "31:0", "RC" + std::to_string(c + 1)});
            }
        }
        hxtest::addTelemMessage(harness, c_metricId, "PMT-DGFX-VF0-CSTATE", counters);
        harness.addReset(c_metricId, 0, 1, 1);
        std::vector<uint8_t> payload(counters.size() * 8);
        for (uint64_t r = 0; r < records; ++r) {
            for (size_t i = 0; i < counters.size(); ++i) {
                const uint64_t word = r * (10 + i % 16);  // each state takes a small share of the interval
                std::memcpy(payload.data() + i * 8, &word, 8);
            }
            harness.addRecord(2000 + r * c_stepTicks, 0, c_metricId, 0, payload);
        }
        state.ResumeTiming();
        for (const int result : harness.run(plugin)) failed |= result;
        points += harness.writer().metricCalls;
    }
    // Once, after the timed runs: every run went through and published points.
    if (failed != 0 || points == 0) {
        state.SkipWithError("the plug-in failed or published nothing");
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records));
    state.counters["points_per_iteration"] = static_cast<double>(points) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JvxResidencyRecords)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
