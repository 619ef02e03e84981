// The trace-file writers' hot path: two million samples over 64 entities
// pushed through a metric into the .hxjson and the .hxbin writer, against a
// plain buffered write of the same file bytes. Output goes to a private
// temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "benchmark_size.h"
#include "binarywriter_plugin/binary_writer.h"
#include "data/quantity.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "jsonwriter_plugin/hxjson_writer.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "writer/text_message.h"
#include "writer/writer_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr int c_entities = 64;
const int c_samples = hxbench::inputSize(2000000, 6400);
const int c_points = c_samples / c_entities;

class QuietLogger : public pwr::Logger {
protected:
    void flush_i() override {}
};

struct Bench {
    Bench() {
        char pattern[] = "/tmp/hx_tracefile_bench_XXXXXX";
        dir = mkdtemp(pattern);
        env.debugLevel = 0;
        env.outputLogger = &log;
        env.errorLogger = &log;
        env.nullLogger = &log;
        g_pluginEnvironment = &env;
        metadata.clockFreqMHz = 2000.0f;
        metadata.startTsc = 1000;
        metadata.setPlatformMetadata(pwr::PLATFORM_CPU, std::make_unique<pwr::CPUMetadata>(6, 0x55, 4));
        const std::string layout = (fs::path(dir) / "layout.txt").string();
        std::ofstream(layout) << "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=BENCH\n";
        pwr::WriterInterfaceConfigFileParser::instance()->parse({layout}, metadata);
    }
    ~Bench() {
        pwr::WriterInterfaceConfigFileParser::instance()->destroy();
        g_pluginEnvironment = nullptr;
        fs::remove_all(dir);
    }
    std::string dir;
    QuietLogger log;
    PluginEnvironment env;
    pwr::SystemMetadata metadata;
};

// Pushes the samples through one delta metric into the writers of `registry`.
void runCollection(Bench& bench, WriterStream::Registry& registry, const std::string& base) {
    pwr::UniqueId::destroy();
    pwr::UniqueId::initialize();
    WriterStream stream(&registry, {0});
    bench.env.writerStream = &stream;
    for (WriterPlugin* writer : registry) {
        writer->init(base, false);
    }
    pwr::SystemMessage system(bench.metadata);
    stream.pushMessage(system);
    std::vector<pwr::EntityHandle*> entities;
    for (int e = 0; e < c_entities; ++e) {
        entities.push_back(pwr::EntityHandle::create("Core" + std::to_string(e), nullptr));
    }
    {
        pwr::Metric metric("Energy", pwr::Metric::SampledDelta, "ENERGY", "BENCH", bench.metadata,
                           pwr::Quantity::energy());
        std::uint64_t tsc = 1000;
        for (int point = 0; point < c_points; ++point) {
            tsc += 200000;
            for (int e = 0; e < c_entities; ++e) {
                pwr::DataElement element(entities[e], nullptr);
                element.setValue(static_cast<unsigned long>(1000 + (point * 7 + e) % 5000));
                metric.setData(tsc, element, 200000);
            }
        }
        metric.finalize();
    }
    // Finalises the writers: the files are written here.
    stream.flush();
    bench.env.writerStream = nullptr;
    pwr::UniqueId::destroy();
}

template <typename Writer>
void runWriter(benchmark::State& state, const char* extension) {
    Bench bench;
    Writer writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "run").string();
    for (auto _ : state) {
        runCollection(bench, registry, base);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(base + extension)));
}

void BM_HxJson(benchmark::State& state) { runWriter<HXJSONWriter>(state, ".hxjson"); }
BENCHMARK(BM_HxJson)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HxBin(benchmark::State& state) { runWriter<BinaryWriter>(state, ".hxbin"); }
BENCHMARK(BM_HxBin)->Unit(benchmark::kMillisecond)->Iterations(3);

// The metric alone, with no writer, to tell the writers' share apart.
void BM_MetricOnly(benchmark::State& state) {
    Bench bench;
    WriterStream::Registry registry;
    const std::string base = (fs::path(bench.dir) / "run").string();
    for (auto _ : state) {
        runCollection(bench, registry, base);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
}
BENCHMARK(BM_MetricOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// A plain buffered write of a file's bytes, one record (`chunk` bytes) per call: the reference rate.
template <typename Writer>
void plainWrite(benchmark::State& state, const char* extension, std::size_t chunk) {
    Bench bench;
    Writer writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "ref").string();
    runCollection(bench, registry, base);
    std::ifstream in(base + extension, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    const std::string out = (fs::path(bench.dir) / "plain").string();
    for (auto _ : state) {
        FILE* file = std::fopen(out.c_str(), "wb");
        for (std::size_t start = 0; start < bytes.size(); start += chunk) {
            std::fwrite(bytes.data() + start, 1, std::min(chunk, bytes.size() - start), file);
        }
        std::fclose(file);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// A point of the .hxjson document is about 40 bytes; a sample message of the .hxbin file 27.
void BM_PlainWriteHxJson(benchmark::State& state) { plainWrite<HXJSONWriter>(state, ".hxjson", 40); }
BENCHMARK(BM_PlainWriteHxJson)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainWriteHxBin(benchmark::State& state) { plainWrite<BinaryWriter>(state, ".hxbin", 27); }
BENCHMARK(BM_PlainWriteHxBin)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
