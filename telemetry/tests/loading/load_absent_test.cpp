// Loading with no plug-in installed: one line says where the collectors were
// looked for, and the session works with no collector, which has nothing to
// start or stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "qvl.h"
#include "session_fixture.h"

TEST(LoadAbsent, SaysOnceWhereItLookedAndRunsWithoutCollectors) {
    const std::string folder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    qvlSession* session = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qvlInitialize(&session), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] no collector plug-in found beside the program: looked for " + folder +
                  "/collectors/halvorix/libhalvorix.so, " + folder + "/collectors/zemetrics/libzemetrics.so, " +
                  folder + "/collectors/orla/liborla.so\n");
    ASSERT_EQ(qvlDestroy(session), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(qvlInitialize(&session), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "said once";
    const char* text = nullptr;
    ASSERT_EQ(qvlGetCapabilities(session, &text), 0);
    EXPECT_EQ(nlohmann::json::parse(text)["capabilities"], nlohmann::json::array());
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlConfigure(session, qvtest::Config({"cpu@halvorix"}).c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] capability 'cpu': not offered by any collector; skipping\n");
    EXPECT_EQ(qvlStart(session), QVL_NOT_READY);
    EXPECT_EQ(qvlStop(session), QVL_NOT_RUNNING);
    EXPECT_EQ(qvlDestroy(session), 0);
}
