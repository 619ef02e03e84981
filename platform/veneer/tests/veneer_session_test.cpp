// The simulated sampling driver's session life: a stop that arrives as soon as
// the running state is visible must still end the request watcher, so the next
// start does not replace a watcher that is still running; requests that meet
// a collection which has stopped sampling; a start that the configuration
// asks to begin paused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "drv_config.h"
#include "fake_tree.h"
#include "sim_profile.h"
#include "sim_session.h"
#include "veneer_entries.h"

namespace {

TEST(VeneerSession, StopRightAfterTheRunningStateEndsTheWatcherBeforeTheNextStart) {
    const std::string dir = hxtest::scratchDir() + "/veneer_session";
    hxtest::FakeTree(dir).addDir("sim");
    hxtest::FakeTree(dir).addFile("profile.json", "{}");
    ::setenv("KAP_SIM_PROFILE", (dir + "/profile.json").c_str(), 1);
    ::setenv("KAP_SIM_DIR", (dir + "/sim").c_str(), 1);
    ASSERT_EQ(VENEER_Open_Driver(), 0u);
    for (int round = 0; round < 30; ++round) {
        std::thread starter([] { EXPECT_EQ(VENEER_Start_Sampling(), 0u); });
        uint32_t state = 0;
        while (VENEER_Get_Driver_State(&state) == 0 && state != kapsim::kRunning) std::this_thread::yield();
        EXPECT_EQ(VENEER_Stop_Sampling(0), 0u);
        starter.join();
    }
    EXPECT_EQ(VENEER_Terminate(), 0u);
}

// A collection that has stopped sampling and is writing its trace is not
// asked: a stop is done already, anything else comes too late and is told
// so. A session that is gone answers nothing.
TEST(VeneerSession, RequestsMeetingACollectionThatHasStoppedSamplingAreAnsweredAtOnce) {
    // The process's one session folder, as the other case names it.
    const std::string dir = hxtest::scratchDir() + "/veneer_session";
    hxtest::FakeTree(dir).addDir("sim");
    ::setenv("KAP_SIM_DIR", (dir + "/sim").c_str(), 1);
    ASSERT_EQ(kapsim::sessionDir(), dir + "/sim");
    kapsim::publishState(kapsim::kStopped);
    // "The sampling collection is ending".
    constexpr uint32_t ending = 62;
    struct Case {
        const char* request;
        uint32_t status;
    };
    for (const Case& c : {Case{"stop", 0}, Case{"cancel", ending}, Case{"pause", ending},
                          Case{"resume", ending}, Case{"flush", ending},
                          Case{"mark", ending}, Case{"mark-off", ending}}) {
        EXPECT_EQ(kapsim::postRequest(c.request), c.status) << c.request;
    }
    kapsim::clearSession();
    EXPECT_EQ(kapsim::postRequest("stop"), kapsim::kNoSession);
}

// A configuration that asks for a pause-capable start (flag bit 0: a paused
// start or a start delay) makes sampling start paused, without the paused
// status (the collector says the pause itself); a resume starts it. Without
// the flag sampling starts running.
struct PausedStartCase {
    const char* name;
    uint64_t flags;
    uint32_t started;  // the driver's state after the start
};

class VeneerPausedStart : public testing::TestWithParam<PausedStartCase> {
protected:
    static void status(uint32_t s) { ++s_statuses[s == 58 ? 0 : 1]; }
    static inline int s_statuses[2] = {0, 0};  // paused, any other
};

TEST_P(VeneerPausedStart, TheConfigurationDecidesHowSamplingStarts) {
    const std::string dir = hxtest::scratchDir() + "/veneer_session";
    hxtest::FakeTree(dir).addDir("sim");
    hxtest::FakeTree(dir).addFile("profile.json", "{}");
    ::setenv("KAP_SIM_PROFILE", (dir + "/profile.json").c_str(), 1);
    ::setenv("KAP_SIM_DIR", (dir + "/sim").c_str(), 1);
    std::string seed = dir + "/paused-" + GetParam().name + "-";
    DRV_CONFIG_NODE cfg{};
    cfg.seed_name = &seed[0];
    cfg.flags = GetParam().flags;
    void* callbacks[26] = {};
    callbacks[13] = reinterpret_cast<void*>(&status);
    s_statuses[0] = s_statuses[1] = 0;
    ASSERT_EQ(VENEER_Set_Callback_Table(callbacks), 0u);
    ASSERT_EQ(VENEER_Open_Driver(), 0u);
    uint32_t cpus = 0;
    ASSERT_EQ(VENEER_Prepare_For_Start_Init(&cfg, &cpus, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr), 0u);
    ASSERT_EQ(VENEER_Start_Sampling(), 0u);
    uint32_t state = 0;
    EXPECT_EQ(VENEER_Get_Driver_State(&state), 0u);
    EXPECT_EQ(state, GetParam().started);
    EXPECT_EQ(VENEER_Resume_Sampling(0), 0u);
    EXPECT_EQ(VENEER_Get_Driver_State(&state), 0u);
    EXPECT_EQ(state, kapsim::kRunning);
    EXPECT_EQ(VENEER_Check_Resume_Received(), 1u);
    EXPECT_EQ(VENEER_Stop_Sampling(0), 0u);
    EXPECT_EQ(VENEER_Terminate(), 0u);
    EXPECT_EQ(VENEER_Set_Callback_Table(nullptr), 0u);
    EXPECT_EQ(s_statuses[0], 0);
    EXPECT_EQ(s_statuses[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, VeneerPausedStart,
                         testing::Values(PausedStartCase{"PauseCapable", DRV_CONFIG_FLAG_PAUSE_CAPABLE, kapsim::kPaused},
                                         PausedStartCase{"Plain", 0, kapsim::kRunning}),
                         [](const testing::TestParamInfo<PausedStartCase>& info) { return std::string(info.param.name); });

}  // namespace
