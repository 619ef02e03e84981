// The telemetry library with the staged collector plug-in over the real
// Level Zero loader and the test driver: the capabilities document lists the
// scenario's GPU and NPU metric groups, and a configuration reaches the groups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "child_process.h"
#include "file_access_override.h"
#include "loader_environment.h"
#include "qvl.h"
#include "record_file_reader.h"
#include "session_fixture.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new zemetrics::testing::LoaderEnvironment(ZE_TESTDRIVER_PATH, ZE_SCENARIO_DIR "/gpu_npu.json"));

// An empty folder of this process's own below the temporary folder.
std::filesystem::path freshFolder(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Record files named after `base`, and streamers that do not wait for events.
std::string recordFileParameters(const std::string& base) {
  return R"({"name":"output_path","value":")" + base + R"("},{"name":"event_timeout_ms","value":0})";
}

TEST(TelemetryWithLevelZero, CapabilitiesListTheGpuAndNpuGroups) {
  qvlSession* session = nullptr;
  ASSERT_EQ(qvlInitialize(&session), 0);
  const char* text = nullptr;
  ASSERT_EQ(qvlGetCapabilities(session, &text), 0);
  std::map<std::string, nlohmann::json> byName;
  const nlohmann::json document = nlohmann::json::parse(text);
  for (const nlohmann::json& entry : document.at("capabilities")) {
    byName[entry["name"]] = entry;
  }
  for (const char* name : {"GPU-ComputeBasic", "GPU-MemoryProfile", "NPU-NOC"}) {
    ASSERT_EQ(byName.count(name), 1u) << name << " in " << text;
    EXPECT_EQ(byName[name]["collectors"], nlohmann::json::array({"zemetrics"})) << name;
  }
  EXPECT_EQ(byName["NPU-NOC"]["description"], "Fabric traffic");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qvlConfigure(session, qvtest::Config({"GPU-ComputeBasic@zemetrics", "NPU-NOC"}).c_str()), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("[qvl]"), std::string::npos) << out;
  EXPECT_EQ(qvlDestroy(session), 0);
}

// A whole collection through the telemetry library: the collector's
// threads read the test driver's streamers, the stop drains them and the
// aggregation writes the record files, which hold the descriptions first and
// then the records: GPU reports 1 ms apart (the driver's metric timestamps
// are calibrated as 19.2 MHz ticks), NPU counters as increases 10 us apart.
TEST(TelemetryWithLevelZero, ACollectionWritesTheRecordFiles) {
  namespace fs = std::filesystem;
  const fs::path dir = freshFolder("zemetrics_qvcore");
  const std::string base = (dir / "session").string();
  qvlSession* session = nullptr;
  ASSERT_EQ(qvlInitialize(&session), 0);
  const std::string parameters = recordFileParameters(base);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(qvlConfigure(session, qvtest::Config({"GPU-ComputeBasic", "NPU-NOC"}, parameters).c_str()), 0);
  EXPECT_EQ(qvlStart(session), 0);
  EXPECT_EQ(qvlStop(session), 0);
  EXPECT_EQ(qvlAggregateData(session), 0);
  EXPECT_EQ(qvlDestroy(session), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("[ze-testdriver] misuse"), std::string::npos) << out;
  EXPECT_EQ(out.find("[l0][ERR]"), std::string::npos) << out;

  const auto gpu = zemetrics::testing::ReadRecordFile(base + ".l0_gpu.bin");
  ASSERT_EQ(gpu.descriptions.size(), 2u);
  EXPECT_EQ(gpu.typeOrder, (std::vector<char>{'D', 'D', 'M', 'M', 'M', 'M', 'M', 'M'}));
  ASSERT_EQ(gpu.metrics.size(), 6u);
  const double gpuValues[] = {10, 0.5, 20, 0.25, 30, 1.0};
  for (size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(gpu.metrics[i].value, gpuValues[i]) << i;
  EXPECT_EQ(gpu.metrics[2].timestamp - gpu.metrics[0].timestamp, 1000000u);
  EXPECT_EQ(gpu.metrics[4].timestamp - gpu.metrics[2].timestamp, 1000000u);

  const auto npu = zemetrics::testing::ReadRecordFile(base + ".l0_npu.bin");
  ASSERT_EQ(npu.descriptions.size(), 1u);
  EXPECT_EQ(npu.descriptions[0].device, "NPU_0");
  ASSERT_EQ(npu.metrics.size(), 4u);
  const double deltas[] = {100, 50, 40, 50};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(npu.metrics[i].value, deltas[i]) << i;
    if (i > 0) {
      EXPECT_EQ(npu.metrics[i].timestamp - npu.metrics[i - 1].timestamp, 10000u) << i;
    }
  }
  fs::remove_all(dir);
}

// The collector delivers nothing through the data callback: a continuous
// configuration that asks it for metrics fails with "not supported" and the
// collector's reason, and no record file appears.
TEST(TelemetryWithLevelZero, AContinuousConfigurationIsRefused) {
  namespace fs = std::filesystem;
  const fs::path dir = freshFolder("zemetrics_continuous");
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  qvlSession* session = nullptr;
  ASSERT_EQ(qvlInitialize(&session), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qvlConfigure(session, qvtest::Config({"GPU-ComputeBasic", "NPU-NOC"},
                                                 R"({"name":"is_continuous","value":true})")
                                      .c_str()),
            20);
  // Nothing was configured: nothing to start, and a stop has nothing to do.
  EXPECT_EQ(qvlStart(session), QVL_NOT_READY);
  EXPECT_EQ(qvlStop(session), QVL_SUCCESS);
  EXPECT_EQ(qvlDestroy(session), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  fs::current_path(previous);
  EXPECT_NE(out.find("[l0][ERR] Continuous delivery (data callback) is not supported by this collector: the 2 "
                     "requested Level Zero metric(s) are refused"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_empty(dir)) << "no record file";
  fs::remove_all(dir);
}

// The collector's records reach their files only through the aggregation: a
// collection stopped and destroyed without it, as a continuous one is (its data
// is meant for the data callback, which this collector never calls), leaves no
// record file although every call succeeded. A continuous configuration would
// lose every record so, and is refused above.
TEST(TelemetryWithLevelZero, RecordsThatAreNotAggregatedAreNotKept) {
  namespace fs = std::filesystem;
  const fs::path dir = freshFolder("zemetrics_unaggregated");
  const std::string base = (dir / "session").string();
  qvlSession* session = nullptr;
  ASSERT_EQ(qvlInitialize(&session), 0);
  const std::string parameters = recordFileParameters(base);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qvlConfigure(session, qvtest::Config({"GPU-ComputeBasic", "NPU-NOC"}, parameters).c_str()), 0);
  EXPECT_EQ(qvlStart(session), 0);
  EXPECT_EQ(qvlStop(session), 0);
  EXPECT_EQ(qvlDestroy(session), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("[l0][ERR]"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(dir)) << "no record file";
  fs::remove_all(dir);
}

// The collector makes no output folder: a start whose record files cannot be
// opened (a missing folder, a file on the path, a folder that cannot be
// written) fails with 65535, and the aggregation of the collection that did
// not run fails too, every time it is asked.
TEST(TelemetryWithLevelZero, AStartWhoseRecordFilesCannotBeOpenedFailsAndAggregatesNothing) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zemetrics_folders_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  { std::ofstream(dir / "plain") << "a file"; }
  const auto parameters = [](const fs::path& base) {
    return R"({"name":"output_path","value":")" + base.string() + R"("},{"name":"collection_mode","value":"at-end"})";
  };
  const fs::path cases[] = {dir / "new" / "deeper" / "g", dir / "plain" / "g", dir / "locked" / "g"};
  qvlSession* session = nullptr;
  ASSERT_EQ(qvlInitialize(&session), 0);
  for (const fs::path& base : cases) {
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(qvlConfigure(session, qvtest::Config({"NPU-NOC"}, parameters(base)).c_str()), 0);
    qv_result_t started = QVL_SUCCESS;
    {
      hxtest::FileAccessOverrideDropped dropped;
      started = qvlStart(session);
    }
    EXPECT_EQ(qvlAggregateData(session), QVL_NOT_READY);
    EXPECT_EQ(qvlAggregateData(session), QVL_NOT_READY);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, QVL_FAILURE) << out;
    EXPECT_NE(out.find("[l0][ERR] StartCollection failed: Failed to open file: " + base.string() + ".l0_gpu.bin\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(qvlDestroy(session), 0);
  fs::permissions(dir / "locked", fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
  fs::remove_all(dir);
}

// A signal that ends the application while the collection runs, or after
// its stop but before its aggregation, leaves no record file: neither under
// its name nor beside it.
class LevelZeroSignalTest : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(LevelZeroSignalTest, NoRecordFileIsLeft) {
  namespace fs = std::filesystem;
  const int signalNumber = std::get<0>(GetParam());
  const bool stopped = std::get<1>(GetParam());
  const fs::path dir = fs::temp_directory_path() / ("zemetrics_signal_" + std::to_string(getpid()) + "_" +
                                                   std::to_string(signalNumber) + (stopped ? "_stopped" : ""));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string parameters = R"({"name":"output_path","value":")" + (dir / "g").string() +
                                 R"("},{"name":"output_formats","value":["qv-bin","qv-text"]})";
  pid_t child = 0;
  std::string told;
  ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
      [&](const hxtest::TellAndWait& tellAndWait) {
        qvlSession* session = nullptr;
        if (qvlInitialize(&session) != 0 ||
            qvlConfigure(session, qvtest::Config({"GPU-ComputeBasic", "NPU-NOC"}, parameters).c_str()) != 0 ||
            qvlStart(session) != 0 || (stopped && qvlStop(session) != 0)) {
          tellAndWait("the collection did not start");
        }
        tellAndWait("collecting");
      },
      &child, &told));
  ASSERT_EQ(told, "collecting");
  EXPECT_FALSE(fs::is_empty(dir)) << "the record files are being written";
  ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, signalNumber));
  for (const auto& entry : fs::directory_iterator(dir)) ADD_FAILURE() << entry.path() << " is left";
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Signals, LevelZeroSignalTest,
                         ::testing::Combine(::testing::ValuesIn(hxtest::kEndingSignals), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                           return hxtest::signalName(::testing::TestParamInfo<int>(std::get<0>(info.param), 0)) +
                                  (std::get<1>(info.param) ? "_AfterTheStop" : "_WhileCollecting");
                         });

}  // namespace
