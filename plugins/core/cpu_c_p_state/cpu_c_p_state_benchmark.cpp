// Post-processing rate of the C/P-state plug-in: a generated result of traced
// C-state samples and IRQ wakeups over 8 logical CPUs (4 hyper-threaded cores)
// routed by the metric manager to the plug-in, whose metrics publish to a
// counting writer, the transition accumulators and the concurrency accumulator.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "benchmark_size.h"
#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "cpu_c_p_state/cpu_c_p_state.h"
#include "managers/metric_manager.h"
#include "testing/replay_harness.h"

namespace {

constexpr int c_cpus = 8;
constexpr uint64_t c_stepTicks = 50;

void putRecord(pwr::HXBuffer& buffer, uint64_t tsc, uint16_t cpu, uint8_t pluginId, uint8_t metricId, uint8_t msgId,
               const void* payload, uint16_t length) {
    uint8_t bytes[sizeof(hx_driver_msg) + 24];
    const hx_driver_msg header{tsc, cpu, pluginId, metricId, msgId, length};
    std::memcpy(bytes, &header, sizeof(header));
    std::memcpy(bytes + sizeof(header), payload, length);
    buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(bytes), 0);
}

void BM_PostProcessCStates(benchmark::State& state) {
    hxtest::ReplayTopology topology;
    topology.coresPerPackage = 4;
    topology.threadsPerCore = 2;
    hxtest::ReplayHarness harness(topology);
    harness.environment().debugLevel = 0;
    harness.writer().quiet = true;
    harness.system().maxDetail = 1;
    harness.system().startTsc = 1;
    harness.addMetricRecord(0, {{"INFERRED-STATES", "CC1,PC0"},
                                {"INTERRUPTS", "CPU0\n9: 0 IR-IO-APIC 9-fasteoi acpi\n"}});
    harness.addMessage(2, 100, "IRQ", {"TRACEPOINT"}, {"IRQ"});
    harness.addMessage(0, 1, "HW-CPU-CSTATE", {"TRACEPOINT"}, {"CORE_CC0_FIXED_CTR", "CORE_CC6_RES", "PKG_PC6_RES"});

    const auto records = hxbench::inputSize(static_cast<uint64_t>(state.range(0)), uint64_t{20000});
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(64u << 20), 1, 0);
    const auto pluginId = static_cast<uint8_t>(harness.pluginId());
    uint64_t wakeups = 0;
    for (uint64_t i = 0; i < records; ++i) {
        const uint64_t tsc = 1000 + i * c_stepTicks;
        const auto cpu = static_cast<uint16_t>(i % c_cpus);
        if (i % 4 == 3) {
            const uint32_t irq = 9;
            putRecord(buffer, tsc, cpu, pluginId, 2, 100, &irq, sizeof(irq));
            ++wakeups;
            continue;
        }
        // Counters of the core and package as functions of time: 20% C0, 50% core C6, 30% package C6.
        const uint64_t counters[3] = {tsc / 5 + cpu, tsc / 2, tsc * 3 / 10};
        putRecord(buffer, tsc, cpu, pluginId, 0, 1, counters, sizeof(counters));
    }
    int failed = 0;
    for (auto _ : state) {
        CPUCPState plugin;
        MetricManager manager;
        manager.registerPlugin(&plugin);
        harness.system().pluginIds = {{plugin.getId(), plugin.getUUID()}};
        failed |= harness.process(manager, buffer);
        manager.unregisterPlugin(&plugin);
    }
    // Once, after the timed runs: every run went through and published points.
    if (failed != 0 || harness.writer().metricCalls == 0) {
        state.SkipWithError("post-processing failed or published nothing");
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records));
    state.counters["wakeup_records"] = static_cast<double>(wakeups);
    state.counters["points_written"] = static_cast<double>(harness.writer().metricCalls) /
                                       static_cast<double>(state.iterations());
}
BENCHMARK(BM_PostProcessCStates)->Arg(2000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
