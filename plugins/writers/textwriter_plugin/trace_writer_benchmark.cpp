// The hot writer path: one million samples over 64 entities pushed through a
// metric into the trace and summary writers, against a plain buffered write
// of the same trace bytes. Output goes to a private temporary directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "benchmark_size.h"
#include "testing/writer_benchmark_fixture.h"
#include "system/system_metadata.h"
#include "textwriter_plugin/int_writer.h"
#include "textwriter_plugin/summary_writer.h"
#include "writer/writer_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr int c_entities = 64;
const int c_samples = hxbench::inputSize(1000000, 6400);
const int c_points = c_samples / c_entities;
// The trace gives each entity two series, its values and their instantaneous
// rate, each a blank line, a title and a column line before a line a sample,
// and a blank line after the entity.
constexpr std::size_t c_linesPerEntity = 7;
constexpr std::size_t c_linesPerSample = 2;

// Once, outside the timed runs: the collection went through and the trace
// holds every sample of every entity.
bool checkTrace(benchmark::State& state, const std::string& failure, const std::string& base) {
    const std::size_t lines = hxbench::countLines(base + "_trace.csv");
    if (failure.empty() && lines == c_linesPerEntity * c_entities + c_linesPerSample * c_samples) return true;
    const std::string why = !failure.empty() ? failure : "the trace has " + std::to_string(lines) + " lines";
    state.SkipWithError(why.c_str());
    return false;
}

void BM_TraceAndSummary(benchmark::State& state) {
    hxbench::WriterBench bench("writer_bench");
    IntWriterV2 trace;
    SummaryWriter summary;
    WriterStream::Registry registry{&trace, &summary};
    const std::string base = (fs::path(bench.dir) / "run").string();
    std::string failure;
    for (auto _ : state) {
        failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
    }
    if (!checkTrace(state, failure, base)) return;
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(base + "_trace.csv")));
}
BENCHMARK(BM_TraceAndSummary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TraceOnly(benchmark::State& state) {
    hxbench::WriterBench bench("writer_bench");
    IntWriterV2 trace;
    WriterStream::Registry registry{&trace};
    const std::string base = (fs::path(bench.dir) / "run").string();
    std::string failure;
    for (auto _ : state) {
        failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
    }
    if (!checkTrace(state, failure, base)) return;
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(base + "_trace.csv")));
}
BENCHMARK(BM_TraceOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// The metric alone, with no writer, to tell the writers' share apart.
void BM_MetricOnly(benchmark::State& state) {
    hxbench::WriterBench bench("writer_bench");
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

// Writes `bytes` to `path` row by row, as a writer of text lines would.
void writeRows(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end + 1;
        std::fwrite(bytes.data() + start, 1, end - start, file);
        start = end;
    }
    std::fclose(file);
}

// A plain buffered write of a trace file's bytes: the reference rate.
void BM_PlainBufferedWrite(benchmark::State& state) {
    hxbench::WriterBench bench("writer_bench");
    IntWriterV2 trace;
    WriterStream::Registry registry{&trace};
    const std::string base = (fs::path(bench.dir) / "ref").string();
    if (!checkTrace(state, hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false), base)) {
        return;
    }
    const std::string bytes = hxbench::readFile(base + "_trace.csv");
    const std::string out = (fs::path(bench.dir) / "plain.csv").string();
    for (auto _ : state) {
        writeRows(out, bytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainBufferedWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// BM_TraceOnly and the plain buffered write of the trace it wrote, in turn in
// every iteration, so that load on a shared machine weighs on both alike:
// "ratio" is the writer's throughput over the plain write's (their CPU times
// inverted; the goal is 0.5), "trace_MBps" and "plain_MBps" the two rates.
void BM_TraceOnlyRatio(benchmark::State& state) {
    hxbench::WriterBench bench("writer_bench");
    IntWriterV2 trace;
    WriterStream::Registry registry{&trace};
    const std::string base = (fs::path(bench.dir) / "run").string();
    const std::string out = (fs::path(bench.dir) / "plain.csv").string();
    std::string failure;
    double writer = 0.0;
    double plain = 0.0;
    std::size_t size = 0;
    for (auto _ : state) {
        const double start = hxbench::threadCpuSeconds();
        failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, false);
        writer += hxbench::threadCpuSeconds() - start;
        const std::string bytes = hxbench::readFile(base + "_trace.csv");
        size = bytes.size();
        const double plainStart = hxbench::threadCpuSeconds();
        writeRows(out, bytes);
        plain += hxbench::threadCpuSeconds() - plainStart;
    }
    if (!checkTrace(state, failure, base)) return;
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(size) / 1e6;
    state.counters["ratio"] = plain / writer;
    state.counters["trace_MBps"] = megabytes / writer;
    state.counters["plain_MBps"] = megabytes / plain;
}
BENCHMARK(BM_TraceOnlyRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
