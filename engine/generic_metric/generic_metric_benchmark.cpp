// Cost of the generic metric plug-in per sample: evaluating a typical element
// rule, and the whole plug-in over a stream of raw records (decoding, symbol
// updates, evaluation, handlers and the metric) without writers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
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

// A writer that keeps nothing but the number of metric messages.
class NullWriter : public WriterPlugin {
public:
    NullWriter() : WriterPlugin("00000000-0000-0000-0000-000000000001") {}
    int init(const std::string&, bool) override { return 0; }
    int fini() override { return 0; }
    int writeMessage(const pwr::TableMessage&) override { return 0; }
    int writeMessage(const pwr::TextMessage&) override { return 0; }
    int writeMessage(const pwr::IdMessage&) override { return 0; }
    // The count lets the benchmark tell a run that published metrics from one that dropped its
    // records.
    int writeMessage(const pwr::Metric&) override {
        ++metrics;
        return 0;
    }
    int writeMessage(const pwr::MetricContainerInfoMessage&) override { return 0; }
    std::size_t metrics = 0;
};

// An energy rule as configurations write them: a counter scaled to joules
// with a wrap guard. With START 1000 and CNT 5000 it gives 4000 * 61 / 10^6.
const char* const c_rule = "if @CNT >= @START then (@CNT - @START) * 61 / 1000000 else 0";
// (5000 - 1000) * 61 = 244000, divided by 1000000.
constexpr double c_ruleValue = 0.244;

// Once, outside the timed loop: the rule gives the value worked out by hand.
template <typename Rule>
bool checkRule(benchmark::State& state, const Rule& rule) {
    // A template because it serves both an Element and a bare ParseNode; all it needs is
    // evaluate() with a double to fill. On a wrong value it marks the benchmark as failed, and the
    // caller must then skip its loop.
    double value = 0.0;
    const generic::EvalResult result = rule.evaluate(value);
    if (result == generic::EVAL_VALUE && std::fabs(value - c_ruleValue) < 1e-12) return true;
    const std::string why = "the rule gave " + std::to_string(value) + " (result " + std::to_string(result) + ")";
    state.SkipWithError(why.c_str());
    return false;
}

// Times the rule as an Element evaluates it. Compared with evaluateTreeOnly, which runs the same
// rule on the bare tree, it shows what the element adds.
void evaluateElementRule(benchmark::State& state) {
    hxtest::ScopedEnvironment environment(0);
    pwr::UniqueId::initialize();
    generic::resetSymbols();
    generic::setNumberSymbol("START", "1000");
    generic::declareSymbol("CNT");
    // The bare subscript is there for its side effect: it creates the empty dependency entry that
    // processMsgMetadata_i makes for a real operation.
    generic::msgDepMap()["CNT"];
    {
        // The inner block destroys the element before the symbols are reset and the ID service is
        // shut down.
        generic::Element element("ENERGY");
        element.set("SCALE", c_rule);
        // The value comes after the rule is set, in the order the plug-in follows: operations are
        // declared first and get values from records.
        generic::setNumberSymbol("CNT", "5000");
        double value = 0.0;
        if (checkRule(state, element)) {
            for (auto _ : state) {
                // Keeps the compiler from dropping an evaluation whose result nobody reads.
                benchmark::DoNotOptimize(element.evaluate(value));
            }
            state.SetItemsProcessed(state.iterations());
        }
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
    // A full-mode parser, so both symbols have to be in the table before this call.
    auto tree = generic::Parser(false).parseProgram(c_rule);
    double value = 0.0;
    if (tree == nullptr) {
        state.SkipWithError("the rule did not parse");
    } else if (checkRule(state, *tree)) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(tree->evaluate(value));
        }
        state.SetItemsProcessed(state.iterations());
    }
    // Frees the tree before the symbol table is cleared, the same order as in evaluateElementRule.
    tree.reset();
    generic::resetSymbols();
}
BENCHMARK(evaluateTreeOnly);

// Follows the plug-in's life: collection set-up, metadata, reports, records, finalization. Only
// the record loop is timed.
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
    // Closing flushes the line to disk, which must happen before the parser opens the file.
    std::fclose(file);
    pwr::SystemMetadata system;
    system.clockFreqMHz = 1000.0f;
    system.startTsc = 1;
    pwr::WriterInterfaceConfigFileParser::instance()->parse({layout}, system);

    // One message with an 8-byte counter; a counter group of one element.
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + 8);
    for (auto _ : state) {
        state.PauseTiming();
        // A new plug-in for each iteration, so no samples are carried over.
        GenericMetricPlugin plugin;
        plugin.setId(1);
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> metadata;
        // The return codes are combined and tested once after the set-up. The keys give one INIT
        // value, one CALC token and four REPORT tokens.
        int failed = plugin.initializeCollection(messages, metadata,
                                    {{"B_START_VAL", "1000"},
                                     {"B_ENERGY_CALC-SCALE", c_rule},
                                     {"B_G_REPORT-GROUP", "ENERGY"},
                                     {"B_G_REPORT-SEMANTIC", "COUNTER"},
                                     {"B_G_REPORT-TABLE-NAME", "Energy"},
                                     {"B_G_REPORT-METRIC-TAG", "ENERGY"}},
                                    system, FeatureMetadata{"bench", "X"});
        pwr::MsgMetadata message(1, 0, 0);
        message.setSwitchName("bench");
        // The middle part, CNT, becomes the symbol that the rule refers to.
        message.addOperation(std::make_unique<pwr::OperationMetadata>("B_CNT_MSR", "MSR", 8));
        failed |= plugin.processMetadata(system, &message);
        // Feeds the records from collection set-up straight back, as post-processing would after
        // reading them. They are deleted here because initializeCollection gave up their
        // ownership.
        for (pwr::Metadata* record : metadata) {
            failed |= plugin.processMetadata(system, record);
            delete record;
        }
        // Comes after all metadata, since processMetadata treats a record that follows the report
        // set-up as the start of a new pass.
        failed |= plugin.initReports(&stream, system);
        if (failed != 0) {
            state.SkipWithError("the plug-in did not set up");
            break;
        }
        state.ResumeTiming();
        for (std::size_t i = 0; i < records; ++i) {
            // The first counter equals START, so the guard of the rule holds for every record.
            // Each step of 17 adds 17 * 61 / 1000000 = 0.001037.
            const uint64_t counter = 1000 + 17 * i;
            const hx_driver_msg header{100 + 1000 * i, 0, 1, 0, 0, 8};
            // Header and counter must lie next to each other in one buffer, because process() is
            // given only the address of the header.
            std::memcpy(bytes.data(), &header, sizeof header);
            std::memcpy(bytes.data() + sizeof header, &counter, 8);
            plugin.process(system, reinterpret_cast<const hx_driver_msg*>(bytes.data()));
        }
        state.PauseTiming();
        // Finalization is outside the timed part. Without the metric count, a plug-in that
        // discarded its input would look very fast.
        if (plugin.finalizeReports() != 0 || writer.metrics == 0) {
            state.SkipWithError("the plug-in published no metric");
            break;
        }
        // The writer outlives the iteration, so its count is cleared to keep the next check
        // honest.
        writer.metrics = 0;
        state.ResumeTiming();
    }
    // Makes the reported rate records per second, not runs per second.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records));
    generic::resetSymbols();
    pwr::WriterInterfaceConfigFileParser::instance()->destroy();
    pwr::UniqueId::destroy();
}
// The iteration count is fixed at one, since a single run already covers two million records and
// needs no repetition to be measurable.
BENCHMARK(wholePluginOverRecords)->Arg(2000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
