// Reading records back in time order from several lanes (the buffer's merge),
// against a plain copy of the same bytes. The full size (about 68 MB of 31-byte
// records) is well beyond the caches, as a collection's buffers are; the lanes
// spill to their files as in a collection. The second argument reads the
// records one per call (0) or in runs of up to 256 (1), as post-processing does.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "benchmark_size.h"
#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"

namespace {

constexpr uint16_t c_payload = 16;
constexpr size_t c_recordSize = sizeof(hx_driver_msg) + c_payload;
constexpr unsigned long c_window = 1 << 20;

size_t recordCount() { return hxbench::inputSize<size_t>(2200000, 20000); }

// `lanes` lanes holding recordCount() records whose time stamps interleave across lanes.
std::unique_ptr<pwr::HXBuffer> filledBuffer(int lanes) {
    auto buffer = std::make_unique<pwr::HXBuffer>(std::make_unique<pwr::HXExtensibleBackingStore>(c_window), lanes, 0);
    std::vector<uint8_t> bytes(c_recordSize, 0xAB);
    auto* header = reinterpret_cast<hx_driver_msg*>(bytes.data());
    header->payloadLength = c_payload;
    for (size_t i = 0; i < recordCount(); ++i) {
        const auto lane = static_cast<uint16_t>(i % static_cast<size_t>(lanes));
        header->tsc = i + 1;
        header->cpuidx = lane;
        buffer->put_msg(header, lane);
    }
    return buffer;
}

// One pass over every record of `source` in time order, one per call or in runs;
// the lanes go back to `source`.
int64_t mergeOnce(pwr::HXBuffer& source, bool runs) {
    pwr::HXBuffer reader(nullptr, 0, 0);
    reader.linkProviders(source);
    int64_t records = 0;
    uint64_t sum = 0;
    if (runs) {
        std::array<const hx_driver_msg*, 256> run;
        for (size_t n; (n = reader.get_msgs(run.data(), run.size())) > 0;) {
            for (size_t i = 0; i < n; ++i) {
                sum += run[i]->tsc + run[i]->payload()[c_payload - 1];
            }
            records += static_cast<int64_t>(n);
        }
    } else {
        while (const hx_driver_msg* m = reader.get_msg()) {
            sum += m->tsc + m->payload()[c_payload - 1];
            ++records;
        }
    }
    benchmark::DoNotOptimize(sum);
    source.linkProviders(reader);
    return records;
}

void BM_MergeRead(benchmark::State& state) {
    const auto source = filledBuffer(static_cast<int>(state.range(0)));
    int64_t records = 0;
    for (auto _ : state) records += mergeOnce(*source, state.range(1) != 0);
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(records * static_cast<int64_t>(c_recordSize));
}
BENCHMARK(BM_MergeRead)->ArgsProduct({{1, 8, 64}, {0, 1}})->Unit(benchmark::kMillisecond);

// The merge and a plain copy of the same number of bytes between two buffers
// as large (out of cache), back to back in every iteration so that load on a
// shared machine weighs on both alike; "ratio" is the merge's throughput over
// the copy's.
void BM_MergeReadToCopyRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto source = filledBuffer(static_cast<int>(state.range(0)));
    std::vector<uint8_t> from(recordCount() * c_recordSize, 0x5A);
    std::vector<uint8_t> to(from.size(), 0);
    Clock::duration copy{};
    Clock::duration merge{};
    for (auto _ : state) {
        const auto start = Clock::now();
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        const auto middle = Clock::now();
        mergeOnce(*source, state.range(1) != 0);
        copy += middle - start;
        merge += Clock::now() - middle;
    }
    state.counters["ratio"] = std::chrono::duration<double>(copy).count() / std::chrono::duration<double>(merge).count();
}
BENCHMARK(BM_MergeReadToCopyRatio)->ArgsProduct({{1, 8, 64}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
