// Loading where entry points throw, and where a plug-in names itself
// differently from its file: later lines use the identifier's name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qvl.h"
#include "session_fixture.h"
#include "test_collector/test_collector_control.h"

// Sets up three plug-ins before qvlInitialize, because loading already runs the entry points that
// throw. Two fail there and drop out, while the third carries on under the name it reports through
// capabilities, configuration and a failing start.
TEST(LoadThrowing, ReportsWhatTextAndUsesIdentifierName) {
    const qvtest::TestCollectorHandle halvorix("halvorix");
    const qvtest::TestCollectorHandle zemetrics("zemetrics");
    const qvtest::TestCollectorHandle orla("orla");
    halvorix.SetThrow("GetCollectorAPIHandle", QVTEST_THROW_RUNTIME_ERROR);
    zemetrics.SetThrow("GetCollectorIdentifier", QVTEST_THROW_NON_STANDARD);
    orla.SetIdentifierName("eventmon");
    orla.AddCapability("events");
    orla.SetResult("StartCollection", 10);

    qvlSession* session = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qvlInitialize(&session), 0);
    // The first line ends with the exception's text; a thrown value that is no standard exception
    // has none, so the second stops after the plug-in's name.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to load halvorix: GetCollectorAPIHandle failed\n"
              "Failed to load zemetrics\n");
    const char* text = nullptr;
    ASSERT_EQ(qvlGetCapabilities(session, &text), 0);
    EXPECT_EQ(nlohmann::json::parse(text)["capabilities"],
              nlohmann::json::parse(R"([{"name":"events","collectors":["eventmon"]}])"));
    ASSERT_EQ(qvlConfigure(session, qvtest::Config({"events"}).c_str()), 0);
    testing::internal::CaptureStderr();
    // The collector's own code, 10, comes back unchanged and also appears in the printed line.
    EXPECT_EQ(qvlStart(session), 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[qvl] eventmon: lifecycle call failed with code 10\n");
    EXPECT_EQ(qvlDestroy(session), 0);
}
