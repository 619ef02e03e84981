// The .pwr writer's hot path: two million samples (250,000 points of eight
// entities) pushed through a delta metric into the writer and assembled into
// the file, against a plain buffered write of the same file, record by record.
// Output goes to a private temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
#include "pwrwriter_plugin/dralo_writer.h"
#include "pwrwriter_plugin/pwr_reader.h"
#include "system/system_metadata.h"
#include "writer/text_message.h"
#include "writer/writer_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr int c_entities = 8;
const int c_samples = hxbench::inputSize(2000000, 16000);
const int c_points = c_samples / c_entities;

class QuietLogger : public pwr::Logger {
protected:
    void flush_i() override {}
};

struct Bench {
    Bench() {
        char pattern[] = "/tmp/hx_pwr_bench_XXXXXX";
        dir = mkdtemp(pattern);
        setenv("TMPDIR", dir.c_str(), 1);
        env.debugLevel = 0;
        env.outputLogger = &log;
        env.errorLogger = &log;
        env.nullLogger = &log;
        g_pluginEnvironment = &env;
        metadata.clockFreqMHz = 2000.0f;
        metadata.startTsc = 1000;
        metadata.stopTsc = 1000 + 200000ULL * static_cast<std::uint64_t>(c_points + 1);
        auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0x8C, 1);
        cpu->baseOperatingFreqMHz = 2400.0f;
        for (int t = 0; t < c_entities; ++t) {
            cpu->getCPUTopology().addNode(t, t / 2, -1, 0);
        }
        metadata.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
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
    for (WriterPlugin* writer : registry) {
        writer->fini();
    }
    bench.env.writerStream = nullptr;
    pwr::UniqueId::destroy();
}

void BM_PwrWriter(benchmark::State& state) {
    Bench bench;
    DraloWriter writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "run").string();
    for (auto _ : state) {
        runCollection(bench, registry, base);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(base + ".pwr")));
}
BENCHMARK(BM_PwrWriter)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The metric alone, with no writer, to tell the writer's share apart.
void BM_MetricOnly(benchmark::State& state) {
    Bench bench;
    WriterStream::Registry registry;
    const std::string base = (fs::path(bench.dir) / "run").string();
    for (auto _ : state) {
        runCollection(bench, registry, base);
    }
    state.SetItemsProcessed(state.iterations() * c_samples);
}
BENCHMARK(BM_MetricOnly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A plain buffered write of the same file's bytes, record by record: the reference rate.
void BM_PlainBufferedWrite(benchmark::State& state) {
    Bench bench;
    DraloWriter writer;
    WriterStream::Registry registry{&writer};
    const std::string base = (fs::path(bench.dir) / "ref").string();
    runCollection(bench, registry, base);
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
