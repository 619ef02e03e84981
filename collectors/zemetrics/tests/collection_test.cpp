// Whole collections over the in-process test driver: start, threads or none,
// stop, aggregation into the record files and teardown, in the three modes;
// the stop's read cap; failures while opening; the record files themselves.
// The host clock is fixed at H, so every host time can be worked out by hand.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <variant>

#include "child_process.h"
#include "removal_began.h"
#include "file_access_override.h"
#include "inproc_level_zero.h"
#include "record_batch.h"
#include "record_file_reader.h"
#include "log_expectation.h"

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

// An NPU whose streamer delivers 100 reports at every read, without end.
std::string EndlessNpu() {
  std::string scenario = R"({"devices":[{"type":"vpu","name":"N","timerResolution":1000000000,"metricGroups":[
    {"name":"NOC","metrics":[{"name":"QueryBeginTime"},{"name":"Bytes"}],"repeat":true,"reports":[[5,1])";
  for (int i = 1; i < 100; ++i) scenario += ",[5,1]";
  return scenario + "]}]}]}";
}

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

  // A new at-end configuration of `collector` for one request, written under `base` in both formats.
  int Reconfigure(ZemetricsAPI& collector, const char* request, const fs::path& base) {
    const int result = collector.ConfigureCollection(
        collector_api::CollectionConfiguration{{}, {base.string(), {"qv-text"}}, {{request, "", nullptr}}});
    collector.config.collection_mode = "at-end";
    return result;
  }

  std::string Path(const char* suffix) const { return (m_dir / (std::string("run") + suffix)).string(); }
  std::string Staged(const char* suffix) const { return Path(suffix) + "." + std::to_string(getpid()) + ".part"; }

  // The names in the output folder, in order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Device 0's event-driven collection of group S, its thread body run on
  // this thread, so that what it finds is found before the stop, every
  // time. The sleep numbered `stopAt` asks it to stop; then the collection
  // is stopped. `err` is what the run wrote on standard error; m_sleeps
  // counts the sleeps, the stop's included.
  void CollectEventDrivenOnThisThread(const std::string& scenario, int stopAt, std::string& err) {
    unsetenv("QVL_L0_DEBUG");
    m_sleep = [this, stopAt](uint64_t) {
      if (++m_sleeps == stopAt) m_collector->stop_requested = true;
    };
    ZemetricsAPI& collector = Configured(scenario.c_str(), {"GPU-S"}, "event-driven");
    ::testing::internal::CaptureStderr();
    const uint32_t opened = collector.openContextAndStreamersForDevice(0, collector.devices[0]);
    if (opened == 0 && m_opened) m_opened(collector);
    if (opened == 0) {
      collector.collecting = true;
      collector.eventDrivenDataCollection(0);
    }
    const int stopped = collector.StopCollection();
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, 0u) << err;
    ASSERT_EQ(stopped, 0) << err;
  }

  fs::path m_dir;
  int m_sleeps = 0;
  // Called once the streamers of CollectEventDrivenOnThisThread are open.
  std::function<void(ZemetricsAPI&)> m_opened;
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
  EXPECT_NE(out.find("[l0][INFO] Deactivating metric groups...\n"), std::string::npos) << out;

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

// A second aggregation writes the descriptions again, and no record twice,
// into both forms of the record file.
TEST_F(CollectionTest, AggregatingTwiceWritesTheDescriptionsAgainAndNoRecordTwice) {
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "at-end");
  collector.config.output_formats.push_back("qv-text");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.AggregateData(), 0);
  EXPECT_EQ(collector.AggregateData(), 0);
  collector.Destroy();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("[l0][ERR]"), std::string::npos) << out;
  const testing::RecordFile npu = testing::ReadRecordFile(Path(".l0_npu.bin"));
  EXPECT_EQ(npu.typeOrder, (std::vector<char>{'D', 'M', 'M', 'M', 'M', 'D'}));
  ASSERT_EQ(npu.descriptions.size(), 2u);
  EXPECT_EQ(npu.descriptions[1].id, npu.descriptions[0].id);
  EXPECT_EQ(npu.descriptions[1].name, "nocreadbytes");
  std::ifstream text(Path(".l0_npu.txt"));
  size_t lines = 0;
  for (std::string line; std::getline(text, line);) ++lines;
  EXPECT_EQ(lines, 6u);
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

// A group's read delay paces an endless stream: every read that delivers takes it,
// so what the collection gathers follows the time it read, however fast the machine
// runs (the fork table's hosts read and compare their record files whole).
TEST_F(CollectionTest, AReadDelayPacesAnEndlessStream) {
  constexpr long kDelayUs = 5000;
  const std::string paced = R"({"devices":[{"type":"vpu","name":"N","timerResolution":1000000000,"metricGroups":[
    {"name":"NOC","metrics":[{"name":"QueryBeginTime"},{"name":"Bytes"}],
     "reports":[[5,1]],"reportsPerRead":1,"repeat":true,"readDelayUs":)" + std::to_string(kDelayUs) + "}]}]}";
  ZemetricsAPI& collector = Configured(paced.c_str(), {"NPU-NOC"}, "event-driven");
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(collector.StartCollection(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(collector.StopCollection(), 0);
  const long elapsedUs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  const std::string out = ::testing::internal::GetCapturedStderr();
  // One report a read, each read at least kDelayUs after the one before on the collection's one thread.
  const size_t records = collector.devices[0].records.size();
  EXPECT_GT(records, 0u) << out;
  EXPECT_LE(records, static_cast<size_t>(elapsedUs / kDelayUs + 1)) << elapsedUs << " us\n" << out;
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
  EXPECT_TRUE(hxtest::logShows(out, c.line));
  EXPECT_NE(out.find("[l0][ERR] No active devices for collection"), std::string::npos) << out;
  EXPECT_FALSE(collector.collecting);
  EXPECT_EQ(collector.devices[0].context, nullptr);
  EXPECT_TRUE(collector.devices[0].streamers.empty());
  EXPECT_EQ(collector.StopCollection(), 10);
  // A collection that did not run has nothing to aggregate, and left no file.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.AggregateData(), 8);
  EXPECT_EQ(collector.AggregateData(), 8);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[l0][ERR] Nothing to aggregate into " + Path("") + ": the collection failed to start"),
            std::string::npos);
  EXPECT_EQ(Files(), std::vector<std::string>{});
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

// A link planted where a record file is staged fails the start with the reason,
// and nothing is written through it; one at the record file's name leads the
// finished file to its target, as an open of the name for writing does, and stays.
TEST_F(CollectionTest, ARecordFileGoesWhereALinkAtItsNameLeads) {
  const fs::path target = m_dir / "victim";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, Staged(".l0_gpu.bin"));
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"GPU-ComputeBasic"}, "at-end");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.StartCollection(), 65535);
  EXPECT_EQ(collector.AggregateData(), 8);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[l0][ERR] StartCollection failed: Failed to open file: " + Path(".l0_gpu.bin") + "\n"),
            std::string::npos)
      << out;

  fs::remove(Staged(".l0_gpu.bin"));
  fs::create_symlink(target, Path(".l0_gpu.bin"));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(Reconfigure(collector, "GPU-ComputeBasic", m_dir / "run"), 0);
  EXPECT_EQ(collector.StartCollection(), 0);
  EXPECT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.AggregateData(), 0);
  out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_symlink(Path(".l0_gpu.bin"))) << out;
  EXPECT_EQ(testing::ReadRecordFile(target.string()).metrics.size(), 6u);
  EXPECT_FALSE(fs::exists(target.string() + "." + std::to_string(getpid()) + ".part"));
}

// Record files are written beside their names and appear under them only
// once an aggregation has completed them; a collection that is torn down,
// or started again, before that leaves none of its files.
TEST_F(CollectionTest, RecordFilesAppearUnderTheirNamesOnlyWhenComplete) {
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "at-end");
  const std::vector<std::string> staged = {
      fs::path(Staged(".l0_gpu.bin")).filename(), fs::path(Staged(".l0_gpu.txt")).filename(),
      fs::path(Staged(".l0_npu.bin")).filename(), fs::path(Staged(".l0_npu.txt")).filename()};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  EXPECT_EQ(Files(), staged);
  ASSERT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(Files(), staged);
  ASSERT_EQ(collector.AggregateData(), 0);
  const std::vector<std::string> complete = {"run.l0_gpu.bin", "run.l0_gpu.txt", "run.l0_npu.bin", "run.l0_npu.txt"};
  EXPECT_EQ(Files(), complete);
  EXPECT_EQ(collector.AggregateData(), 0) << "the files are complete already";
  EXPECT_EQ(Files(), complete);

  // Torn down before its aggregation: the earlier, complete files stay.
  ASSERT_EQ(Reconfigure(collector, "NPU-NOC", m_dir / "run"), 0);
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.Destroy(), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Files(), complete);
  EXPECT_EQ(testing::ReadRecordFile(Path(".l0_npu.bin")).metrics.size(), 4u);
}

// The collector makes no folder: a record file whose folder is missing, is
// no folder or cannot be written cannot be opened, and the start fails with
// 65535 and the writer's "Failed to open file" with the file; nothing is
// made, and there is nothing to aggregate.
struct FolderCase {
  const char* name;
  const char* folder;  // below the test's folder
  bool locked;         // made and not writable
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class OutputFolderTest : public CollectionTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(OutputFolderTest, ARecordFileThatCannotBeOpenedFailsTheStart) {
  const FolderCase& c = GetParam();
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "at-end");
  { std::ofstream(m_dir / "plain") << "a file"; }
  const fs::path folder = m_dir / c.folder;
  if (c.locked) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  collector.config.output_base = (folder / "run").string();
  int started = 0;
  ::testing::internal::CaptureStderr();
  {
    hxtest::FileAccessOverrideDropped dropped;
    started = collector.StartCollection();
  }
  const int aggregated = collector.AggregateData();
  const std::string out = ::testing::internal::GetCapturedStderr();
  if (c.locked) fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(started, 65535) << out;
  EXPECT_EQ(aggregated, 8);
  const std::string line =
      "[l0][ERR] StartCollection failed: Failed to open file: " + (folder / "run").string() + ".l0_gpu.bin\n";
  EXPECT_EQ(out.rfind(line, 0), 0u) << out;
  EXPECT_FALSE(collector.collecting);
  EXPECT_EQ(fs::exists(folder), c.locked);
  if (c.locked) {
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFolderTest,
    ::testing::Values(FolderCase{"Missing", "a/b", false}, FolderCase{"AFileOnThePath", "plain/x", false},
                      FolderCase{"NotWritable", "locked", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A record file in place that may not be opened for writing (read-only for this
// thread) fails the start as a file that cannot be made does, and is left as it was.
TEST_F(CollectionTest, ARecordFileThatMayNotBeWrittenFailsTheStartAndIsLeftAsItWas) {
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "at-end");
  { std::ofstream(Path(".l0_gpu.bin")) << "earlier"; }
  fs::permissions(Path(".l0_gpu.bin"), fs::perms::owner_read);
  int started = 0;
  ::testing::internal::CaptureStderr();
  {
    hxtest::FileAccessOverrideDropped dropped;
    started = collector.StartCollection();
  }
  const int aggregated = collector.AggregateData();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(started, 65535) << out;
  EXPECT_EQ(aggregated, 8);
  EXPECT_EQ(out.rfind("[l0][ERR] StartCollection failed: Failed to open file: " + Path(".l0_gpu.bin") + "\n", 0), 0u)
      << out;
  std::string text;
  std::getline(std::ifstream(Path(".l0_gpu.bin")), text);
  EXPECT_EQ(text, "earlier");
  EXPECT_FALSE(fs::exists(Staged(".l0_gpu.bin")));
  fs::remove(Path(".l0_gpu.bin"));
}

// When one of a device's two record files cannot be completed, the
// aggregation fails and names it, and the other is still completed: neither
// is left half-done, under its name or beside it.
class OneOfTwoRecordFilesTest : public CollectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OneOfTwoRecordFilesTest, TheOtherIsCompleted) {
  const bool binaryFails = GetParam();
  const char* failing = binaryFails ? ".l0_npu.bin" : ".l0_npu.txt";
  const char* other = binaryFails ? ".l0_npu.txt" : ".l0_npu.bin";
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "at-end");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  // A folder made where the finished file goes once the collection started: the rename over it fails.
  fs::create_directories(Path(failing));
  ASSERT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.AggregateData(), 65535);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[l0][ERR] Could not write " + Path(failing) + " completely: the finished file " +
                     Staged(failing) + " cannot replace it: Is a directory\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_directory(Path(failing)));
  EXPECT_TRUE(fs::is_empty(Path(failing)));
  EXPECT_EQ(Files(), (std::vector<std::string>{"run.l0_gpu.bin", "run.l0_gpu.txt", "run.l0_npu.bin", "run.l0_npu.txt"}));
  if (binaryFails) {
    std::ifstream in(Path(other));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t records = 0;
    for (size_t at = text.find(", Value: "); at != std::string::npos; at = text.find(", Value: ", at + 1)) ++records;
    EXPECT_EQ(records, 4u) << text;
  } else {
    EXPECT_EQ(testing::ReadRecordFile(Path(other)).metrics.size(), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, OneOfTwoRecordFilesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "BinaryFails" : "TextFails");
                         });

// Once a signal's removal began (another thread of the process took it), the start
// makes no record file: it fails, naming the file and the reason, and nothing is
// left under the file's name or beside it.
TEST_F(CollectionTest, NoRecordFileIsMadeOnceASignalsRemovalBegan) {
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"GPU-ComputeBasic"}, "at-end");
  const std::string log = (m_dir / "log").string();
  pid_t child = 0;
  ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
      [&] {
        if (!freopen(log.c_str(), "w", stderr)) return 10;
        if (collector.StartCollection() != 65535) return 11;
        collector.Destroy();
        return 0;
      },
      &child));
  std::ifstream in(log);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("[l0][ERR] StartCollection failed: Failed to open file: " + Path(".l0_gpu.bin") + "\n"),
            std::string::npos)
      << out;
  fs::remove(log);
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

// A record file that cannot be written whole (a file-size limit, SIGXFSZ
// ignored) fails the aggregation with a line naming the file and the reason,
// and nothing is left under its name, whatever the limit.
class FileSizeLimitTest : public CollectionTest, public ::testing::WithParamInterface<rlim_t> {};

TEST_P(FileSizeLimitTest, TheAggregationFailsAndLeavesNoCutFile) {
  ZemetricsAPI& collector = Configured(EndlessNpu().c_str(), {"NPU-NOC"}, "at-end");
  const std::string log = (m_dir / "log").string();
  pid_t child = 0;
  ASSERT_NO_FATAL_FAILURE(hxtest::runUnderFileSizeLimit(
      GetParam(),
      [&] {
        if (!freopen(log.c_str(), "w", stderr)) return 10;
        if (collector.StartCollection() != 0 || collector.StopCollection() != 0) return 11;
        if (collector.AggregateData() != 65535) return 12;
        // Asked again, the aggregation that wrote nothing still fails.
        if (collector.AggregateData() != 65535) return 13;
        collector.Destroy();
        return 0;
      },
      &child));
  std::ifstream in(log);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("[l0][ERR] Could not write " + Path(".l0_npu.bin") + " completely: File too large"),
            std::string::npos)
      << out;
  fs::remove(log);
  for (const std::string& name : Files()) {
    EXPECT_EQ(name.find(".l0_npu.bin"), std::string::npos) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimitTest, ::testing::Values(4096, 16384, 65536));

// A collection that writes its records while it runs and meets the limit then
// has failed: the stop says so (27) with a line naming the record file and the
// reason, every aggregation of it fails the same way, and no file is left.
class RunningFileSizeLimitTest : public CollectionTest,
                                 public ::testing::WithParamInterface<std::tuple<const char*, rlim_t>> {};

TEST_P(RunningFileSizeLimitTest, TheStopFailsAndEveryAggregationToo) {
  ZemetricsAPI& collector = Configured(EndlessNpu().c_str(), {"NPU-NOC"}, std::get<0>(GetParam()));
  const std::string log = (m_dir / "log").string();
  const auto logged = [&log] {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  pid_t child = 0;
  ASSERT_NO_FATAL_FAILURE(hxtest::runUnderFileSizeLimit(
      std::get<1>(GetParam()),
      [&] {
        if (!freopen(log.c_str(), "w", stderr)) return 10;
        if (collector.StartCollection() != 0) return 11;
        for (int i = 0; i < 2000 && logged().find("Flush error") == std::string::npos; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (collector.StopCollection() != 27) return 12;
        if (collector.AggregateData() != 27) return 13;
        if (collector.AggregateData() != 27) return 14;
        collector.Destroy();
        return 0;
      },
      &child));
  const std::string out = logged();
  const size_t failed = out.find("[l0][ERR] The collection failed: could not write " + Path(".l0_npu."));
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_NE(out.find(": File too large; its record files are not kept\n", failed), std::string::npos) << out;
  EXPECT_NE(out.find("[l0][ERR] Nothing to aggregate into " + Path("") + ": the collection failed"), std::string::npos)
      << out;
  fs::remove(log);
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Limits, RunningFileSizeLimitTest,
                         ::testing::Combine(::testing::Values("periodic", "event-driven"),
                                            ::testing::Values(rlim_t{4096}, rlim_t{65536})));

// A stopped collection waits for its aggregation: a start without a new
// configuration, before or after the aggregation, is refused with 8 and
// touches neither the collection's records nor its record files. A new
// configuration starts a new collection.
TEST_F(CollectionTest, ARestartWithoutConfigurationIsRefusedAndKeepsTheStoppedCollection) {
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "at-end");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.StartCollection(), 8);
  EXPECT_EQ(collector.StartCollection(), 8);
  EXPECT_EQ(collector.AggregateData(), 0);
  EXPECT_EQ(collector.StartCollection(), 8);
  EXPECT_EQ(collector.AggregateData(), 0);
  ASSERT_EQ(Reconfigure(collector, "NPU-NOC", m_dir / "again"), 0);
  EXPECT_EQ(collector.StartCollection(), 0);
  EXPECT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.AggregateData(), 0);
  collector.Destroy();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("[l0][ERR]"), std::string::npos) << out;
  EXPECT_EQ(zetestdrv::MisuseCount(), 0u) << out;
  // The second aggregation wrote the descriptions again.
  const testing::RecordFile npu = testing::ReadRecordFile(Path(".l0_npu.bin"));
  EXPECT_EQ(npu.typeOrder, (std::vector<char>{'D', 'M', 'M', 'M', 'M', 'D'}));
  std::ifstream again((m_dir / "again.l0_npu.txt").string());
  size_t lines = 0;
  for (std::string line; std::getline(again, line);) ++lines;
  EXPECT_GT(lines, 1u) << "the new collection's descriptions and records";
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
  const std::string line = "[l0][WARN] Unsupported value type 5 for metric 'Label' in group 'S'; sample dropped\n";
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << "one line per report";
  const auto& records = collector.devices[0].records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_DOUBLE_EQ(records[0].value, 1.0);
  EXPECT_DOUBLE_EQ(records[1].value, 0.0);
  EXPECT_EQ(records[1].timestamp - records[0].timestamp, 100u);
}

// Whatever a read or its decoding loses is written as it happens, each line
// as the failure's own at its level: at the default log level the warnings
// and errors, at level 1 also the info lines.
struct LossCase {
  const char* name;
  std::string scenario;
  const char* debug;  // QVL_L0_DEBUG, or null
  std::string lines;  // the whole output of start and stop
  size_t records;     // decoded
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossTest : public CollectionTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossTest, WrittenAsItHappens) {
  const LossCase& c = GetParam();
  if (c.debug != nullptr) {
    setenv("QVL_L0_DEBUG", c.debug, 1);
  } else {
    unsetenv("QVL_L0_DEBUG");
  }
  ZemetricsAPI& collector = Configured(c.scenario.c_str(), {"GPU-S"}, "at-end");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  if (c.debug == nullptr) {
    EXPECT_EQ(out, c.lines);
  } else {
    // Among the info lines of the start and the stop.
    for (size_t at = 0; at < c.lines.size();) {
      const size_t end = c.lines.find('\n', at) + 1;
      EXPECT_TRUE(hxtest::logShows(out, c.lines.substr(at, end - at)));
      at = end;
    }
  }
  EXPECT_EQ(collector.devices[0].records.size(), c.records);
  EXPECT_EQ(zetestdrv::MisuseCount(), 0u);
}

// Three reports of 24 bytes, two per read.
const char* const kGpuGroup = R"({"devices":[{"type":"gpu","name":"G","metricGroups":[
  {"name":"S","metrics":[{"name":"S_timestamp"},{"name":"A"},{"name":"B","type":"float64"}],
   "reports":[[100,1,0.5],[200,2,0.25],[300,3,1.0]],"reportsPerRead":2%s}]}]%s})";

std::string GpuGroup(const std::string& groupExtra, const std::string& results = "") {
  std::string text = kGpuGroup;
  text.replace(text.find("%s"), 2, groupExtra);
  text.replace(text.find("%s"), 2, results.empty() ? "" : R"(,"results":)" + results);
  return text;
}

const std::string kSource = "device 0 (GPU_0) group 'S'";

INSTANTIATE_TEST_SUITE_P(
    Cases, LossTest,
    ::testing::Values(
        // A driver that hands over 8 bytes less than it announced: the first
        // read keeps one whole report, the second gives a block too small to
        // calculate, which is no fault (an info line).
        LossCase{"ShortReads", GpuGroup(R"(,"shortReadBytes":8)"), nullptr, "", 2},
        LossCase{"ShortReadsAtLevel1", GpuGroup(R"(,"shortReadBytes":8)"), "1",
                 "[l0][INFO] Metric value count query failed for " + kSource +
                     " over 16 raw bytes - error: ZE_RESULT_ERROR_INVALID_SIZE (0x78000008)\n",
                 2},
        LossCase{"CountQueryInvalidSizeIsQuiet",
                 GpuGroup("", R"({"zetMetricGroupCalculateMetricValues":"0x78000008"})"), nullptr, "", 0},
        LossCase{"CountQueryFails", GpuGroup("", R"({"zetMetricGroupCalculateMetricValues":"0x78000004"})"),
                 nullptr,
                 "[l0][ERR] Metric value count query failed for " + kSource +
                     " over 48 raw bytes - error: ZE_RESULT_ERROR_INVALID_ARGUMENT (0x78000004)\n",
                 0},
        LossCase{"ValueCalculationFails",
                 GpuGroup("", R"({"zetMetricGroupCalculateMetricValues#2+":"0x78000004"})"), nullptr,
                 "[l0][ERR] Metric value calc failed for " + kSource + ": ZE_RESULT_ERROR_INVALID_ARGUMENT\n", 0},
        LossCase{"DriverDroppedReports",
                 GpuGroup("", R"({"zetMetricStreamerReadData#size":"0x70020001"})"), nullptr,
                 "[l0][WARN] Streamer buffer overflowed for " + kSource + "; some reports were dropped\n"
                 "[l0][WARN] Streamer buffer overflowed for " + kSource + "; some reports were dropped\n"
                 "[l0][WARN] Streamer buffer overflowed for " + kSource + "; some reports were dropped\n",
                 6},
        // The value calculation gives two values beyond the whole reports of each read.
        LossCase{"IncompleteReports", GpuGroup(R"(,"extraValues":2)"), nullptr,
                 "[l0][WARN] Driver returned 8 values for " + kSource +
                     ", which is not a whole multiple of 3 metrics; ignoring a partial report of 2 values\n"
                     "[l0][WARN] Driver returned 5 values for " + kSource +
                     ", which is not a whole multiple of 3 metrics; ignoring a partial report of 2 values\n",
                 6},
        LossCase{"ReadFails", GpuGroup("", R"({"zetMetricStreamerReadData#data":"0x78000004"})"), nullptr,
                 "[l0][ERR] Metric data read failed for " + kSource + ": ZE_RESULT_ERROR_INVALID_ARGUMENT\n", 0},
        LossCase{"SizeQueryFails", GpuGroup("", R"({"zetMetricStreamerReadData#size":"0x78000004"})"), nullptr,
                 "[l0][ERR] Metric data size query failed for " + kSource +
                     " - error: ZE_RESULT_ERROR_INVALID_ARGUMENT\n",
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A device lost in the middle of a collection is read as any other: every
// wait that fails is an error line naming the streamer by its handle, and the
// thread sleeps 10 ms before its next pass; the stop's final read fails too.
TEST_F(CollectionTest, ALostDeviceIsStillPolled) {
  const char* scenario = R"({"devices":[{"type":"gpu","name":"G","lostAfterReads":1,"metricGroups":[
    {"name":"S","metrics":[{"name":"S_timestamp"},{"name":"A"},{"name":"B","type":"float64"}],
     "reports":[[100,1,0.5],[200,2,0.25],[300,3,1.0]],"reportsPerRead":2,"repeat":true}]}]})";
  std::string out;
  std::string handle;
  m_opened = [&handle](ZemetricsAPI& collector) {
    handle = std::to_string(reinterpret_cast<uintptr_t>(collector.devices[0].streamers.at(0).streamer));
  };
  // The fifth sleep asks for the stop.
  ASSERT_NO_FATAL_FAILURE(CollectEventDrivenOnThisThread(scenario, 5, out));
  ZemetricsAPI& collector = *m_collector;
  ASSERT_NE(handle, "0");
  std::string expected;
  for (int pass = 0; pass < 5; ++pass) {
    expected += "[l0][ERR] zeEventHostSynchronize failed for device 0 streamer " + handle +
                ": ZE_RESULT_ERROR_DEVICE_LOST\n";
  }
  expected += "[l0][ERR] Metric data size query failed for " + kSource + " - error: ZE_RESULT_ERROR_DEVICE_LOST\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(m_sleeps, 6);  // five in the thread, one in the stop
  EXPECT_EQ(collector.devices[0].records.size(), 4u);
  EXPECT_TRUE(collector.devices[0].streamers.empty());
  EXPECT_EQ(zetestdrv::MisuseCount(), 0u);
}

// Event-driven, the first two data reads fail: each is an error line, and the
// thread reads again at once (a pass that read sleeps not), until the data is
// read; then it sleeps, and the stop comes.
TEST_F(CollectionTest, AFailedReadIsReadAgainAtOnce) {
  const std::string scenario = GpuGroup(
      "", R"({"zetMetricStreamerReadData#data#1":"0x7ffffffe","zetMetricStreamerReadData#data#2":"0x7ffffffe"})");
  std::string err;
  ASSERT_NO_FATAL_FAILURE(CollectEventDrivenOnThisThread(scenario, 1, err));
  EXPECT_EQ(err,
            "[l0][ERR] Metric data read failed for " + kSource + ": ZE_RESULT_ERROR_UNKNOWN\n"
            "[l0][ERR] Metric data read failed for " + kSource + ": ZE_RESULT_ERROR_UNKNOWN\n");
  EXPECT_EQ(m_sleeps, 2);  // the thread's one idle pass, and the stop's
  EXPECT_EQ(m_collector->devices[0].records.size(), 6u);
  EXPECT_EQ(zetestdrv::MisuseCount(), 0u);
}

// An event that cannot be reset is an error line naming the streamer by its
// handle; the pass still counts as one that read.
TEST_F(CollectionTest, AFailedEventResetNamesTheStreamersHandle) {
  const std::string scenario = GpuGroup("", R"({"zeEventHostReset":"0x70000001"})");
  std::string handle;
  m_opened = [&handle](ZemetricsAPI& collector) {
    handle = std::to_string(reinterpret_cast<uintptr_t>(collector.devices[0].streamers.at(0).streamer));
  };
  std::string err;
  ASSERT_NO_FATAL_FAILURE(CollectEventDrivenOnThisThread(scenario, 1, err));
  const std::string line =
      "[l0][ERR] zeEventHostReset failed for device 0 streamer " + handle + ": ZE_RESULT_ERROR_DEVICE_LOST\n";
  EXPECT_EQ(err, line + line);
  EXPECT_EQ(m_sleeps, 2);
  EXPECT_EQ(m_collector->devices[0].records.size(), 6u);
}

// Whatever a thread body throws ends that thread with an error line; the
// process and the stop go on.
TEST_F(CollectionTest, AnExceptionEndsOnlyItsCollectionThread) {
  std::promise<void> thrown;
  std::once_flag once;
  m_sleep = [&](uint64_t) {
    bool first = false;
    std::call_once(once, [&] { first = true; });
    if (!first) return;
    thrown.set_value();
    throw std::runtime_error("no memory for the next pass");
  };
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "periodic");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(thrown.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(collector.StopCollection(), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[l0][ERR] Collection thread of device 1 ended: no memory for the next pass; the device is no "
                     "longer read until the stop\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(collector.devices[1].records.size(), 4u);  // the stop's final reads still collect
}

// Decoded records go to the record files whenever a batch is full, so a
// device holds at most one batch in memory however long it collects.
TEST_F(CollectionTest, DecodedRecordsStayBoundedInMemory) {
  ZemetricsAPI& collector = Configured(EndlessNpu().c_str(), {"NPU-NOC"}, "at-end");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);  // 100 reads of 100 reports
  EXPECT_LT(collector.devices[0].records.size(), kRecordBatchLimit);
  EXPECT_EQ(collector.devices[0].records_decoded, 10000u);
  ASSERT_EQ(collector.AggregateData(), 0);
  collector.Destroy();
  ::testing::internal::GetCapturedStderr();
  const testing::RecordFile npu = testing::ReadRecordFile(Path(".l0_npu.bin"));
  EXPECT_EQ(npu.metrics.size(), 10000u);
  ASSERT_FALSE(npu.typeOrder.empty());
  EXPECT_EQ(npu.typeOrder.front(), 'D') << "descriptions precede the first record";
  EXPECT_EQ(npu.descriptions.size(), 1u) << "written before the first batch, and never again";
}

// A collection of a given size in a mode. Around the batch limit and well past it,
// records go out while the device collects (from its thread or the stop's final
// reads) and the rest at the aggregation: either way each description goes into
// each record file once, before the first record that uses it.
struct RecordFileSizeCase {
  size_t records;
  const char* mode;
};

void PrintTo(const RecordFileSizeCase& c, std::ostream* out) { *out << c.records << " records, " << c.mode; }

class RecordFileSizeTest : public CollectionTest, public ::testing::WithParamInterface<RecordFileSizeCase> {};

// An NPU group of one metric besides the timestamp that delivers `reports` reports, all
// waiting from the start: one record per report.
std::string NpuOf(size_t reports) {
  std::string list;
  for (size_t i = 0; i < reports; ++i) list += (i == 0 ? "[" : ",[") + std::to_string(1000 + 10 * i) + ",1]";
  return R"({"devices":[{"type":"vpu","name":"N","timerResolution":1000000000,"metricGroups":[
    {"name":"NOC","metrics":[{"name":"QueryBeginTime"},{"name":"Reads"}],"reports":[)" +
         list + "]}]}]}";
}

TEST_P(RecordFileSizeTest, EachDescriptionIsWrittenOnceBeforeItsRecords) {
  const RecordFileSizeCase& c = GetParam();
  unsetenv("QVL_L0_DEBUG");
  ZemetricsAPI& collector = Configured(NpuOf(c.records).c_str(), {"NPU-NOC"}, c.mode);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  EXPECT_EQ(collector.devices[0].records_decoded, c.records);
  EXPECT_EQ(collector.AggregateData(), 0);
  collector.Destroy();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");

  const testing::RecordFile bin = testing::ReadRecordFile(Path(".l0_npu.bin"));
  ASSERT_EQ(bin.descriptions.size(), 1u) << "description id twice";
  EXPECT_EQ(bin.descriptions[0].name, "reads");
  EXPECT_EQ(bin.metrics.size(), c.records);
  std::vector<char> expectedOrder(1, 'D');
  expectedOrder.resize(1 + c.records, 'M');
  EXPECT_TRUE(bin.typeOrder == expectedOrder) << "a description after a record";

  // The text form: the description line, then one line per record.
  std::ifstream text(Path(".l0_npu.txt"));
  size_t line = 0, descriptionLines = 0, recordLines = 0, lateDescription = 0;
  for (std::string l; std::getline(text, l); ++line) {
    if (l.find(", MetricName: ") != std::string::npos) {
      ++descriptionLines;
      if (line >= 1 && lateDescription == 0) lateDescription = line + 1;
    } else if (l.find(", Value: ") != std::string::npos) {
      ++recordLines;
    }
  }
  EXPECT_EQ(descriptionLines, 1u);
  EXPECT_EQ(lateDescription, 0u) << "a description at line " << lateDescription;
  EXPECT_EQ(recordLines, c.records);
  EXPECT_EQ(line, 1 + c.records);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RecordFileSizeTest,
    ::testing::Values(RecordFileSizeCase{0, "at-end"}, RecordFileSizeCase{4095, "at-end"},
                      RecordFileSizeCase{4096, "at-end"}, RecordFileSizeCase{4097, "at-end"},
                      RecordFileSizeCase{30000, "at-end"}, RecordFileSizeCase{4095, "periodic"},
                      RecordFileSizeCase{4096, "periodic"}, RecordFileSizeCase{4097, "periodic"},
                      RecordFileSizeCase{30000, "periodic"}, RecordFileSizeCase{30000, "event-driven"}),
    [](const auto& info) {
      std::string name = std::to_string(info.param.records) + "_" + info.param.mode;
      for (char& ch : name) ch = ch == '-' ? '_' : ch;
      return name;
    });

// A batch written only in part (a writer that throws) keeps exactly the
// records not yet written: a retry writes none of them twice.
TEST(RecordBatchTest, AFailedWriteLeavesOnlyTheUnwrittenRecords) {
  std::vector<MetricRecord> batch(5);
  for (size_t i = 0; i < batch.size(); ++i) batch[i].id = i;
  std::vector<uint64_t> written;
  const auto write = [&written](const RecordVariant& record) {
    const uint64_t id = std::get<MetricRecord>(record).id;
    if (id == 2 && written.size() == 2) throw std::runtime_error("disk full");
    written.push_back(id);
  };
  EXPECT_THROW(DrainRecordBatch(batch, write), std::runtime_error);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.front().id, 2u);
  written.push_back(99);  // the retry succeeds
  DrainRecordBatch(batch, write);
  EXPECT_EQ(written, (std::vector<uint64_t>{0, 1, 99, 2, 3, 4}));
  EXPECT_TRUE(batch.empty());
}

// Each record file is opened once per start: opening it twice truncates it
// twice and races a reader that watches the file.
TEST_F(CollectionTest, EachRecordFileIsOpenedOncePerStart) {
  ZemetricsAPI& collector = Configured(kGpuAndNpu, {"NPU-NOC"}, "at-end");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, m_dir.c_str(), IN_OPEN), 0);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.StartCollection(), 0);
  ASSERT_EQ(collector.StopCollection(), 0);
  ::testing::internal::GetCapturedStderr();
  std::map<std::string, int> opens;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(watch, buffer, sizeof(buffer))) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0) ++opens[event->name];
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  const std::string part = "." + std::to_string(getpid()) + ".part";
  EXPECT_EQ(opens, (std::map<std::string, int>{{"run.l0_gpu.bin" + part, 1},
                                               {"run.l0_gpu.txt" + part, 1},
                                               {"run.l0_npu.bin" + part, 1},
                                               {"run.l0_npu.txt" + part, 1}}));
}

}  // namespace
}  // namespace zemetrics
