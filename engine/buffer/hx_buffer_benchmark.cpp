// Reading records back in time order from several lanes (the buffer's merge),
// against a plain sequential copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"

namespace {

constexpr uint16_t c_payload = 16;

std::vector<uint8_t> makeRecord(uint64_t tsc, uint16_t cpu) {
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + c_payload, 0xAB);
    hx_driver_msg header{};
    header.tsc = tsc;
    header.cpuidx = cpu;
    header.payloadLength = c_payload;
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

// Fills `lanes` lanes with `perLane` records whose time stamps interleave across lanes.
void fill(pwr::HXBuffer& buffer, int lanes, int perLane) {
    for (int i = 0; i < perLane; ++i) {
        for (int lane = 0; lane < lanes; ++lane) {
            const auto bytes = makeRecord(static_cast<uint64_t>(i) * lanes + lane + 1, static_cast<uint16_t>(lane));
            buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(bytes.data()), static_cast<uint16_t>(lane));
        }
    }
}

void BM_MergeRead(benchmark::State& state) {
    const int lanes = static_cast<int>(state.range(0));
    const int perLane = 200000 / lanes;
    pwr::HXBuffer source(std::make_unique<pwr::HXExtensibleBackingStore>(1 << 20), lanes, 0);
    fill(source, lanes, perLane);
    int64_t records = 0;
    for (auto _ : state) {
        pwr::HXBuffer reader(std::make_unique<pwr::HXExtensibleBackingStore>(1 << 20), 1, 0);
        reader.linkProviders(source);
        uint64_t sum = 0;
        while (const hx_driver_msg* m = reader.get_msg()) {
            sum += m->tsc;
            ++records;
        }
        benchmark::DoNotOptimize(sum);
        source.linkProviders(reader);
    }
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(records * static_cast<int64_t>(sizeof(hx_driver_msg) + c_payload));
}
BENCHMARK(BM_MergeRead)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_SequentialCopy(benchmark::State& state) {
    const size_t recordSize = sizeof(hx_driver_msg) + c_payload;
    const size_t count = 200000;
    std::vector<uint8_t> bytes(count * recordSize, 0x5A);
    std::vector<uint8_t> out(recordSize);
    int64_t records = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < bytes.size(); at += recordSize) {
            std::memcpy(out.data(), bytes.data() + at, recordSize);
            benchmark::DoNotOptimize(out.data());
            ++records;
        }
    }
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(records * static_cast<int64_t>(recordSize));
}
BENCHMARK(BM_SequentialCopy)->Unit(benchmark::kMillisecond);

}  // namespace
