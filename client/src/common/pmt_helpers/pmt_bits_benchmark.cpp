// Per-sample cost of cutting a counter out of its sample word and converting it.
#include <benchmark/benchmark.h>

#include "utils/pmt_helpers.h"

namespace {

void BM_ExtractAndConvert(benchmark::State& state) {
    const pwr::hx_qformat format{static_cast<char>(state.range(0)), 8, 8};
    uint64_t word = 0x0123456789ABCDEFull;
    for (auto _ : state) {
        const uint64_t raw = pwr::extractBitRangeValue(word, 47, 32);
        benchmark::DoNotOptimize(pwr::convertToFloatPoint(raw, format));
        word += 0x10001;
    }
}
BENCHMARK(BM_ExtractAndConvert)->Arg('U')->Arg('S');

}  // namespace
