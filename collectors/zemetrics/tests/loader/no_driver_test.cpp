// The collector over the real Level Zero loader with no driver to load: it
// offers nothing, succeeds and tells the user why at the info level.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "loader_environment.h"
#include "zemetrics_api.h"

namespace zemetrics {
namespace {

// Covers a host where zeInit fails: the collector treats it as a machine without devices, so
// Initialize, configuration, start and stop all return 0. The collector is used both directly and
// as a plug-in opened with dlopen. The plug-in test needs a process in which no earlier test has
// brought in the loader, and skips otherwise.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::LoaderEnvironment(ZE_ABSENT_DRIVER_PATH, ""));

TEST(WithoutDriver, InitializeSucceedsWithNothingToOffer) {
  setenv("QVL_L0_DEBUG", "1", 1);
  ZemetricsAPI collector;
  // The variable is gone before Initialize runs, yet the info line is still expected, so the level
  // has to be taken during construction.
  unsetenv("QVL_L0_DEBUG");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.Initialize(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[l0][INFO] Level Zero is not available (zeInit: ZE_RESULT_ERROR_UNINITIALIZED (0x78000001)): no Level "
            "Zero driver, or no supported Vexiq GPU or NPU; offering no metrics\n");
  EXPECT_TRUE(collector.devices.empty());
  EXPECT_TRUE(collector.GetCapabilities().empty());
  collector_api::CollectionConfiguration configuration;
  configuration.capability_requests.push_back({"GPU-ComputeBasic", "", nullptr});
  EXPECT_EQ(collector.ConfigureCollection(configuration), 0);
  EXPECT_TRUE(collector.nothing_to_collect);
  EXPECT_EQ(collector.StartCollection(), 0);
  EXPECT_EQ(collector.StopCollection(), 0);
}

TEST(WithoutDriver, PlugInLoadsWithoutLoaderSymbolsInTheProcess) {
  if (dlsym(RTLD_DEFAULT, "zeInit") != nullptr) {
    GTEST_SKIP() << "an earlier test of this process loaded the loader";
  }
  // RTLD_NOW resolves every undefined function reference during the load, so a plug-in that needed
  // zeInit from the process would fail here and not at its first call.
  void* plugin = dlopen(ZEMETRICS_PLUGIN_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  const auto get = reinterpret_cast<collector_api::GetCollectorAPIHandleFn>(dlsym(plugin, "GetCollectorAPIHandle"));
  const auto free = reinterpret_cast<collector_api::FreeCollectorAPIHandleFn>(dlsym(plugin, "FreeCollectorAPIHandle"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(dlsym(plugin, "_ZN9zemetrics16DescribeZeResultB5cxx11E12_ze_result_t"), nullptr);  // nothing else exported
  collector_api::CollectorAPI* collector = get();
  ASSERT_NE(collector, nullptr);
  EXPECT_EQ(collector->Initialize(), 0);
  EXPECT_TRUE(collector->GetCapabilities().empty());
  EXPECT_EQ(collector->Destroy(), 0);
  // This is the FreeCollectorAPIHandle looked up above; the local name hides the C library's free.
  free();
}

TEST(WithoutDriver, QuietByDefault) {
  ZemetricsAPI collector;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.Initialize(), 0);
  // The same failed zeInit yields only an info line, which the default level drops.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zemetrics
