// The hot writer path: one million samples over 64 entities pushed through a
// metric into the trace and summary writers, against a plain buffered write
// of the same trace bytes. Output goes to a private temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "benchmark_size.h"
#include "data/quantity.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "system/system_metadata.h"
#include "textwriter_plugin/int_writer.h"
#include "textwriter_plugin/summary_writer.h"
#include "writer/text_message.h"
#include "writer/writer_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr int c_entities = 64;
const int c_samples = hxbench::inputSize(1000000, 6400);
const int c_points = c_samples / c_entities;

class QuietLogger : public pwr::Logger {
protected:
    void flush_i() override {}
};

// Engine state the writers need: environment, ids, layouts and a scratch directory.
struct Bench {
    Bench() {
        char pattern[] = "/tmp/hx_writer_bench_XXXXXX";
        dir = mkdtemp(pattern);
        setenv("TMPDIR", dir.c_str(), 1);
        env.debugLevel = 0;
        env.outputLogger = &log;
        env.errorLogger = &log;
        env.nullLogger = &log;
        g_pluginEnvironment = &env;
        metadata.clockFreqMHz = 2000.0f;
        metadata.startTsc = 1000;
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
    stream.flush();
    bench.env.writerStream = nullptr;
    pwr::UniqueId::destroy();
}

void BM_TraceAndSummary(benchmark::State& state) {
    Bench bench;
    IntWriterV2 trace;
    SummaryWriter summary;
    WriterStream::Registry registry{&trace, &summary};
    const std::string base = (fs::path(bench.dir) / "run").string();
    for (auto _ : state) {
        runCollection(bench, registry, base);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(base + "_trace.csv")));
}
BENCHMARK(BM_TraceAndSummary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TraceOnly(benchmark::State& state) {
    Bench bench;
    IntWriterV2 trace;
    WriterStream::Registry registry{&trace};
    const std::string base = (fs::path(bench.dir) / "run").string();
    for (auto _ : state) {
        runCollection(bench, registry, base);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(base + "_trace.csv")));
}
BENCHMARK(BM_TraceOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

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

// A plain buffered write of a trace file's bytes: the reference rate.
void BM_PlainBufferedWrite(benchmark::State& state) {
    Bench bench;
    IntWriterV2 trace;
    WriterStream::Registry registry{&trace};
    const std::string base = (fs::path(bench.dir) / "ref").string();
    runCollection(bench, registry, base);
    std::ifstream in(base + "_trace.csv", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    const std::string out = (fs::path(bench.dir) / "plain.csv").string();
    for (auto _ : state) {
        FILE* file = std::fopen(out.c_str(), "wb");
        // Row by row, as a writer of text lines would.
        std::size_t start = 0;
        while (start < bytes.size()) {
            std::size_t end = bytes.find('\n', start);
            end = end == std::string::npos ? bytes.size() : end + 1;
            std::fwrite(bytes.data() + start, 1, end - start, file);
            start = end;
        }
        std::fclose(file);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainBufferedWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
