// Validation cost of configuration texts: a typical document, and a text
// nested far too deeply, which the depth pass must refuse cheaply.
#include <benchmark/benchmark.h>

#include "unified_config_parser.h"

namespace {

void ValidateTypical(benchmark::State& state) {
    const qv::core::UnifiedConfigParser parser;
    const std::string text =
        R"({"schemaVersion":"1.0.0","parameters":[{"name":"sampling_interval_in_ns","value":100000000},)"
        R"({"name":"is_continuous","value":true}],"capabilities":[{"name":"cpu-c-states"},{"name":"gpu-busy"}]})";
    for (auto _ : state) {
        benchmark::DoNotOptimize(parser.ValidateAndParse(text));
    }
}
BENCHMARK(ValidateTypical);

void RefuseDeepNesting(benchmark::State& state) {
    const qv::core::UnifiedConfigParser parser;
    const std::string text(1048576, '[');
    for (auto _ : state) {
        try {
            parser.ValidateAndParse(text);
        } catch (const nlohmann::json::exception&) {
        }
    }
}
BENCHMARK(RefuseDeepNesting);

}  // namespace
