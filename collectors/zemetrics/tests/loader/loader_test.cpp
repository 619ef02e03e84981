// The collector over the real Level Zero loader, which opens the project's
// test driver through its alternate-driver setting: discovery, capabilities,
// group selection and metric metadata across the loader.
#include <gtest/gtest.h>

#include "field_to_string.h"
#include "loader_environment.h"
#include "zemetrics_api.h"

namespace zemetrics {
namespace {

// Checks two steps in turn: Initialize fills the devices and capabilities, then
// ConfigureCollection turns requested names into active groups, whose metadata and ids the second
// test reads through streamers it builds itself, without starting a collection. Each test has its
// own collector, but both share one scenario, because the environment is set before the first
// Initialize starts the loader. GoogleTest owns the registered environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::LoaderEnvironment(ZE_TESTDRIVER_PATH, ZE_SCENARIO_DIR "/gpu_npu.json"));

TEST(OverTheLoader, DiscoversTheScenariosGpuAndNpu) {
  ZemetricsAPI collector;
  ASSERT_EQ(collector.Initialize(), 0);
  ASSERT_EQ(collector.devices.size(), 2u);
  EXPECT_EQ(collector.devices[0].id, "GPU_0");
  EXPECT_EQ(collector.devices[0].nameText(), "Test GPU");
  EXPECT_EQ(collector.devices[0].timestamp_valid_bits, 36u);
  EXPECT_EQ(collector.devices[1].id, "NPU_0");
  EXPECT_EQ(collector.devices[1].timer_resolution, 19200000u);

  std::vector<std::string> names;
  for (const auto& capability : collector.GetCapabilities()) names.push_back(capability.name);
  EXPECT_EQ(names, (std::vector<std::string>{"GPU-ComputeBasic", "GPU-MemoryProfile", "NPU-NOC"}));
}

TEST(OverTheLoader, SelectsGroupsAndReadsTheirMetadata) {
  ZemetricsAPI collector;
  ASSERT_EQ(collector.Initialize(), 0);
  collector_api::CollectionConfiguration configuration;
  for (const char* name : {"GPU-ComputeBasic", "GPU-MemoryProfile", "NPU-NOC"}) {
    // Both GPU groups share a domain and the first one requested wins: ComputeBasic becomes
    // active, MemoryProfile is skipped with a warning, and the call still returns 0.
    configuration.capability_requests.push_back({name, "", nullptr});
  }
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.ConfigureCollection(configuration), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[l0][WARN] Skipping metric group 'MemoryProfile' for device 0 - another group from the same domain "
            "is already selected\n");
  EXPECT_TRUE(collector.configured);
  ASSERT_EQ(collector.devices[0].active_groups.size(), 1u);
  ASSERT_EQ(collector.devices[1].active_groups.size(), 1u);

  metric_group_streamer_t gpu;
  gpu.group = collector.devices[0].active_groups[0];
  ASSERT_EQ(collector.populateMetricMetadata(gpu), 0u);
  collector.populateMetricIds(collector.devices[0], gpu);
  EXPECT_EQ(gpu.group_name, "ComputeBasic");
  EXPECT_EQ(gpu.timer_resolution, 19200000u);  // from the group's timestamp extension
  // The device itself has 36 valid bits, so 32 shows that the group's own value is used.
  EXPECT_EQ(gpu.timestamp_valid_bits, 32u);
  EXPECT_EQ(gpu.timestamp_index, 1);

  metric_group_streamer_t npu;
  npu.group = collector.devices[1].active_groups[0];
  ASSERT_EQ(collector.populateMetricMetadata(npu), 0u);
  collector.populateMetricIds(collector.devices[1], npu);
  EXPECT_EQ(npu.timestamp_index, 0);
  constexpr uint64_t kCollector = 0x050BD55Cull << 32;
  // The upper 32 bits are fixed and the lower 32 count metrics across devices, so the NPU
  // continues at 2 and the GPU must be numbered first. The timestamp column, index 1 here and 0 on
  // the NPU, holds 0 and uses up no number.
  EXPECT_EQ(gpu.metric_ids, (std::vector<uint64_t>{kCollector | 0, 0, kCollector | 1}));
  EXPECT_EQ(npu.metric_ids, (std::vector<uint64_t>{0, kCollector | 2}));
  // Two columns give one description, as the timestamp gets none.
  ASSERT_EQ(collector.devices[1].descriptions.size(), 1u);
  EXPECT_EQ(collector.devices[1].descriptions[0].name, "nocreadbytes");
  EXPECT_EQ(collector.devices[1].descriptions[0].device, "NPU_0");
}

}  // namespace
}  // namespace zemetrics
