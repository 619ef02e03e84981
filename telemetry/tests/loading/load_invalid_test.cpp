// Loading where the first plug-in file is not a library: one failure line
// with the loader's text, and the next plug-in still loads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qvl.h"
#include "test_collector_handle.h"

TEST(LoadInvalid, ReportsLoaderTextAndLoadsTheOthers) {
    const qvtest::TestCollectorHandle zemetrics("zemetrics");
    zemetrics.AddCapability("gpu");
    qvlSession* session = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qvlInitialize(&session), 0);
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string prefix = "Failed to load halvorix: " + qvtest::CollectorFile("halvorix") + ": ";
    EXPECT_EQ(printed.rfind(prefix, 0), 0u) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
    const char* text = nullptr;
    ASSERT_EQ(qvlGetCapabilities(session, &text), 0);
    EXPECT_EQ(nlohmann::json::parse(text)["capabilities"],
              nlohmann::json::parse(R"([{"name":"gpu","collectors":["zemetrics"]}])"));
    EXPECT_EQ(qvlDestroy(session), 0);
}
