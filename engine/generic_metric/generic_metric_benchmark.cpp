// Cost of the generic metric plug-in per sample: evaluating a typical element
// rule, and the whole plug-in over a stream of raw records (decoding, symbol
// updates, evaluation, handlers and the metric) without writers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/test_loggers.h"
#include "data/unique_id.h"
#include "generic_metric/element.h"
#include "generic_metric/expression_parser.h"
#include "generic_metric/generic_metric_plugin.h"
#include "generic_metric/symbol_table.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "plugins/writer_plugin.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "writer/writer_stream.h"

namespace {

// A writer that accepts everything and keeps nothing.
class NullWriter : public WriterPlugin {
public:
    NullWriter() : WriterPlugin("00000000-0000-0000-0000-000000000001") {}
    int init(const std::string&, bool) override { return 0; }
    int fini() override { return 0; }
    int writeMessage(const pwr::TableMessage&) override { return 0; }
    int writeMessage(const pwr::TextMessage&) override { return 0; }
    int writeMessage(const pwr::IdMessage&) override { return 0; }
    int writeMessage(const pwr::Metric&) override { return 0; }
    int writeMessage(const pwr::MetricContainerInfoMessage&) override { return 0; }
};

// An energy rule as configurations write them: a counter scaled to joules
// with a wrap guard.
const char* const c_rule = "if @CNT >= @START then (@CNT - @START) * 61 / 1000000 else 0";

void evaluateElementRule(benchmark::State& state) {
    hxtest::ScopedEnvironment environment(0);
    pwr::UniqueId::initialize();
    generic::resetSymbols();
    generic::setNumberSymbol("START", "1000");
    generic::declareSymbol("CNT");
    generic::msgDepMap()["CNT"];
    {
        generic::Element element("ENERGY");
        element.set("SCALE", c_rule);
        generic::setNumberSymbol("CNT", "5000");
        double value = 0.0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(element.evaluate(value));
        }
        state.SetItemsProcessed(state.iterations());
    }
    generic::resetSymbols();
    pwr::UniqueId::destroy();
}
BENCHMARK(evaluateElementRule);

void evaluateTreeOnly(benchmark::State& state) {
    hxtest::ScopedEnvironment environment(0);
    generic::resetSymbols();
    generic::setNumberSymbol("START", "1000");
    generic::setNumberSymbol("CNT", "5000");
    auto tree = generic::Parser(false).parseProgram(c_rule);
    double value = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tree->evaluate(value));
    }
    state.SetItemsProcessed(state.iterations());
    tree.reset();
    generic::resetSymbols();
}
BENCHMARK(evaluateTreeOnly);

void wholePluginOverRecords(benchmark::State& state) {
    const std::size_t records = static_cast<std::size_t>(state.range(0));
    hxtest::ScopedEnvironment environment(0);
    pwr::UniqueId::initialize();
    NullWriter writer;
    WriterStream::Registry registry{&writer};
    WriterStream stream{&registry, {0}};
    environment.env.writerStream = &stream;
    const std::string layout = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/gm_layout.txt";
    std::FILE* file = std::fopen(layout.c_str(), "w");
    std::fputs("ALL_BENCH_ENERGY_SAMPLE-COUNT_TABLE=NO\n", file);
    std::fclose(file);
    pwr::SystemMetadata system;
    system.clockFreqMHz = 1000.0f;
    system.startTsc = 1;
    pwr::WriterInterfaceConfigFileParser::instance()->parse({layout}, system);

    // One message with an 8-byte counter; a counter group of one element.
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + 8);
    for (auto _ : state) {
        state.PauseTiming();
        GenericMetricPlugin plugin;
        plugin.setId(1);
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> metadata;
        plugin.initializeCollection(messages, metadata,
                                    {{"B_START_VAL", "1000"},
                                     {"B_ENERGY_CALC-SCALE", c_rule},
                                     {"B_G_REPORT-GROUP", "ENERGY"},
                                     {"B_G_REPORT-SEMANTIC", "COUNTER"},
                                     {"B_G_REPORT-TABLE-NAME", "Energy"},
                                     {"B_G_REPORT-METRIC-TAG", "ENERGY"}},
                                    system, FeatureMetadata{"bench", "X"});
        pwr::MsgMetadata message(1, 0, 0);
        message.setSwitchName("bench");
        message.addOperation(std::make_unique<pwr::OperationMetadata>("B_CNT_MSR", "MSR", 8));
        plugin.processMetadata(system, &message);
        for (pwr::Metadata* record : metadata) {
            plugin.processMetadata(system, record);
            delete record;
        }
        plugin.initReports(&stream, system);
        state.ResumeTiming();
        for (std::size_t i = 0; i < records; ++i) {
            const uint64_t counter = 1000 + 17 * i;
            const hx_driver_msg header{100 + 1000 * i, 0, 1, 0, 0, 8};
            std::memcpy(bytes.data(), &header, sizeof header);
            std::memcpy(bytes.data() + sizeof header, &counter, 8);
            plugin.process(system, reinterpret_cast<const hx_driver_msg*>(bytes.data()));
        }
        state.PauseTiming();
        plugin.finalizeReports();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records));
    generic::resetSymbols();
    pwr::WriterInterfaceConfigFileParser::instance()->destroy();
    pwr::UniqueId::destroy();
}
BENCHMARK(wholePluginOverRecords)->Arg(2000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
