// Whole collections over the in-process test driver: start, threads or none,
// stop, aggregation into the record files and teardown, in the three modes;
// the stop's read cap; failures while opening; the record files themselves.
// The host clock is fixed at H, so every host time can be worked out by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "inproc_level_zero.h"
#include "record_file_reader.h"

namespace zemetrics {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t H = 1700000000000000000ull;

// GPU: metric timer 19.2 MHz; the calibration sees 1,000,000 ns of global
// time against 19,200 metric ticks, so metric timestamps are ticks of
// 52.083333 ns; the reference (third reading) is 1000 + 2 x 19200 = 39400
// ticks = 2,052,083 ns. Reports are stamped in ns after it.
// NPU: 19.2 MHz device timer; its reference is the first device reading,
// 1000 ticks; reports 192 ticks (10,000 ns) apart.
const char* const kGpuAndNpu = R"({"devices":[
  {"type":"gpu","name":"G","metricGroups":[
    {"name":"ComputeBasic","domain":0,"timerResolution":19200000,
     "globalClock":[0,1000000],"metricClock":[1000,19200],
     "metrics":[{"name":"GpuTime","unit":"ns"},{"name":"ComputeBasic_timestamp"},
                {"name":"EuActive","unit":"percent","type":"float32"}],
     "reports":[[10,3000000,0.5],[20,4000000,0.25],[30,5000000,1.0]],
     "reportsPerRead":2}]},
  {"type":"vpu","name":"N","timerResolution":19200000,"clock":[1000,1],"metricGroups":[
    {"name":"NOC","domain":0,
     "metrics":[{"name":"QueryBeginTime"},{"name":"NocReadBytes","unit":"bytes"}],
     "reports":[[1192,100],[1384,150],[1576,40],[1768,90]]}]}]})";

class CollectionTest : public testing::CollectorFixture {
 protected:
  void SetUp() override {
    testing::CollectorFixture::SetUp();
    m_dir = fs::temp_directory_path() / ("zemetrics_collection_" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_realtime = [] { return H; };
  }
  void TearDown() override {
    m_collector.reset();
    fs::remove_all(m_dir);
    testing::CollectorFixture::TearDown();
  }

  // Initialised and configured with the requests, the mode and both formats.
  ZemetricsAPI& Configured(const char* scenario, const std::vector<std::string>& requests, const std::string& mode) {
    ZemetricsAPI& collector = Ready(scenario);
    collector_api::CollectionConfiguration configuration;
    for (const std::string& name : requests) {
      configuration.capability_requests.push_back(collector_api::CapabilityRequest{name, "", nullptr});
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(collector.ConfigureCollection(configuration), 0);
    ::testing::internal::GetCapturedStderr();
    collector.config.collection_mode = mode;
    collector.config.output_base = (m_dir / "run").string();
    collector.config.output_formats = {"qv-bin", "qv-text"};
    collector.config.event_timeout_ms = 0;
    collector.config.polling_interval_ms = 1;
    return collector;
  }

  std::string Path(const char* suffix) const { return (m_dir / (std::string("run") + suffix)).string(); }

  fs::path m_dir;
};

class ModeTest : public CollectionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModeTest, EveryReportReachesTheRecordFiles) {
  const std::string mode = GetParam();
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"GPU-ComputeBasic", "NPU-NOC"}, mode);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  EXPECT_TRUE(collector.collecting);
  EXPECT_EQ(collector.devices[0].thread.joinable(), mode != "at-end");
  EXPECT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.AggregateData(), 0);
  EXPECT_EQ(collector.Destroy(), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(zetestdrv::MisuseCount(), 0u) << out;
  EXPECT_EQ(out.find("[l0][ERR]"), std::string::npos) << out;
  EXPECT_NE(out.find("All " + std::string(mode == "at-end" ? "0" : "2") + " data collection thread(s) stopped"),
            std::string::npos)
      << out;

  const testing::RecordFile gpu = testing::ReadRecordFile(Path(".l0_gpu.bin"));
  ASSERT_EQ(gpu.descriptions.size(), 2u);
  EXPECT_EQ(gpu.descriptions[0].name, "gputime");
  EXPECT_EQ(gpu.descriptions[1].name, "euactive");
  EXPECT_EQ(gpu.descriptions[0].device, "GPU_0");
  const uint64_t gpuTime = gpu.descriptions[0].id, euActive = gpu.descriptions[1].id;
  EXPECT_EQ(gpu.typeOrder, (std::vector<char>{'D', 'D', 'M', 'M', 'M', 'M', 'M', 'M'}));
  // Report at 3,000,000 ns: 947,917 ns after the reference.
  const std::vector<std::tuple<uint64_t, uint64_t, double>> gpuExpected = {
      {gpuTime, H + 947917, 10}, {euActive, H + 947917, 0.5},  {gpuTime, H + 1947917, 20},
      {euActive, H + 1947917, 0.25}, {gpuTime, H + 2947917, 30}, {euActive, H + 2947917, 1.0}};
  ASSERT_EQ(gpu.metrics.size(), gpuExpected.size());
  for (size_t i = 0; i < gpuExpected.size(); ++i) {
    EXPECT_EQ(gpu.metrics[i].id, std::get<0>(gpuExpected[i])) << i;
    EXPECT_EQ(gpu.metrics[i].timestamp, std::get<1>(gpuExpected[i])) << i;
    EXPECT_EQ(gpu.metrics[i].duration, 1000000u) << i;
    EXPECT_DOUBLE_EQ(gpu.metrics[i].value, std::get<2>(gpuExpected[i])) << i;
  }

  const testing::RecordFile npu = testing::ReadRecordFile(Path(".l0_npu.bin"));
  ASSERT_EQ(npu.descriptions.size(), 1u);
  EXPECT_EQ(npu.descriptions[0].name, "nocreadbytes");
  EXPECT_EQ(npu.descriptions[0].device, "NPU_0");
  const double deltas[] = {100, 50, 40, 50};
  ASSERT_EQ(npu.metrics.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(npu.metrics[i].timestamp, H + 10000 * (i + 1)) << i;
    EXPECT_DOUBLE_EQ(npu.metrics[i].value, deltas[i]) << i;
  }
  // The text form holds the same records, one line each.
  std::ifstream text(Path(".l0_npu.txt"));
  size_t lines = 0;
  for (std::string line; std::getline(text, line);) ++lines;
  EXPECT_EQ(lines, 5u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::Values("at-end", "periodic", "event-driven"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST_F(CollectionTest, AggregatingTwiceWritesDescriptionsAgainButNoRecordTwice) {
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "at-end");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.AggregateData(), 0);
  EXPECT_EQ(collector.AggregateData(), 0);
  collector.Destroy();
  ::testing::internal::GetCapturedStderr();
  const testing::RecordFile npu = testing::ReadRecordFile(Path(".l0_npu.bin"));
  EXPECT_EQ(npu.typeOrder, (std::vector<char>{'D', 'M', 'M', 'M', 'M', 'D'}));
  // The GPU had nothing active: its files exist and stay empty.
  EXPECT_EQ(fs::file_size(Path(".l0_gpu.bin")), 0u);
}

TEST_F(CollectionTest, TheStopReadsAtMostOneHundredTimesPerDevice) {
  const char* endless = R"({"devices":[{"type":"vpu","name":"N","timerResolution":1000000000,"metricGroups":[
    {"name":"NOC","metrics":[{"name":"QueryBeginTime"},{"name":"Bytes"}],
     "reports":[[5,1]],"reportsPerRead":1,"repeat":true}]}]})";
  ZemetricsAPI& collector = Configured(endless, {"NPU-NOC"}, "at-end");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[l0][WARN] Flush read cap of 100 reached on device 0 (NPU_0); remaining buffered samples "
                     "were not collected"),
            std::string::npos)
      << out;
  EXPECT_EQ(collector.devices[0].records.size(), 100u);
  EXPECT_TRUE(collector.devices[0].streamers.empty());
  EXPECT_EQ(zetestdrv::MisuseCount(), 0u);
}

struct FailureCase {
  const char* name;
  const char* forced;  // entry point
  const char* line;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailureTest : public CollectionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailureTest, AFailingDeviceIsReleasedAndTheStartFails) {
  const FailureCase& c = GetParam();
  std::string scenario = kGpuAndNpu;
  scenario.insert(scenario.rfind('}'), std::string(R"(,"results":{")") + c.forced + R"(":"0x70000001"})");
  ZemetricsAPI& collector = Configured(scenario.c_str(), {"GPU-ComputeBasic"}, "event-driven");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.StartCollection(), 65535);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(c.line), std::string::npos) << out;
  EXPECT_NE(out.find("[l0][ERR] No active devices for collection"), std::string::npos) << out;
  EXPECT_FALSE(collector.collecting);
  EXPECT_EQ(collector.devices[0].context, nullptr);
  EXPECT_TRUE(collector.devices[0].streamers.empty());
  EXPECT_EQ(collector.StopCollection(), 10);
  EXPECT_EQ(zetestdrv::MisuseCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(
        FailureCase{"context", "zeContextCreate",
                    "[l0][ERR] Failed to create context for device 0 - error: ZE_RESULT_ERROR_DEVICE_LOST"},
        FailureCase{"activation", "zetContextActivateMetricGroups",
                    "[l0][ERR] Failed to activate metric groups for device 0 - error: ZE_RESULT_ERROR_DEVICE_LOST"},
        FailureCase{"event_pool", "zeEventPoolCreate",
                    "[l0][ERR] Failed to create event pool for device 0 streamer 0 - error: "},
        FailureCase{"event", "zeEventCreate", "[l0][ERR] Failed to create event for device 0 streamer 0 - error: "},
        FailureCase{"streamer", "zetMetricStreamerOpen",
                    "[l0][ERR] Failed to open metric streamer for device 0 streamer 0 - error: "},
        FailureCase{"reference", "zetMetricGroupGetGlobalTimestampsExp",
                    "[l0][ERR] Failed to set the metric reference point for device 0 (GPU_0) group 'ComputeBasic': "
                    "zetMetricGroupGetGlobalTimestampsExp failed - error: ZE_RESULT_ERROR_DEVICE_LOST"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectionTest, ARecordFileIsNeverWrittenThroughALink) {
  const fs::path target = m_dir / "victim";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, Path(".l0_gpu.bin"));
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"GPU-ComputeBasic"}, "at-end");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.StartCollection(), 65535);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[l0][ERR] StartCollection failed: Failed to open file: " + Path(".l0_gpu.bin")),
            std::string::npos)
      << out;
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(CollectionTest, ARestartWithoutConfigurationFindsNoActiveDevice) {
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "at-end");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.StartCollection(), 65535);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[l0][ERR] No active devices for collection"), std::string::npos) << out;
}

TEST_F(CollectionTest, DecodingDropsUnsupportedSamplesAndKeepsTheRest) {
  const char* scenario = R"({"devices":[{"type":"gpu","name":"G","metricGroups":[
    {"name":"S","metrics":[{"name":"S_timestamp"},{"name":"Label","type":"string"},{"name":"Busy","type":"bool8"}],
     "reports":[[100,0,2],[200,0,0]]}]}]})";
  ZemetricsAPI& collector = Configured(scenario, {"GPU-S"}, "at-end");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string warning = "[l0][WARN] Unsupported value type 5 for metric 'Label' in group 'S'; sample dropped";
  const size_t first = out.find(warning);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(warning, first + 1), std::string::npos) << "one line per report";
  const auto& records = collector.devices[0].records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_DOUBLE_EQ(records[0].value, 1.0);
  EXPECT_DOUBLE_EQ(records[1].value, 0.0);
  EXPECT_EQ(records[1].timestamp - records[0].timestamp, 100u);
}

}  // namespace
}  // namespace zemetrics
