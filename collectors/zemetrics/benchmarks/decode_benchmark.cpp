// Report decoding throughput: blocks of raw reports from the test driver's
// streamer format (one 64-bit word per metric) decoded into metric records
// through the driver's value calculation, for a GPU group and for an NPU
// group (whose counters become differences). Counters: records/s and the raw
// report bytes/s that decoding keeps up with.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "in_process_dependencies.h"
#include "test_driver.h"
#include "zemetrics_api.h"

namespace {

using namespace zemetrics;

constexpr uint32_t kMetrics = 16;  // the timestamp and 15 counters

zetestdrv::Scenario MakeScenario(uint32_t type) {
  zetestdrv::MetricGroup group;
  group.name = "G";
  for (uint32_t i = 0; i < kMetrics; ++i) {
    group.metrics.push_back({i == 0 ? "G_timestamp" : "m" + std::to_string(i), "", "", 1});
  }
  zetestdrv::Device device;
  device.type = type;
  device.timerResolution = 19200000;
  device.metricGroups.push_back(group);
  zetestdrv::Scenario scenario;
  scenario.devices.push_back(device);
  return scenario;
}

void Decode(benchmark::State& state, uint32_t zeType) {
  zetestdrv::UseScenario(MakeScenario(zeType));
  ZemetricsAPI::Dependencies dependencies = testing::InProcessDependencies();
  ZemetricsAPI collector(dependencies);
  if (collector.Initialize() != 0 || collector.devices.size() != 1) {
    state.SkipWithError("the test driver's device was not registered");
    return;
  }
  collector.devices[0].reference.ns_per_tick = 1e9 / 19200000.0;
  zet_metric_group_handle_t group = nullptr;
  uint32_t count = 1;
  zetestdrv::MetricGroupGet(collector.devices[0].device, &count, &group);
  metric_group_streamer_t streamer;
  streamer.group = group;
  streamer.group_name = "G";
  streamer.timestamp_index = 0;
  for (uint32_t i = 0; i < kMetrics; ++i) {
    streamer.metric_names.push_back("m" + std::to_string(i));
    streamer.metric_ids.push_back(i);
  }

  const uint64_t reports = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> raw(reports * kMetrics * sizeof(uint64_t));
  for (uint64_t r = 0; r < reports; ++r) {
    for (uint32_t j = 0; j < kMetrics; ++j) {
      const uint64_t word = j == 0 ? 1000 + r * 192 : r * 7 + j;
      std::memcpy(raw.data() + (r * kMetrics + j) * sizeof(uint64_t), &word, sizeof(word));
    }
  }
  uint64_t records = 0;
  for (auto _ : state) {
    collector.calculateMetrics(0, streamer, raw.size(), raw.data());
    records += reports * (kMetrics - 1);
    collector.devices[0].records.clear();
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["raw_bytes/s"] = benchmark::Counter(static_cast<double>(raw.size()) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}

void BM_DecodeGpu(benchmark::State& state) { Decode(state, ZE_DEVICE_TYPE_GPU); }
void BM_DecodeNpu(benchmark::State& state) { Decode(state, ZE_DEVICE_TYPE_VPU); }

BENCHMARK(BM_DecodeGpu)->Arg(64)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNpu)->Arg(64)->Arg(32768)->Unit(benchmark::kMillisecond);

}  // namespace
