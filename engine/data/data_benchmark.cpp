// Hot operations of typed values: arithmetic, ordering, copies, formatting,
// number parsing and descriptor de-duplication.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "data/attribute.h"
#include "data/conversions.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/formatter.h"

namespace {

using pwr::Data;

// The sum grows by 3 on each pass, and the use after the loop keeps the compiler from discarding
// the additions as dead work.
void BM_AddInt(benchmark::State& state) {
    Data sum(0L);
    const Data sample(3L);
    for (auto _ : state) {
        sum.addValue(sample);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AddInt);

void BM_AddUInt(benchmark::State& state) {
    Data sum(0UL);
    const Data sample(3UL);
    for (auto _ : state) {
        sum.addValue(sample);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AddUInt);

// Both 0.25 and its multiples are exact in binary, so the sum stays free of rounding noise until
// it becomes very large.
void BM_AddReal(benchmark::State& state) {
    Data sum(0.0);
    const Data sample(0.25);
    for (auto _ : state) {
        sum.addValue(sample);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AddReal);

// The factor sits just above 1 so that the value stays finite over long runs: ten million passes
// only reach about 2.718, whereas doubling would hit infinity after 1024.
void BM_MultiplyReal(benchmark::State& state) {
    Data value(1.0);
    for (auto _ : state) {
        value.multiplyValue(1.0000001);
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_MultiplyReal);

void BM_LessReal(benchmark::State& state) {
    const Data a(1.5);
    const Data b(2.5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a < b);
    }
}
BENCHMARK(BM_LessReal);

// Equal first ends force the ordering on to the second ends, 50 against 100, which is the longer
// path through a range comparison.
void BM_LessRange(benchmark::State& state) {
    const Data a(1L, 50L);
    const Data b(1L, 100L);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a < b);
    }
}
BENCHMARK(BM_LessRange);

void BM_MapInsertReal(benchmark::State& state) {
    std::vector<Data> keys;
    for (int i = 0; i < 1000; ++i) {
        // 7919 shares no factor with 1000, so this yields 1000 distinct keys in scattered order:
        // 0, 919, 838 and so on.
        keys.emplace_back(static_cast<double>((i * 7919) % 1000));
    }
    for (auto _ : state) {
        // The map is local to the pass, so every insertion meets a fresh tree and tearing the tree
        // down is timed too.
        std::map<Data, int> counts;
        for (const Data& key : keys) {
            ++counts[key];
        }
        benchmark::DoNotOptimize(counts);
    }
    // Counts keys rather than passes, so the reported rate is per insertion.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_MapInsertReal);

void BM_CopyPlain(benchmark::State& state) {
    const Data source(42UL);
    for (auto _ : state) {
        Data copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyPlain);

// Holds the same 42 as BM_CopyPlain, so the difference between the two results is the cost of
// carrying a custom formatter.
void BM_CopyWithCustomFormatter(benchmark::State& state) {
    Data source(42UL);
    source.setCustomFormatter(pwr::UIntFormatter(std::string("%"), 6, false));
    for (auto _ : state) {
        Data copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyWithCustomFormatter);

void BM_FormatReal(benchmark::State& state) {
    Data value(1234.56789);
    value.setCustomFormatter(pwr::RealFormatter(0, static_cast<int>(state.range(0))));
    // Kept outside the loop so that passes can reuse the string's buffer.
    std::string out;
    for (auto _ : state) {
        value.toFormattedString(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatReal)->Arg(1)->Arg(3);

void BM_FormatUIntHex(benchmark::State& state) {
    Data value(0xdeadbeefUL);
    value.setCustomFormatter(pwr::UIntFormatter(12, true));
    std::string out;
    for (auto _ : state) {
        value.toFormattedString(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatUIntHex);

// No custom formatter is set here, unlike in the two benchmarks above.
void BM_FormatRealRange(benchmark::State& state) {
    const Data value(1.25, 99.75);
    std::string out;
    for (auto _ : state) {
        value.toFormattedString(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatRealRange);

void BM_ExtractNumber(benchmark::State& state) {
    const std::string text = "0x1f4a";
    for (auto _ : state) {
        benchmark::DoNotOptimize(pwr::extractNumber<unsigned long>(text, false));
    }
}
BENCHMARK(BM_ExtractNumber);

// The builder is filled before timing starts. Only the first create can add a descriptor; later
// passes find the registered one, so this measures de-duplication for 0, 2 and 5 attributes.
void BM_DescriptorCreate(benchmark::State& state) {
    const auto attributes = static_cast<int>(state.range(0));
    pwr::DataDescriptorBuilder builder("C6", "");
    for (int i = 0; i < attributes; ++i) {
        builder.addAttributeValue(pwr::Attribute::create("A" + std::to_string(i), nullptr, pwr::ATTRIBUTE_IRQ),
                                  Data(static_cast<unsigned long>(i)));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(pwr::DataDescriptor::create(builder));
    }
}
BENCHMARK(BM_DescriptorCreate)->Arg(0)->Arg(2)->Arg(5);

}  // namespace
