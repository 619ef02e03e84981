// The trace-file writers' hot path: two million samples over 64 entities
// pushed through a metric into the .hxjson and the .hxbin writer, against a
// plain buffered write of the same file bytes. Output goes to a private
// temporary directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "benchmark_size.h"
#include "testing/writer_benchmark_fixture.h"
#include "binarywriter_plugin/binary_writer.h"
#include "jsonwriter_plugin/hxjson_writer.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "writer/writer_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr int c_entities = 64;
const int c_samples = hxbench::inputSize(2000000, 6400);
const int c_points = c_samples / c_entities;

void describeMachine(pwr::SystemMetadata& m) {
    m.setPlatformMetadata(pwr::PLATFORM_CPU, std::make_unique<pwr::CPUMetadata>(6, 0x55, 4));
}

template <typename Writer>
void runWriter(benchmark::State& state, const char* extension) {
    hxbench::WriterBench bench("tracefile_bench", describeMachine);
    Writer writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "run").string();
    for (auto _ : state) {
        hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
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
    hxbench::WriterBench bench("tracefile_bench", describeMachine);
    WriterStream::Registry registry;
    const std::string base = (fs::path(bench.dir) / "run").string();
    for (auto _ : state) {
        hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
}
BENCHMARK(BM_MetricOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// A plain buffered write of a file's bytes, one record (`chunk` bytes) per call: the reference rate.
template <typename Writer>
void plainWrite(benchmark::State& state, const char* extension, std::size_t chunk) {
    hxbench::WriterBench bench("tracefile_bench", describeMachine);
    Writer writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "ref").string();
    hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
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
