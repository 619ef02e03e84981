// Test suites of the collector object that run on the reference simulated
// platform (the staged profile, driver and system tree); the suites after them
// in the same program start without it again.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_tree.h"

class SimulatedPlatformSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
  }
  static void TearDownTestSuite() {
    unsetenv("HX_SIM_PROFILE");
    unsetenv("HX_SIM_DRIVER");
    setenv("HX_SYSROOT", hxtest::sysroot().c_str(), 1);
  }
};
