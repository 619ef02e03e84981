// Capability routing decision table: advertisers, preference, chosen
// collector and the note printed.
#include <gtest/gtest.h>

#include "fake_collector.h"
#include "qvl_manager.h"

namespace {

using qvtest::FakeCollector;

// One row of the table: a single request and the outcome it must have. An empty preference means
// that the request names no collector.
struct Route {
    const char* label;
    const char* capability;
    const char* preference;
    const char* chosen;  // "" = skipped
    // Compared with everything captured from stderr, so an empty note asserts that routing printed
    // nothing.
    std::string note;
};

class Routing : public ::testing::TestWithParam<Route> {
protected:
    // halvorix: cpu, shared; zemetrics: gpu, shared; orla: nothing;
    // vk: disabled at initialization.
    Routing() {
        halvorix.capabilities = {{"cpu", "", ""}, {"shared", "", ""}};
        zemetrics.capabilities = {{"gpu", "", ""}, {"shared", "", ""}};
        // The nonzero result keeps vk from being initialized. Its capability below must then count
        // as not offered, and naming vk as the preference must not bring a request to it.
        vk.initializeResult = 16;
        vk.capabilities = {{"vkcap", "", ""}};
        testing::internal::CaptureStderr();
        // Both halvorix and zemetrics offer "shared"; a request for it without a preference goes
        // to halvorix, which stands first in this list.
        manager = std::make_unique<qv::core::Manager>(
            std::make_unique<qvtest::FakeFactory>(std::vector<FakeCollector*>{&halvorix, &zemetrics, &orla, &vk}));
        manager->Initialize();
        testing::internal::GetCapturedStderr();
    }

    FakeCollector halvorix{"halvorix"};
    FakeCollector zemetrics{"zemetrics"};
    FakeCollector orla{"orla"};
    FakeCollector vk{"vk"};
    // Declared last and therefore destroyed first, while the fakes whose addresses the factory
    // received still exist.
    std::unique_ptr<qv::core::Manager> manager;
};

TEST_P(Routing, ChoosesCollectorAndPrintsNote) {
    const Route& route = GetParam();
    testing::internal::CaptureStderr();
    const auto groups = manager->DispatchCapabilityRequestsToCollectors({{route.capability, route.preference, {}}});
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(printed, route.note);
    if (std::string(route.chosen).empty()) {
        EXPECT_TRUE(groups.empty());
        return;
    }
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.begin()->first->GetName(), route.chosen);
    ASSERT_EQ(groups.begin()->second.size(), 1u);
    // The preference travels on as written even where it was not followed: "Zemetrics" does not
    // match, yet the request reaches zemetrics still carrying that spelling.
    EXPECT_EQ(groups.begin()->second[0].collector_preference, route.preference);
}

const std::string kSkipped = "[qvl] capability 'none': not offered by any collector; skipping\n";

// While some collector offers the capability, a preference that cannot be met falls back with a
// note. When none offers it, the request still goes to an initialized preferred collector:
// silently if that one advertises nothing at all, as orla, and with a note if it advertises other
// things, as zemetrics.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    ::testing::Values(
        Route{"advertisedNoPreference", "shared", "", "halvorix", ""},
        Route{"advertisedByPreferred", "shared", "zemetrics", "zemetrics", ""},
        Route{"preferredDoesNotAdvertise", "cpu", "zemetrics", "halvorix",
              "[qvl] capability 'cpu' requested collector_preference='zemetrics' which does not advertise it; "
              "falling back\n"},
        Route{"preferredNotInitialized", "cpu", "vk", "halvorix",
              "[qvl] capability 'cpu' requested collector_preference='vk' which does not advertise it; falling back\n"},
        Route{"preferenceCaseDiffers", "gpu", "Zemetrics", "zemetrics",
              "[qvl] capability 'gpu' requested collector_preference='Zemetrics' which does not advertise it; "
              "falling back\n"},
        Route{"nobodyNoPreference", "none", "", "", kSkipped},
        Route{"nobodyPreferredAdvertisesNothing", "none", "orla", "orla", ""},
        Route{"nobodyPreferredAdvertisesOthers", "none", "zemetrics", "zemetrics",
              "[qvl] capability 'none': not offered by 'zemetrics' on this system; forwarding anyway\n"},
        Route{"nobodyPreferredNotInitialized", "none", "vk", "", kSkipped},
        Route{"nobodyPreferredUnknown", "none", "kap", "", kSkipped},
        Route{"disabledCollectorsCapability", "vkcap", "", "",
              "[qvl] capability 'vkcap': not offered by any collector; skipping\n"}),
    [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.label); });

// Runs as a plain test on the parameterized fixture, which works as long as nothing here calls
// GetParam(). The repeated "cpu" must stay two requests.
TEST_F(Routing, GroupsRequestsPerCollectorInConfigurationOrder) {
    testing::internal::CaptureStderr();
    const auto groups = manager->DispatchCapabilityRequestsToCollectors(
        {{"cpu", "", {}}, {"gpu", "", {}}, {"cpu", "", {}}, {"shared", "zemetrics", {}}});
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(groups.size(), 2u);
    std::vector<std::string> toHalvorix;
    std::vector<std::string> toZemetrics;
    // Either group may come first; just the order of the requests within a group is compared.
    for (const auto& [collector, requests] : groups) {
        for (const auto& request : requests) {
            (collector->GetName() == "halvorix" ? toHalvorix : toZemetrics).push_back(request.name);
        }
    }
    EXPECT_EQ(toHalvorix, (std::vector<std::string>{"cpu", "cpu"}));
    EXPECT_EQ(toZemetrics, (std::vector<std::string>{"gpu", "shared"}));
}

}  // namespace
