// Points the real Level Zero loader at the staged test driver and its
// scenario (or at no driver) before any test starts the loader, which fixes
// its drivers once per process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace zemetrics::testing {

class LoaderEnvironment : public ::testing::Environment {
 public:
  LoaderEnvironment(const char* driver, const char* scenario) : m_driver(driver), m_scenario(scenario) {}
  void SetUp() override {
    setenv("ZE_ENABLE_ALT_DRIVERS", m_driver, 1);
    setenv("HX_ZE_SCENARIO", m_scenario, 1);
    unsetenv("QVL_L0_DEBUG");
  }

 private:
  const char* m_driver;
  const char* m_scenario;
};

}  // namespace zemetrics::testing
