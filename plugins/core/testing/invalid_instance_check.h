// The check shared by the tests of plug-ins that make their instance from the
// first metadata record: before any metadata, process, initReports and
// finalizeReports each answer 1 and log an "Invalid instance" warning that
// names the plug-in class's call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/replay_harness.h"

namespace hxtest {

template <typename Plugin>
void expectInvalidInstanceBeforeMetadata(const std::string& className) {
    ReplayHarness harness;
    harness.environment().debugLevel = 0;
    harness.environment().enabledLogTags.insert("null-tracker");
    harness.takeLog();
    Plugin plugin;
    const std::vector<uint8_t> bytes(15 + 8, 0);
    EXPECT_EQ(plugin.process(harness.system(), reinterpret_cast<const hx_driver_msg*>(bytes.data())), 1);
    EXPECT_EQ(plugin.initReports(nullptr, harness.system()), 1);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    const std::string log = harness.takeLog();
    for (const std::string& signature :
         {"WARNING: virtual int " + className +
              "::process(const pwr::SystemMetadata &, const struct hx_driver_msg *) Invalid instance. Metadata may be "
              "missing or corrupted.",
          "WARNING: virtual int " + className +
              "::initReports(WriterStream *, const pwr::SystemMetadata &) Invalid instance.",
          "WARNING: virtual int " + className + "::finalizeReports() Invalid instance."}) {
        EXPECT_NE(log.find(signature), std::string::npos) << signature << "\n" << log;
    }
}

}  // namespace hxtest
