// A driver that denies the user access, on the reference simulated platform:
// the engine ends no host. Set-up does not look at the driver's answer; the
// machine query that follows fails, which set-up reports as such (65535) and
// leaves nothing set up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "collector/halvorix_api.h"
#include "simulated_platform_suite.h"

namespace {

namespace code = collector_api::result;

class DriverDenied : public SimulatedPlatformSuite {
 protected:
  void SetUp() override { setenv("HX_SIM_PROFILE", HX_DRIVER_DENIED_PROFILE, 1); }
  void TearDown() override { setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1); }
};

TEST_F(DriverDenied, InitializeFailsOnTheMachineQueryAndSetsNothingUp) {
  HalvorixAPI api;
  testing::internal::CaptureStderr();
  EXPECT_EQ(api.Initialize(), code::kFailure);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("ERROR: getting system info!\n", 0), 0u) << err;
  EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
  EXPECT_EQ(api.GetState(), HalvorixAPI::SessionState::New);
  EXPECT_TRUE(api.GetCapabilities().empty());
  EXPECT_EQ(api.Destroy(), code::kSuccess);
}

}  // namespace
