// Records written late into the record buffer. One late record N records back:
// the walk over the lane's index and the move of the records and entries behind
// it, whose time should grow linearly with N. A sorted section with some of its
// records written late (each behind up to c_lateBy of the records that follow
// it), as the result-file reader copies a section it cannot read in place into
// one lane, put and read back: against an ordered section of the same size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "benchmark_size.h"
#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"

namespace {

constexpr uint16_t c_payload = 16;
constexpr unsigned long c_window = 1 << 20;
constexpr size_t c_lateBy = 64;

std::unique_ptr<pwr::HXBuffer> oneLane() {
    return std::make_unique<pwr::HXBuffer>(std::make_unique<pwr::HXExtensibleBackingStore>(c_window), 1, c_window);
}

class Writer {
public:
    Writer() : m_bytes(sizeof(hx_driver_msg) + c_payload, 0xAB) {
        reinterpret_cast<hx_driver_msg*>(m_bytes.data())->payloadLength = c_payload;
    }
    void put(pwr::HXBuffer& buffer, uint64_t tsc) {
        reinterpret_cast<hx_driver_msg*>(m_bytes.data())->tsc = tsc;
        buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(m_bytes.data()), 0);
    }

private:
    std::vector<uint8_t> m_bytes;
};

void BM_LatePut(benchmark::State& state) {
    const auto back = hxbench::inputSize<size_t>(static_cast<size_t>(state.range(0)), 1000);
    Writer writer;
    for (auto _ : state) {
        state.PauseTiming();
        auto buffer = oneLane();
        for (size_t i = 0; i < back; ++i) writer.put(*buffer, 10 * (i + 2));
        // One place late: the lane's index is made before the timed put.
        writer.put(*buffer, 10 * (back + 1) - 5);
        state.ResumeTiming();
        writer.put(*buffer, 5);
        state.PauseTiming();
        buffer.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(static_cast<int64_t>(back));
}
BENCHMARK(BM_LatePut)->RangeMultiplier(4)->Range(10000, 640000)->Unit(benchmark::kMicrosecond)->Complexity();

size_t sectionRecords() { return hxbench::inputSize<size_t>(1000000, 20000); }

// Time stamps of a sorted section in the order written: `percent` of the records
// come behind 1 to c_lateBy of the records that follow them.
std::vector<uint64_t> writeOrder(size_t count, int percent) {
    std::mt19937_64 random(68);
    std::vector<std::pair<double, uint64_t>> keyed(count);
    for (size_t i = 0; i < count; ++i) {
        const bool late = static_cast<int>(random() % 100) < percent;
        const double delay = late ? static_cast<double>(1 + random() % c_lateBy) + 0.5 : 0.0;
        keyed[i] = {static_cast<double>(i) + delay, 10 * (i + 1)};
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint64_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = keyed[i].second;
    return order;
}

// Puts the section into one lane and reads it back in runs.
void putAndRead(const std::vector<uint64_t>& order) {
    Writer writer;
    auto buffer = oneLane();
    for (const uint64_t tsc : order) writer.put(*buffer, tsc);
    std::array<const hx_driver_msg*, 256> run;
    uint64_t sum = 0;
    for (size_t n; (n = buffer->get_msgs(run.data(), run.size())) > 0;) {
        for (size_t i = 0; i < n; ++i) sum += run[i]->tsc;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_LateSection(benchmark::State& state) {
    const std::vector<uint64_t> order = writeOrder(sectionRecords(), static_cast<int>(state.range(0)));
    for (auto _ : state) putAndRead(order);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * order.size()));
}
BENCHMARK(BM_LateSection)->Arg(0)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

// The late section and an ordered one back to back in every iteration, so that
// load on a shared machine weighs on both alike; "ratio" is the late one's time
// over the ordered one's.
void BM_LateSectionToOrderedRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::vector<uint64_t> ordered = writeOrder(sectionRecords(), 0);
    const std::vector<uint64_t> late = writeOrder(sectionRecords(), static_cast<int>(state.range(0)));
    Clock::duration orderedTime{};
    Clock::duration lateTime{};
    for (auto _ : state) {
        const auto start = Clock::now();
        putAndRead(ordered);
        const auto middle = Clock::now();
        putAndRead(late);
        orderedTime += middle - start;
        lateTime += Clock::now() - middle;
    }
    state.counters["ratio"] =
        std::chrono::duration<double>(lateTime).count() / std::chrono::duration<double>(orderedTime).count();
}
BENCHMARK(BM_LateSectionToOrderedRatio)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace
