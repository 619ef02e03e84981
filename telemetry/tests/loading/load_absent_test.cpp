// Loading with no plug-in installed: an absent plug-in file is skipped without
// a message, and the session works with no collector, which has nothing to
// start or stop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qvl.h"
#include "session_fixture.h"

TEST(LoadAbsent, SkipsAbsentPluginsSilentlyAndRunsWithoutCollectors) {
    qvlSession* session = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qvlInitialize(&session), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(qvlDestroy(session), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(qvlInitialize(&session), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const char* text = nullptr;
    ASSERT_EQ(qvlGetCapabilities(session, &text), 0);
    EXPECT_EQ(nlohmann::json::parse(text)["capabilities"], nlohmann::json::array());
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlConfigure(session, qvtest::Config({"cpu@halvorix"}).c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] capability 'cpu': not offered by any collector; skipping\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlStart(session), QVL_NOT_READY);
    EXPECT_EQ(qvlStop(session), QVL_SUCCESS);
    EXPECT_EQ(qvlDestroy(session), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
