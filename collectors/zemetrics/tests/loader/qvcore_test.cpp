// The telemetry library with the staged collector plug-in over the real
// Level Zero loader and the test driver: the capabilities document lists the
// scenario's GPU and NPU metric groups, and a configuration reaches the groups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "loader_environment.h"
#include "qvl.h"
#include "session_fixture.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new zemetrics::testing::LoaderEnvironment(ZE_TESTDRIVER_PATH, ZE_SCENARIO_DIR "/gpu_npu.json"));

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

}  // namespace
