// A driver that denies the user access, on the reference simulated platform:
// the engine ends no host. Set-up (where the engine first opens the driver)
// answers 22 with the FATAL line on standard error and leaves nothing set up.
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

TEST_F(DriverDenied, InitializeAnswers22WithTheFatalLineAndSetsNothingUp) {
  HalvorixAPI api;
  testing::internal::CaptureStderr();
  EXPECT_EQ(api.Initialize(), code::kNeedsPrivileges);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FATAL: Unable to access the loaded Halvorix driver. Make sure you have the correct access permissions to "
            "use Halvorix.\n");
  EXPECT_EQ(api.GetState(), HalvorixAPI::SessionState::New);
  EXPECT_TRUE(api.GetCapabilities().empty());
  EXPECT_EQ(api.Destroy(), code::kSuccess);
}

}  // namespace
