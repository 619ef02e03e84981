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

// A sample message of the .hxbin file.
constexpr std::size_t c_hxbinSampleBytes = 27;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

// Once, outside the timed runs: the collection went through and the file holds
// every sample, a point object each in the .hxjson document and a sample
// message each in the .hxbin file.
bool checkFile(benchmark::State& state, const std::string& failure, const std::string& extension,
               const std::string& bytes) {
    std::string why = failure;
    if (why.empty() && extension == std::string(".hxjson")) {
        const std::size_t points = occurrences(bytes, "{\"x\":");
        if (points != static_cast<std::size_t>(c_samples)) why = "the document holds " + std::to_string(points) + " points";
    } else if (why.empty() && bytes.size() < c_hxbinSampleBytes * c_samples) {
        why = "the file has " + std::to_string(bytes.size()) + " bytes";
    }
    if (why.empty()) return true;
    state.SkipWithError(why.c_str());
    return false;
}

template <typename Writer>
void runWriter(benchmark::State& state, const char* extension) {
    hxbench::WriterBench bench("tracefile_bench", describeMachine);
    Writer writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "run").string();
    std::string failure;
    for (auto _ : state) {
        failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
    }
    if (!checkFile(state, failure, extension, readFile(base + extension))) return;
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
    std::string failure;
    for (auto _ : state) {
        failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
    }
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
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
    const std::string failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
    const std::string bytes = readFile(base + extension);
    if (!checkFile(state, failure, extension, bytes)) return;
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

// A point of the .hxjson document is about 40 bytes.
void BM_PlainWriteHxJson(benchmark::State& state) { plainWrite<HXJSONWriter>(state, ".hxjson", 40); }
BENCHMARK(BM_PlainWriteHxJson)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainWriteHxBin(benchmark::State& state) { plainWrite<BinaryWriter>(state, ".hxbin", c_hxbinSampleBytes); }
BENCHMARK(BM_PlainWriteHxBin)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
