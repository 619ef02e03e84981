// Loading where a plug-in lacks GetCollectorAPIHandle and another reports an
// empty identifier name: both are dropped, each with its lines.
#include <gtest/gtest.h>

#include "qvl.h"
#include "test_collector_handle.h"

TEST(LoadMissingEntry, DroppedWithNoApiHandle) {
    const qvtest::TestCollectorHandle noEntry("halvorix");
    const qvtest::TestCollectorHandle orla("orla");
    orla.SetIdentifierName("");
    qvlSession* session = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qvlInitialize(&session), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to load halvorix: no API handle\n"
              "[qvl] collector 'orla' loaded but returned an empty identifier; dropping\n"
              "Failed to load orla: no API handle\n");
    const auto freeCount = reinterpret_cast<int32_t (*)()>(noEntry.Symbol("qvtestFreeCount"));
    EXPECT_EQ(freeCount(), 1);
    EXPECT_EQ(qvlDestroy(session), 0);
}
