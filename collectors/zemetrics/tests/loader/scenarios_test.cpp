// The collector over the real Level Zero loader and the project's test
// driver, one machine per test: two GPUs, no device, a device without metric
// groups, a failing start-up and a device lost in the middle of a collection.
// The loader fixes its drivers once per process, so every test runs in a
// process of its own (as ctest runs them) and skips when an earlier test of
// the same process already started the loader.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "record_file_reader.h"
#include "zemetrics_api.h"

namespace zemetrics {
namespace {

namespace fs = std::filesystem;

class LoaderScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dlopen("libze_loader.so.1", RTLD_NOW | RTLD_NOLOAD) != nullptr) {
      GTEST_SKIP() << "the loader already runs in this process: one scenario per process (ctest runs them so)";
    }
    m_dir = fs::temp_directory_path() / ("zemetrics_scenario_" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    unsetenv("QVL_L0_DEBUG");
  }
  void TearDown() override {
    m_collector.reset();
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }

  // Points the loader at the test driver with this scenario, then starts the
  // collector; the test fails when Initialize does not return `expected`.
  ZemetricsAPI& Start(const std::string& scenario, int expected = 0) {
    const fs::path file = m_dir / "scenario.json";
    std::ofstream(file) << scenario;
    setenv("ZE_ENABLE_ALT_DRIVERS", ZE_TESTDRIVER_PATH, 1);
    setenv("HX_ZE_SCENARIO", file.c_str(), 1);
    m_collector = std::make_unique<ZemetricsAPI>();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m_collector->Initialize(), expected);
    m_initOutput = ::testing::internal::GetCapturedStderr();
    return *m_collector;
  }

  // Configures the requests into m_dir and returns the configuration's output.
  std::string Configure(const std::vector<std::string>& requests, const std::string& mode, int expected = 0) {
    collector_api::CollectionConfiguration configuration;
    for (const std::string& name : requests) configuration.capability_requests.push_back({name, "", nullptr});
    configuration.output_params.output_path = (m_dir / "run").string();
    configuration.collection_params.parameters = {{"collection_mode", mode}, {"polling_interval_ms", 1}};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m_collector->ConfigureCollection(configuration), expected);
    return ::testing::internal::GetCapturedStderr();
  }

  // Start, stop, aggregation and teardown; their output.
  std::string Collect() {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m_collector->StartCollection(), 0);
    EXPECT_EQ(m_collector->StopCollection(), 0);
    EXPECT_EQ(m_collector->AggregateData(), 0);
    EXPECT_EQ(m_collector->Destroy(), 0);
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      if (entry.path().filename() != "scenario.json") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path m_dir;
  std::unique_ptr<ZemetricsAPI> m_collector;
  std::string m_initOutput;
};

// One group of two metrics besides the timestamp, three reports.
std::string Gpu(const std::string& name, const std::string& extra = "") {
  return R"({"type":"gpu","name":")" + name + R"(")" + extra + R"(,"metricGroups":[
    {"name":"ComputeBasic","metrics":[{"name":"ComputeBasic_timestamp"},{"name":"GpuTime","unit":"ns"},
      {"name":"EuActive","unit":"percent","type":"float64"}],
     "reports":[[1000,10,0.5],[2000,20,0.25],[3000,30,1.0]],"reportsPerRead":2}]})";
}

TEST_F(LoaderScenario, TwoGpusCollectIntoTheirOwnFiles) {
  ZemetricsAPI& collector = Start(R"({"devices":[)" + Gpu("G0") + "," + Gpu("G1") + "]}");
  ASSERT_EQ(collector.devices.size(), 2u);
  EXPECT_EQ(collector.devices[1].id, "GPU_1");
  EXPECT_EQ(collector.GetCapabilities().size(), 2u);
  EXPECT_EQ(Configure({"GPU-ComputeBasic"}, "periodic"), "");
  const std::string out = Collect();
  EXPECT_EQ(out, "") << "nothing lost, nothing to say at the default level";
  EXPECT_EQ(Files(), (std::vector<std::string>{"run.l0_gpu.bin", "run.l0_gpu1.bin"}));
  for (const char* name : {"run.l0_gpu.bin", "run.l0_gpu1.bin"}) {
    const testing::RecordFile file = testing::ReadRecordFile((m_dir / name).string());
    EXPECT_EQ(file.descriptions.size(), 2u) << name;
    ASSERT_EQ(file.metrics.size(), 6u) << name;
    EXPECT_DOUBLE_EQ(file.metrics[4].value, 30) << name;
    EXPECT_EQ(file.metrics[2].timestamp - file.metrics[0].timestamp, 1000u) << name;
  }
  EXPECT_EQ(testing::ReadRecordFile((m_dir / "run.l0_gpu1.bin").string()).descriptions[0].device, "GPU_1");
}

// A machine without a device, or without Level Zero, is no fault: its lines
// are info lines, not shown at the default level.
TEST_F(LoaderScenario, NoDeviceCollectsNothingQuietly) {
  ZemetricsAPI& collector = Start(R"({"devices":[]})");
  EXPECT_TRUE(collector.devices.empty());
  EXPECT_TRUE(collector.GetCapabilities().empty());
  EXPECT_EQ(Configure({"GPU-ComputeBasic"}, "periodic"), "");
  EXPECT_EQ(Collect(), "");
  EXPECT_TRUE(Files().empty());
}

TEST_F(LoaderScenario, ADeviceWithoutMetricGroupsSaysWhy) {
  ZemetricsAPI& collector = Start(R"({"devices":[{"type":"gpu","name":"G"}]})");
  ASSERT_EQ(collector.devices.size(), 1u);
  EXPECT_TRUE(collector.GetCapabilities().empty());
  EXPECT_EQ(Configure({"GPU-ComputeBasic"}, "periodic"),
            "[l0][WARN] None of the requested Level Zero metric groups is available on any device; nothing is "
            "collected\n");
  EXPECT_TRUE(collector.nothing_to_collect);
  EXPECT_EQ(Collect(), "");
  EXPECT_TRUE(Files().empty());
}

TEST_F(LoaderScenario, LevelZeroAbsentCollectsNothingQuietly) {
  ZemetricsAPI& collector =
      Start(R"({"devices":[)" + Gpu("G") + R"(],"results":{"zeInit":"0x78000001"}})");
  EXPECT_TRUE(collector.devices.empty());
  EXPECT_EQ(Configure({"GPU-ComputeBasic"}, "periodic"), "");
  EXPECT_EQ(Collect(), "");
  EXPECT_TRUE(Files().empty());
}

// A device lost mid-collection is read as any other until the stop: each
// failed wait or read is an error line of its own, and what it delivered
// before the loss is in the record file.
TEST_F(LoaderScenario, ADeviceLostMidCollectionIsStillRead) {
  ZemetricsAPI& collector = Start(R"({"devices":[)" + Gpu("G", R"(,"lostAfterReads":1)") + "]}");
  ASSERT_EQ(collector.devices.size(), 1u);
  EXPECT_EQ(Configure({"GPU-ComputeBasic"}, "event-driven"), "");
  const std::string out = Collect();
  // The thread's waits or the stop's final read find the loss, whichever comes first.
  EXPECT_TRUE(out.find("[l0][ERR] zeEventHostSynchronize failed for device 0 streamer ") != std::string::npos ||
              out.find("[l0][ERR] Metric data size query failed for device 0 (GPU_0) group 'ComputeBasic' - error: "
                       "ZE_RESULT_ERROR_DEVICE_LOST\n") != std::string::npos)
      << out;
  EXPECT_EQ(out.find("[l0][WARN]"), std::string::npos) << out;
  EXPECT_EQ(testing::ReadRecordFile((m_dir / "run.l0_gpu.bin").string()).metrics.size(), 4u);
}

}  // namespace
}  // namespace zemetrics
