// The trace-file writers' hot path: two million samples over 64 entities
// pushed through a metric into the .hxjson and the .hxbin writer, against a
// plain buffered write of the same file bytes. Output goes to a private
// temporary directory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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
    if (!checkFile(state, failure, extension, hxbench::readFile(base + extension))) return;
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

// Writes `bytes` to `path`, one record (`chunk` bytes) per call.
void writeRecords(const std::string& path, const std::string& bytes, std::size_t chunk) {
    FILE* file = std::fopen(path.c_str(), "wb");
    for (std::size_t start = 0; start < bytes.size(); start += chunk) {
        std::fwrite(bytes.data() + start, 1, std::min(chunk, bytes.size() - start), file);
    }
    std::fclose(file);
}

// A plain buffered write of a file's bytes, one record (`chunk` bytes) per call: the reference rate.
template <typename Writer>
void plainWrite(benchmark::State& state, const char* extension, std::size_t chunk) {
    hxbench::WriterBench bench("tracefile_bench", describeMachine);
    Writer writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "ref").string();
    const std::string failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
    const std::string bytes = hxbench::readFile(base + extension);
    if (!checkFile(state, failure, extension, bytes)) return;
    const std::string out = (fs::path(bench.dir) / "plain").string();
    for (auto _ : state) {
        writeRecords(out, bytes, chunk);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// A point of the .hxjson document is about 40 bytes.
constexpr std::size_t c_hxjsonPointBytes = 40;

void BM_PlainWriteHxJson(benchmark::State& state) { plainWrite<HXJSONWriter>(state, ".hxjson", c_hxjsonPointBytes); }
BENCHMARK(BM_PlainWriteHxJson)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainWriteHxBin(benchmark::State& state) { plainWrite<BinaryWriter>(state, ".hxbin", c_hxbinSampleBytes); }
BENCHMARK(BM_PlainWriteHxBin)->Unit(benchmark::kMillisecond)->Iterations(3);

// A writer's run and the plain write of the file it wrote, in turn in every
// iteration, so that load on a shared machine weighs on both alike: "ratio" is
// the writer's throughput over the plain write's (their CPU times inverted; the
// goals are 0.3 for .hxjson and 0.6 for .hxbin), "writer_MBps" and "plain_MBps"
// the two rates.
template <typename Writer>
void ratioToPlainWrite(benchmark::State& state, const char* extension, std::size_t chunk) {
    hxbench::WriterBench bench("tracefile_bench", describeMachine);
    Writer writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "run").string();
    const std::string out = (fs::path(bench.dir) / "plain").string();
    std::string failure;
    std::string bytes;
    double written = 0.0;
    double plain = 0.0;
    for (auto _ : state) {
        const double start = hxbench::threadCpuSeconds();
        failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
        written += hxbench::threadCpuSeconds() - start;
        bytes = hxbench::readFile(base + extension);
        const double plainStart = hxbench::threadCpuSeconds();
        writeRecords(out, bytes, chunk);
        plain += hxbench::threadCpuSeconds() - plainStart;
    }
    if (!checkFile(state, failure, extension, bytes)) return;
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes.size()) / 1e6;
    state.counters["ratio"] = plain / written;
    state.counters["writer_MBps"] = megabytes / written;
    state.counters["plain_MBps"] = megabytes / plain;
}

void BM_HxJsonRatio(benchmark::State& state) { ratioToPlainWrite<HXJSONWriter>(state, ".hxjson", c_hxjsonPointBytes); }
BENCHMARK(BM_HxJsonRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HxBinRatio(benchmark::State& state) { ratioToPlainWrite<BinaryWriter>(state, ".hxbin", c_hxbinSampleBytes); }
BENCHMARK(BM_HxBinRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
