// The simulated sampling driver's session life: a stop that arrives as soon as
// the running state is visible must still end the request watcher, so the next
// start does not replace a watcher that is still running.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "fake_tree.h"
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

}  // namespace
