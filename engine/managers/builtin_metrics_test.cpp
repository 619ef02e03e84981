/*
 * Feeds hand-built records to the two built-in plug-ins. The system cases swap in a local
 * environment, process one record and compare the whole reset map, so an unwanted extra entry
 * fails as well. The other test checks that records, and a null message, are accepted with 0.
 */
#include "managers/builtin_metrics.h"

#include <gtest/gtest.h>

#include <map>

#include "environment/plugin_environment.h"
#include "managers/testing/recording_plugins.h"
#include "system/system_metadata.h"

namespace {

// One record and the reset map expected before and after it.
struct SystemEventCase {
    const char* name;
    std::map<uint64_t, uint32_t> before;
    uint64_t tsc;
    std::vector<uint8_t> payload;
    std::map<uint64_t, uint32_t> after;
};

class SystemMetricEvents : public ::testing::TestWithParam<SystemEventCase> {};

TEST_P(SystemMetricEvents, UpdateTheResetMap) {
    const SystemEventCase& c = GetParam();
    PluginEnvironment environment;
    // process reaches the map only through this global. The checks below are EXPECT, which carry
    // on after a failure, so the pointer is restored before the local environment is destroyed.
    PluginEnvironment* saved = g_pluginEnvironment;
    g_pluginEnvironment = &environment;
    environment.systemStates = c.before;
    SystemMetric system;
    const auto bytes = hxtest::rawRecord(c.tsc, 0, 0, 0, 0, c.payload);
    EXPECT_EQ(system.process(pwr::SystemMetadata(), hxtest::asMsg(bytes)), 0);
    EXPECT_EQ(environment.systemStates, c.after);
    g_pluginEnvironment = saved;
}

// Events 0 and 5 lie just outside the handled range 1 to 4, and the two-byte payload is below the
// four bytes needed. In the cancel cases the third byte sets the upper half of the word.
INSTANTIATE_TEST_SUITE_P(
    Events, SystemMetricEvents,
    ::testing::Values(
        SystemEventCase{"Event1StoresKind4", {}, 10, {1, 0, 0, 0}, {{10, 4}}},
        SystemEventCase{"Event1TwiceAtOneTscKeepsOneEntry", {{10, 4}}, 10, {1, 0, 0, 0}, {{10, 4}}},
        SystemEventCase{"Event3StoresKind5", {{5, 1}}, 10, {3, 0, 0, 0}, {{5, 1}, {10, 5}}},
        SystemEventCase{"Event2StoresKind1", {}, 10, {2, 0, 0, 0}, {{10, 1}}},
        SystemEventCase{"Event4CancelRemovesTheNewest", {{5, 1}, {8, 5}}, 10, {4, 0, 1, 0}, {{5, 1}}},
        SystemEventCase{"Event2CancelOnEmptyMapChangesNothing", {}, 10, {2, 0, 1, 0}, {}},
        SystemEventCase{"Event0IsIgnored", {}, 10, {0, 0, 0, 0}, {}},
        SystemEventCase{"Event5IsIgnored", {}, 10, {5, 0, 0, 0}, {}},
        SystemEventCase{"ShortPayloadIsIgnored", {}, 10, {1, 0}, {}}),
    [](const ::testing::TestParamInfo<SystemEventCase>& info) { return std::string(info.param.name); });

TEST(VOIDMetric, AcceptsEveryRecordAndTheEnd) {
    VOIDMetric drop;
    const auto bytes = hxtest::rawRecord(1, 2, 200, 7, 9, {1, 2, 3});
    const pwr::SystemMetadata system;
    EXPECT_EQ(drop.process(system, hxtest::asMsg(bytes)), 0);
    EXPECT_EQ(drop.process(system, nullptr), 0);
    EXPECT_EQ(drop.initReports(nullptr, system), 0);
    // Nothing has given the plug-in an id, so it still reports -1.
    EXPECT_EQ(drop.getId(), -1);
}

}  // namespace
