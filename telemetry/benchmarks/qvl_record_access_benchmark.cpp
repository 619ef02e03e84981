// Records per second read out of a bundle with the getters a monitor calls
// for every record (six of them resolve the id through the registry).
#include <benchmark/benchmark.h>

#include "metric_description_registry.h"
#include "qvl.h"
#include "session_generation.h"

namespace {

// The registry and bundle are filled once, before the timed loop, so only the getter calls are
// measured.
void ReadBundle(benchmark::State& state) {
    const auto records = static_cast<uint32_t>(state.range(0));
    // Declared before the bundle, which points at it, so it is destroyed after the bundle.
    qv::core::MetricDescriptionRegistry registry;
    _qvlDataBundle bundle;
    for (uint32_t i = 0; i < records; ++i) {
        MetricDescriptionRecord description;
        description.id = i;
        description.name = "metric " + std::to_string(i);
        description.device = "package_0";
        description.unit = "mW";
        registry.Register(description);
        // Starts with the id registered just above, so each lookup by id finds a description.
        bundle.records.push_back({i, 1000 + i, 100, 1.0 * i});
    }
    bundle.count = records;
    bundle.registry = &registry;
    qv::StampBundleHeader(&bundle);

    for (auto _ : state) {
        uint32_t count = 0;
        qvlDataBundleGetCount(&bundle, &count);
        for (uint32_t i = 0; i < count; ++i) {
            const char* text = nullptr;
            double value = 0;
            uint64_t ns = 0;
            uint32_t pid = 0;
            qvlRecordGetName(&bundle, i, &text);
            qvlRecordGetDevice(&bundle, i, &text);
            qvlRecordGetUnit(&bundle, i, &text);
            qvlRecordGetProcessName(&bundle, i, &text);
            qvlRecordGetDescriptor(&bundle, i, &text);
            qvlRecordGetValue(&bundle, i, &value);
            qvlRecordGetTimestamp(&bundle, i, &ns);
            qvlRecordGetDuration(&bundle, i, &ns);
            qvlRecordGetPid(&bundle, i, &pid);
            benchmark::DoNotOptimize(value);
        }
    }
    // One item is one record, though it covers nine getter calls: 50 iterations over 1000 records
    // count as 50000 items.
    state.SetItemsProcessed(state.iterations() * records);
}
// The registry grows with the bundle, so comparing the three rates shows whether a lookup gets
// slower with more descriptions.
BENCHMARK(ReadBundle)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
