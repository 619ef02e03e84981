// The device-reset state of a residency key when the metric cannot be told of a
// state made late: the telemetry residency instance fails the sample and makes the
// state again at the next reset, the data-centre one keeps the pick and goes on.
#include <gtest/gtest.h>

#include <string>

#include "aggr_telem/aggr_telem_residency_states.h"
#include "entity/entity_handle.h"

namespace {

using aggr_telem::LateDeclaration;

struct LateCase {
    const char* name;
    LateDeclaration policy;
    int result;                // of each of the two resets
    bool ready;                // the pick is kept
    size_t statesAfterTwo;     // device-reset states made by the two resets
};

class LateDeviceResetState : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateDeviceResetState, WithoutAMetric) {
    const LateCase& c = GetParam();
    aggr_telem::ResidencySettings settings;
    settings.devResetState = "Reset";
    aggr_telem::ResidencyElements elements;
    aggr_telem::ResidencyStates states;
    states.entity = pwr::EntityHandle::getSystemHandle();
    states.counters["C0"] = elements.make(states.entity, "C0");

    EXPECT_EQ(aggr_telem::prepareDeviceResetState(states, settings, elements, nullptr, c.policy), c.result);
    ASSERT_NE(states.deviceReset, nullptr);
    EXPECT_NE(states.deviceReset, states.counters["C0"]);
    EXPECT_EQ(states.deviceResetReady, c.ready);
    EXPECT_EQ(aggr_telem::prepareDeviceResetState(states, settings, elements, nullptr, c.policy), c.result);
    EXPECT_EQ(elements.combinations().size(), 1 + c.statesAfterTwo);
}

INSTANTIATE_TEST_SUITE_P(Policies, LateDeviceResetState,
                         ::testing::Values(LateCase{"MustSucceed", LateDeclaration::MustSucceed, 1, false, 2},
                                           LateCase{"MayFail", LateDeclaration::MayFail, 0, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
