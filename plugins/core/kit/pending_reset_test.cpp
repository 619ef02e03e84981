/*
 * Covers how a pending reset is recorded, matched by TSC, consumed, replaced and cleared. Each
 * test builds its own objects, so the order of the tests does not matter.
 */
#include "kit/pending_reset.h"

#include <gtest/gtest.h>

namespace {

constexpr uint8_t c_none = kit::PendingReset::c_none;

TEST(KitPendingReset, TheReasonIsTakenOnceAndOnlyAtItsTsc) {
    kit::PendingReset reset;
    reset.record(Plugin::RESET_STATE_4, 1000);
    // The wrong TSC gives c_none without consuming the reset, which the next take still finds.
    EXPECT_EQ(reset.take(999), c_none);
    EXPECT_EQ(reset.take(1000), Plugin::RESET_STATE_4);
    EXPECT_EQ(reset.take(1000), c_none);
}

TEST(KitPendingReset, ALaterResetReplacesTheOnePending) {
    kit::PendingReset reset;
    reset.record(Plugin::RESET_SYSTEM_STATE, 1000);
    reset.record(Plugin::RESET_STATE_5, 2000);
    EXPECT_EQ(reset.take(1000), c_none);
    EXPECT_EQ(reset.take(2000), Plugin::RESET_STATE_5);
}

TEST(KitPendingReset, TheInitialReasonHoldsForASampleAtTscZeroUntilTaken) {
    kit::PendingReset reset(Plugin::RESET_SYSTEM_STATE);
    EXPECT_EQ(reset.take(0), Plugin::RESET_SYSTEM_STATE);
    // The first take left TSC 0 with c_none, so this one matches again but finds no reason.
    EXPECT_EQ(reset.take(0), c_none);
    EXPECT_EQ(kit::PendingReset().take(0), c_none);
}

TEST(KitPendingReset, RecordKnownRefusesReasonsFromNoneUpAndKeepsWhatWasPending) {
    kit::PendingReset reset;
    EXPECT_TRUE(reset.recordKnown(Plugin::RESET_STATE_5, 1000));
    EXPECT_FALSE(reset.recordKnown(Plugin::RESET_OTHER, 2000));
    EXPECT_FALSE(reset.recordKnown(static_cast<Plugin::ResetReason>(7), 3000));
    // The refused calls did not overwrite TSC 1000, so 2000 matches nothing.
    EXPECT_EQ(reset.take(2000), c_none);
    EXPECT_EQ(reset.take(1000), Plugin::RESET_STATE_5);
}

TEST(KitPendingReset, ClearForgetsThePendingReset) {
    kit::PendingReset reset;
    reset.record(Plugin::RESET_STATE_4, 1000);
    reset.clear();
    EXPECT_EQ(reset.take(1000), c_none);
}

}  // namespace
