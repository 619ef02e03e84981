// The simulated sampling driver's session life: a stop that arrives as soon as
// the running state is visible must still end the request watcher, so the next
// start does not replace a watcher that is still running; requests that meet
// a collection which has stopped sampling.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "fake_tree.h"
#include "sim_profile.h"
#include "sim_session.h"

extern "C" {
unsigned int VENEER_Open_Driver(void);
unsigned int VENEER_Start_Sampling(void);
unsigned int VENEER_Stop_Sampling(uint32_t);
unsigned int VENEER_Get_Driver_State(uint32_t* state);
unsigned int VENEER_Terminate(void);
}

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

}  // namespace
