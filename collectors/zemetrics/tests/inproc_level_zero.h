// Collector tests without the loader: the Level Zero test driver's own
// functions, linked into the test, stand in the collector's function table,
// and a scenario chosen in the test process decides what they report. This
// reaches results the installed loader never gives (zeInitDrivers and its
// failures, failures on a chosen call).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "in_process_table.h"
#include "test_driver.h"
#include "zemetrics_api.h"

namespace zemetrics::testing {

// A collector at the info log level over the in-process driver.
class CollectorFixture : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QVL_L0_DEBUG", "1", 1); }
  void TearDown() override { unsetenv("QVL_L0_DEBUG"); }

  // Chooses the scenario and builds a collector (not yet initialised).
  ZemetricsAPI& Make(const std::string& scenarioJson, bool withInitDrivers = true) {
    zetestdrv::UseScenario(zetestdrv::ParseScenario(scenarioJson));
    ZemetricsAPI::Dependencies dependencies;
    dependencies.bindLevelZero = [withInitDrivers] {
      ZeApiBinding binding;
      binding.api = InProcessTable(withInitDrivers);
      binding.usable = true;
      return binding;
    };
    dependencies.loadLibrary = [this](const std::string& file) {
      ++m_libraryLoads;
      return file + ": cannot open shared object file: No such file or directory";
    };
    if (m_realtime) dependencies.realtimeNs = m_realtime;
    if (m_sleep) dependencies.sleepNs = m_sleep;
    m_collector = std::make_unique<ZemetricsAPI>(dependencies);
    return *m_collector;
  }

  // Builds and initialises; the test fails when Initialize does not return 0.
  ZemetricsAPI& Ready(const std::string& scenarioJson) {
    ZemetricsAPI& collector = Make(scenarioJson);
    ::testing::internal::CaptureStderr();
    const int result = collector.Initialize();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    return collector;
  }

  static std::vector<std::string> DeviceIds(const ZemetricsAPI& collector) {
    std::vector<std::string> ids;
    for (const auto& device : collector.devices) ids.push_back(device.id);
    return ids;
  }

  int m_libraryLoads = 0;
  std::function<uint64_t()> m_realtime;  // host clock of the next collector; empty: the real one
  std::function<void(uint64_t)> m_sleep;  // sleep of the next collector; empty: the real one
  std::unique_ptr<ZemetricsAPI> m_collector;
};

}  // namespace zemetrics::testing
