// The cumulative residency plug-in: backward steps that are overflows or not,
// and the totals fitted into the collection's time at the end.
#include <gtest/gtest.h>

#include "aggr_telem/aggr_telem_test_support.h"
#include "aggr_telem_residency/aggr_telem_res_cumulative_instance.h"
#include "aggr_telem_residency/aggr_telem_residency.h"
#include "testing/metric_plugin_harness.h"

namespace {

TEST(AggrTelemResCumulative, OverflowIsTheTopBitFalling) {
    EXPECT_TRUE(AggrTelemResCumulativeInstance::hasOverflowHappened(3, 32773, 16));
    EXPECT_FALSE(AggrTelemResCumulativeInstance::hasOverflowHappened(10, 20, 16));
    EXPECT_FALSE(AggrTelemResCumulativeInstance::hasOverflowHappened(40000, 32773, 16));
    EXPECT_TRUE(AggrTelemResCumulativeInstance::hasOverflowHappened(0, uint64_t{1} << 63, 64));
}

}  // namespace

namespace {

using hxtest::MetricPluginHarness;

constexpr uint32_t c_socGuid = 0x03072005;

struct FitCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> samples;  // words of counters A and B, 1000 TSC ticks apart
    std::string expected;
};

class CumulativeFit : public ::testing::TestWithParam<FitCase> {};

// CALC-SCALE 2 (a 500 MHz crystal under the 1000 MHz TSC) and an inferred state "Idle". Scaled totals
// beyond the run get their share of it (each excess share cut): 600 - 171 and 800 - 228 of 1000. A
// 16-bit field from 32773 to 3 overflowed (+32766); B from 20 to 10 only stepped back (not counted).
TEST_P(CumulativeFit, ReportsTotalsFittedIntoTheCollection) {
    const FitCase& c = GetParam();
    MetricPluginHarness harness;
    AggrTelemResCumulative plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "npu-dstate-res",
                                           {{"NPU_XTAL-CLOCK", "500"}, {"NPU_DEFAULT-STATE", "Idle"},
                                            {"NPU_DEFAULT-STATE-POSITION", "LAST"}}),
              0);
    hxtest::addEndpoint(harness, 1, c_socGuid);
    hxtest::addTelemMessage(harness, 0, "PMT-NPU-DSTATE-RES", {{1, "15:0", "A"}, {1, "15:0", "B"}});
    uint64_t tsc = 1000;
    for (const auto& [a, b] : c.samples) harness.addCounters(tsc += 1000, 0, 0, 0, {a, b});
    harness.run(plugin);
    std::string got;
    for (const std::string& line : hxtest::linesWith(harness.writer(), "point ")) {
        got += (got.empty() ? "" : " | ") + line.substr(line.find(": ") + 2);
    }
    EXPECT_EQ(got, c.expected) << harness.takeLog();
}

INSTANTIATE_TEST_SUITE_P(
    Examples, CumulativeFit,
    ::testing::Values(
        FitCase{"within_the_run", {{0, 0}, {100, 200}}, "NPU/A=200(1000) NPU/B=400(1000) NPU/Idle=400(1000)"},
        FitCase{"beyond_the_run", {{0, 0}, {300, 400}},
                "NPU/A=429(1000) NPU/B=572(1000) NPU/Idle=0(1000)"},
        FitCase{"overflow_counts_and_backward_step_does_not", {{32773, 20}, {3, 10}, {13, 60}},
                "NPU/A=1997(2000) NPU/B=4(2000) NPU/Idle=0(2000)"},
        FitCase{"nothing_counted", {{5, 5}, {5, 5}}, "NPU/A=0(1000) NPU/B=0(1000) NPU/Idle=1000(1000)"}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using hxtest::MetricPluginHarness;

constexpr uint32_t c_knownGuid = 0x03072005;
constexpr uint32_t c_unknownGuid = 0x0BADBAD0;

// Counter A on endpoint 1, B on endpoint 2, in the order of the payload; the
// GUID of endpoint 2 decides whether the device table knows it.
struct EndpointCase {
    const char* name;
    bool bFirst;
    uint32_t guidOfB;
    std::string expected;
    bool told;
};

class CumulativeEndpoints : public ::testing::TestWithParam<EndpointCase> {};

// An endpoint whose GUID names no known device is told once and left out; the
// other endpoint's residencies are written, each sample measured against the
// one before (A and B count 50 a sample: 100 counter ticks, 200 TSC ticks, of 2000).
TEST_P(CumulativeEndpoints, AnUnknownEndpointIsLeftOutAndTheRestWritten) {
    const EndpointCase& c = GetParam();
    MetricPluginHarness harness;
    AggrTelemResCumulative plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "npu-dstate-res", {{"NPU_XTAL-CLOCK", "500"}}), 0);
    hxtest::addEndpoint(harness, 1, c_knownGuid);
    hxtest::addEndpoint(harness, 2, c.guidOfB);
    const hxtest::TelemCounter a{1, "15:0", "A"};
    const hxtest::TelemCounter b{2, "15:0", "B"};
    hxtest::addTelemMessage(harness, 0, "PMT-NPU-DSTATE-RES", c.bFirst ? std::vector{b, a} : std::vector{a, b});
    for (uint64_t i = 0; i < 3; ++i) harness.addCounters(2000 + 1000 * i, 0, 0, 0, {50 * i, 50 * i});
    harness.run(plugin);
    std::string got;
    for (const std::string& line : hxtest::linesWith(harness.writer(), "point ")) {
        got += (got.empty() ? "" : " | ") + line.substr(line.find(": ") + 2);
    }
    const std::string log = harness.takeLog();
    EXPECT_EQ(got, c.expected) << log;
    const std::string told =
        "WARNING: 'npu-dstate-res' leaves out PMT endpoint 2 (GUID 0xBADBAD0): its residencies cannot be placed on a "
        "known device.\n";
    const size_t at = log.find(told);
    EXPECT_EQ(at != std::string::npos, c.told) << log;
    if (at != std::string::npos) {
        EXPECT_EQ(log.find(told, at + 1), std::string::npos) << "told more than once";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, CumulativeEndpoints,
    ::testing::Values(
        EndpointCase{"both_known", false, c_knownGuid, "NPU/A=200(2000) NPU/B=200(2000)", false},
        EndpointCase{"unknown_after_known", false, c_unknownGuid, "NPU/A=200(2000)", true},
        EndpointCase{"unknown_before_known", true, c_unknownGuid, "NPU/A=200(2000)", true}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

}  // namespace
