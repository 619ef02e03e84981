// The plug-in's entry points and the slots that only answer.
#include <gtest/gtest.h>

#include "zemetrics_api.h"

namespace zemetrics {
namespace {

TEST(EntryPoints, OneObjectUntilFreed) {
  FreeCollectorAPIHandle();  // without an object: nothing happens
  setenv("QVL_L0_DEBUG", "trace", 1);
  collector_api::CollectorAPI* first = GetCollectorAPIHandle();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetCollectorAPIHandle(), first);
  EXPECT_EQ(static_cast<ZemetricsAPI*>(first)->log_level, 2u);
  FreeCollectorAPIHandle();
  setenv("QVL_L0_DEBUG", "no", 1);
  ZemetricsAPI* second = static_cast<ZemetricsAPI*>(GetCollectorAPIHandle());
  EXPECT_EQ(second->log_level, 0u);  // a new object reads the setting again
  EXPECT_TRUE(second->devices.empty());
  EXPECT_EQ(second->config.sampling_period_ns, 1000000u);
  FreeCollectorAPIHandle();
  unsetenv("QVL_L0_DEBUG");
}

TEST(Slots, AnsweringSlots) {
  ZemetricsAPI collector;
  const collector_api::CollectorIdentifier id = collector.GetCollectorIdentifier();
  EXPECT_EQ(id.name, "zemetrics");
  EXPECT_EQ(id.collector_id, 0x050BD55Cu);
  EXPECT_EQ(collector.GetDevices().size(), 1u);  // one data-less device, whatever is registered
  EXPECT_EQ(collector.SetDataCallback(nullptr, nullptr), 0);
  EXPECT_EQ(collector.StartCollectionPaused(), 20);
  EXPECT_EQ(collector.PauseCollection(), 20);
  EXPECT_EQ(collector.ResumeCollection(), 20);
  EXPECT_EQ(collector.id_creator.collectorId(), 0x050BD55Cu);
}

}  // namespace
}  // namespace zemetrics
