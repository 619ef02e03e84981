// Samples per second through Metric::setData, the writer stream (one writer
// that writes nothing) and each default accumulator: 64 entities sampled per
// timestamp, residency with four states per entity; values from 16 or all distinct.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "messages/metric.h"
#include "plugins/writer_plugin.h"
#include "system/system_metadata.h"
#include "writer/writer_stream.h"

namespace {

constexpr int c_entities = 64;
constexpr int c_states = 4;
// All 64 bits set. run() passes it as the duration of every traced sample, while the sampled types
// pass 0.
constexpr std::uint64_t c_none = ~0ULL;

class NoOpWriter : public WriterPlugin {
public:
    NoOpWriter() : WriterPlugin("00000000-0000-0000-0000-000000000001") {}
    int init(const std::string&, bool) override { return 0; }
    int fini() override { return 0; }
};

// The engine set-up a metric needs: environment, id registry, stream, metadata.
struct Engine {
    Engine() {
        env.debugLevel = 1;
        env.errorLogger = &g_nullLogger;
        env.outputLogger = &g_nullLogger;
        env.nullLogger = &g_nullLogger;
        // A metric picks up its stream from the environment when it is constructed, so this must
        // be set before run() creates one.
        env.writerStream = &stream;
        g_pluginEnvironment = &env;
        pwr::UniqueId::initialize();
        metadata.clockFreqMHz = 1000.0f;
        for (int i = 0; i < c_entities; ++i) {
            entities.push_back(pwr::EntityHandle::create("CPU" + std::to_string(i), nullptr));
        }
        for (int s = 0; s < c_states; ++s) {
            states.push_back(pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("C" + std::to_string(s), "")));
        }
    }
    ~Engine() {
        pwr::UniqueId::destroy();
        // A destructor's body runs before the members are destroyed, so the global is cleared
        // while `env` still exists.
        g_pluginEnvironment = nullptr;
    }

    // Declaration order matters from here: `registry` takes the address of `writer`, and `stream`
    // that of `registry`. Destruction runs in reverse, so `stream` goes before `registry` and
    // `registry` before `writer`.
    PluginEnvironment env;
    NoOpWriter writer;
    WriterStream::Registry registry{&writer};
    WriterStream stream{&registry, {0}};
    pwr::SystemMetadata metadata;
    std::vector<pwr::EntityHandle*> entities;
    std::vector<const pwr::DataDescriptor*> states;
};

// `distinct` makes every value new, so look-ups over observed values must stay logarithmic.
void run(benchmark::State& state, pwr::Metric::MetricType type, bool distinct = false) {
    // Declared ahead of the metric so that it is destroyed after it; the stream and the metadata
    // stay alive as long as the metric does.
    Engine engine;
    const bool residency = type == pwr::Metric::SampledResidency;
    pwr::Metric metric("bench", type, "c", "f", engine.metadata, residency ? pwr::Quantity::time() : nullptr);
    std::vector<pwr::DataElement> samples;
    for (const pwr::EntityHandle* entity : engine.entities) {
        // Residency yields 64 * 4 = 256 elements with an entity's four states side by side; the
        // other types yield 64, one per entity and without a descriptor.
        for (int s = 0; s < (residency ? c_states : 1); ++s) {
            samples.emplace_back(entity, residency ? engine.states[static_cast<std::size_t>(s)] : nullptr);
            if (type == pwr::Metric::SampledDelta) {
                samples.back().setValue(1.0);
            } else {
                samples.back().setValue(0UL);
            }
        }
    }
    // Must not start at zero, because setData() refuses a zero timestamp.
    std::uint64_t timestamp = 1000;
    std::size_t next = 0;
    unsigned long value = 0;
    for (auto _ : state) {
        pwr::DataElement& sample = samples[next];
        if (residency) {
            // Four states of 250 add up to 1000 per entity, the same as the timestamp's step after
            // a full pass.
            sample.setValue(250UL);
        } else if (type != pwr::Metric::SampledDelta) {
            // A pass of 64 samples is a multiple of 16, so in the repeating case an entity gets
            // the same value each pass: CPU17 gets 17 % 16 = 1, then 81 % 16 = 1.
            sample.setValue(distinct ? value++ : value++ % 16);
        }
        const bool traced = type == pwr::Metric::TracedValueTransition || type == pwr::Metric::TracedEvent;
        benchmark::DoNotOptimize(metric.setData(timestamp, sample, traced ? c_none : 0));
        if (traced) {
            timestamp += 10;
        }
        // Sampled types keep one timestamp for the whole pass. Traced types have already moved by
        // 10 per sample, so an entity seen at 1000 comes round at 1000 + 64 * 10 + 10 = 1650.
        if (++next == samples.size()) {
            next = 0;
            timestamp += traced ? 10 : 1000;
        }
    }
    // Kept out of the timed loop, so handing on the last gathered point is not measured.
    metric.finalize();
    state.SetItemsProcessed(state.iterations());
}

void BM_SampledValue(benchmark::State& state) { run(state, pwr::Metric::SampledValue); }
void BM_SampledValueDistinct(benchmark::State& state) { run(state, pwr::Metric::SampledValue, true); }
void BM_SampledResidency(benchmark::State& state) { run(state, pwr::Metric::SampledResidency); }
void BM_SampledDelta(benchmark::State& state) { run(state, pwr::Metric::SampledDelta); }
void BM_TracedValueTransition(benchmark::State& state) { run(state, pwr::Metric::TracedValueTransition); }
void BM_TracedEvent(benchmark::State& state) { run(state, pwr::Metric::TracedEvent); }

BENCHMARK(BM_SampledValue);
BENCHMARK(BM_SampledValueDistinct);
BENCHMARK(BM_SampledResidency);
BENCHMARK(BM_SampledDelta);
BENCHMARK(BM_TracedValueTransition);
BENCHMARK(BM_TracedEvent);

}  // namespace
