// Memory of a long collection: a million reports of four metrics decoded on
// one device whose records go to a binary record file, as a collection
// thread decodes them. Decoded records must not pile up in memory until the
// aggregation: the growth of the peak resident set over the run is printed
// and the run fails above kGrowthBoundMb (three million records alone would
// take about 96 MB if they were kept).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "in_process_dependencies.h"
#include "test_driver.h"
#include "zemetrics_api.h"

namespace {

using namespace zemetrics;

constexpr uint32_t kMetrics = 4;  // the timestamp and three counters
constexpr uint64_t kReports = 1000000;
constexpr uint64_t kReportsPerBlock = 32768;  // the default notification count
constexpr double kGrowthBoundMb = 32;

// AddressSanitizer keeps freed memory in its quarantine (256 MB by default), so
// the resident set of a sanitizer build says nothing about the collector's own:
// there the growth is printed but not held to the bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBoundApplies = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kBoundApplies = false;
#else
constexpr bool kBoundApplies = true;
#endif
#else
constexpr bool kBoundApplies = true;
#endif

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

zetestdrv::Scenario MakeScenario() {
  zetestdrv::MetricGroup group;
  group.name = "NOC";
  for (uint32_t i = 0; i < kMetrics; ++i) {
    group.metrics.push_back({i == 0 ? "QueryBeginTime" : "m" + std::to_string(i), "", "", 1});
  }
  zetestdrv::Device device;
  device.type = ZE_DEVICE_TYPE_VPU;
  device.timerResolution = 19200000;
  device.metricGroups.push_back(group);
  zetestdrv::Scenario scenario;
  scenario.devices.push_back(device);
  return scenario;
}

void BM_MillionReportsPeakRss(benchmark::State& state) {
  zetestdrv::UseScenario(MakeScenario());
  ZemetricsAPI::Dependencies dependencies = testing::InProcessDependencies();
  ZemetricsAPI collector(dependencies);
  if (collector.Initialize() != 0 || collector.devices.size() != 1) {
    state.SkipWithError("the test driver's device was not registered");
    return;
  }
  device_collection_t& device = collector.devices[0];
  device.reference.ns_per_tick = 1e9 / 19200000.0;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/zemetrics_memory_" +
                           std::to_string(getpid());
  const std::string path = ZemetricsAPI::RecordFilePath(base, DeviceType::NPU, 0, true);
  device.bin_file = std::make_unique<pwr::StagedOutput>(path, pwr::LinkAtPath::Followed);
  device.bin_writer = collector.getAsyncWriter(*device.bin_file, true);

  zet_metric_group_handle_t group = nullptr;
  uint32_t count = 1;
  zetestdrv::MetricGroupGet(device.device, &count, &group);
  metric_group_streamer_t streamer;
  streamer.group = group;
  streamer.group_name = "NOC";
  streamer.timestamp_index = 0;
  for (uint32_t i = 0; i < kMetrics; ++i) {
    streamer.metric_names.push_back("m" + std::to_string(i));
    streamer.metric_ids.push_back(i);
  }
  std::vector<uint8_t> raw(kReportsPerBlock * kMetrics * sizeof(uint64_t));

  const double before = PeakRssMb();
  for (auto _ : state) {
    for (uint64_t first = 0; first < kReports; first += kReportsPerBlock) {
      const uint64_t reports = std::min(kReportsPerBlock, kReports - first);
      for (uint64_t r = 0; r < reports; ++r) {
        for (uint32_t j = 0; j < kMetrics; ++j) {
          const uint64_t word = j == 0 ? 1000 + (first + r) * 192 : (first + r) * 7 + j;
          std::memcpy(raw.data() + (r * kMetrics + j) * sizeof(uint64_t), &word, sizeof(word));
        }
      }
      collector.calculateMetrics(0, streamer, reports * kMetrics * sizeof(uint64_t), raw.data());
    }
    collector.AggregateData();
  }
  const double growth = PeakRssMb() - before;
  state.counters["peak_rss_MB"] = PeakRssMb();
  state.counters["peak_rss_growth_MB"] = growth;
  state.counters["records"] = static_cast<double>(device.records_decoded);
  collector.Destroy();
  std::remove((base + ".l0_npu.bin").c_str());
  if (kBoundApplies && growth > kGrowthBoundMb) {
    state.SkipWithError(("peak resident set grew by " + std::to_string(growth) + " MB over a million reports").c_str());
  }
}

BENCHMARK(BM_MillionReportsPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
