// The .pwr writer's hot path: two million samples (250,000 points of eight
// entities) pushed through a delta metric into the writer and assembled into
// the file, against a plain buffered write of the same file, record by record.
// Output goes to a private temporary directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark_size.h"
#include "testing/writer_benchmark_fixture.h"
#include "pwrwriter_plugin/dralo_writer.h"
#include "pwrwriter_plugin/pwr_reader.h"
#include "system/system_metadata.h"
#include "writer/writer_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr int c_entities = 8;
const int c_samples = hxbench::inputSize(2000000, 16000);
const int c_points = c_samples / c_entities;

// The eight logical CPUs of the machine the file describes, two per core.
void describeMachine(pwr::SystemMetadata& m) {
    m.stopTsc = 1000 + 200000ULL * static_cast<std::uint64_t>(c_points + 1);
    auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0x8C, 1);
    cpu->baseOperatingFreqMHz = 2400.0f;
    for (int t = 0; t < c_entities; ++t) {
        cpu->getCPUTopology().addNode(t, t / 2, -1, 0);
    }
    m.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
}

// Once, outside the timed runs: the collection went through and the file
// walks cleanly with a sample record a point (it holds the point's entities).
bool checkFile(benchmark::State& state, const std::string& failure, const std::string& path) {
    std::string why = failure;
    if (why.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::size_t records = 0;
        for (const auto& record : pwrtest::walk(bytes.str(), why)) {
            records += record.kind == pwrtest::Kind::HX2;
        }
        if (why.empty() && records != static_cast<std::size_t>(c_points)) {
            why = path + " holds " + std::to_string(records) + " sample records";
        }
    }
    if (why.empty()) return true;
    state.SkipWithError(why.c_str());
    return false;
}

void BM_PwrWriter(benchmark::State& state) {
    hxbench::WriterBench bench("pwr_bench", describeMachine);
    DraloWriter writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "run").string();
    std::string failure;
    for (auto _ : state) {
        failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, true);
    }
    if (!checkFile(state, failure, base + ".pwr")) return;
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(base + ".pwr")));
}
BENCHMARK(BM_PwrWriter)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The metric alone, with no writer, to tell the writer's share apart.
void BM_MetricOnly(benchmark::State& state) {
    hxbench::WriterBench bench("pwr_bench", describeMachine);
    WriterStream::Registry registry;
    const std::string base = (fs::path(bench.dir) / "run").string();
    std::string failure;
    for (auto _ : state) {
        failure = hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, true);
    }
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
}
BENCHMARK(BM_MetricOnly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A plain buffered write of the same file's bytes, record by record: the reference rate.
void BM_PlainBufferedWrite(benchmark::State& state) {
    hxbench::WriterBench bench("pwr_bench", describeMachine);
    DraloWriter writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "ref").string();
    if (!checkFile(state, hxbench::runDeltaCollection(bench, registry, base, c_entities, c_points, true), base + ".pwr")) {
        return;
    }
    std::ifstream in(base + ".pwr", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    std::string error;
    std::vector<std::size_t> sizes;
    for (const auto& record : pwrtest::walk(bytes, error)) {
        sizes.push_back(record.bytes.size());
    }
    const std::string out = (fs::path(bench.dir) / "plain.pwr").string();
    for (auto _ : state) {
        FILE* file = std::fopen(out.c_str(), "wb");
        std::size_t at = 0;
        for (const std::size_t size : sizes) {
            std::fwrite(bytes.data() + at, 1, size, file);
            at += size;
        }
        std::fclose(file);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainBufferedWrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
