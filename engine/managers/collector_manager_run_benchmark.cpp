// End of a file-road collection: bytes per second of a collector temp file
// that is finalised on another clock and rewritten on the reference clock.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/logger.h"
#include "environment/plugin_environment.h"
#include "managers/testing/run_collectors.h"

namespace {

constexpr const char* c_refClock = "8ad42930-517d-11e5-b970-0800200c9a66";
constexpr const char* c_otherClock = "5138ffc0-517d-11e5-b970-0800200c9a66";

void BM_StopAndConvertTempFile(benchmark::State& state) {
    PluginEnvironment environment;
    environment.debugLevel = 0;
    environment.outputLogger = &::g_nullLogger;
    environment.errorLogger = &::g_nullLogger;
    g_pluginEnvironment = &environment;
    // Tick 1000 of the other clock is the reference's 5000 and the other clock runs twice as fast,
    // so the record stamped 1000 + i lands at about 5000 + i / 2.
    const std::deque<pwr::HXClockSync> syncs{
        {c_otherClock, "TSC", 2000.0f, 1000, c_refClock, "NANO", 1000.0f, 5000}};
    hxtest::ScriptedCollector collector("2f1c0e5a-5d2b-4a55-9a6e-0000000000b1", "MSR", c_otherClock);
    const auto records = static_cast<uint64_t>(state.range(0));
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < records; ++i) {
        collector.records.push_back(hxtest::rawRecord(1000 + i, 0, 2, 1, 0, std::vector<uint8_t>(48, 7)));
        bytes += collector.records.back().size();
    }
    pwr::SystemMetadata system;
    for (auto _ : state) {
        CollectorManager manager;
        // Set again on every pass because the callback refers to that pass's manager. With
        // duration 0 nothing else would end the wait.
        collector.onStart = [&manager] { manager.stopCollection(); };
        hxtest::configureRun(manager, {&collector}, system);
        std::vector<std::string> files;
        if (manager.runCollection(0, 0, 0, 0, files, syncs, {}, false, false) != 0) {
            state.SkipWithError("collection failed");
            break;
        }
        // Removal happens inside the timed loop, so its cost is part of the measured time; without
        // it every pass would leave its files behind.
        for (const std::string& file : files) {
            unlink(file.c_str());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // The global points at a local of this function, so it is cleared before that local goes; the
    // break after a failed run passes here too.
    g_pluginEnvironment = nullptr;
}
BENCHMARK(BM_StopAndConvertTempFile)->Arg(1 << 14)->Arg(1 << 18)->Unit(benchmark::kMillisecond);

}  // namespace
