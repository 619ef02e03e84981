// A child that a host forks while the simulated driver runs its collection
// has none of the parent's threads (the request watcher) and no run of its
// own: its end must be its own, prompt and with its own status, whether it
// exits or an ending signal at its default ends it; and the parent's
// collection goes on untouched. (A child that starts a thread of its own is
// left out: the sanitizers' allocator may be held by a parent's thread at the
// fork, and the new thread's set-up then waits for it for ever.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drv_config.h"
#include "fake_tree.h"
#include "sim_session.h"

extern "C" {
unsigned int VENEER_Open_Driver(void);
unsigned int VENEER_Set_Api_Mode(uint32_t mode);
unsigned int VENEER_Prepare_For_Start_Init(DRV_CONFIG_NODE* cfg, uint32_t* cpus, uint32_t n_desc, void* desc, void*,
                                           uint32_t, uint32_t, uint32_t, void*, void* ipt_config);
unsigned int VENEER_Start_Sampling(void);
unsigned int VENEER_Pause_Sampling_Direct(uint32_t);
unsigned int VENEER_Stop_Sampling(uint32_t);
unsigned int VENEER_Get_Driver_State(uint32_t* state);
unsigned int VENEER_Terminate(void);
}

namespace {

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check is the parent's alone.
bool g_inChild = false;

constexpr int kChildStatus = 41;

enum class Moment { Sampling, Paused, Stopped };
enum class Ending { Exit, Termination };

struct ForkCase {
    const char* name;
    Moment moment;
    Ending ending;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class VeneerForkTest : public testing::TestWithParam<ForkCase> {
protected:
    static void SetUpTestSuite() {
        const std::string dir = hxtest::scratchDir() + "/veneer_fork";
        hxtest::FakeTree(dir).addDir("sim");
        hxtest::FakeTree(dir).addDir("run");
        hxtest::FakeTree(dir).addFile("profile.json", "{}");
        ::setenv("KAP_SIM_PROFILE", (dir + "/profile.json").c_str(), 1);
        ::setenv("KAP_SIM_DIR", (dir + "/sim").c_str(), 1);
        s_seed = dir + "/run/f_";
        ASSERT_EQ(VENEER_Open_Driver(), 0u);
        // A programmatic host: its signals come back when the session ends.
        ASSERT_EQ(VENEER_Set_Api_Mode(1), 0u);
    }

    // Whatever a case reached, the next starts from an ended session.
    void TearDown() override {
        VENEER_Stop_Sampling(0);
        VENEER_Terminate();
    }

    static std::string s_seed;
};

std::string VeneerForkTest::s_seed;

// The child's wait status; -1 when it had not ended 30 s after the fork (it
// is killed then).
int endOf(pid_t child) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == child) return status;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

TEST_P(VeneerForkTest, ChildEndsAloneWithItsOwnStatus) {
    const ForkCase& c = GetParam();
    std::vector<char> seed(s_seed.begin(), s_seed.end());
    seed.push_back('\0');
    DRV_CONFIG_NODE cfg{};
    cfg.seed_name = seed.data();
    uint32_t cpus = 0;
    ASSERT_EQ(VENEER_Prepare_For_Start_Init(&cfg, &cpus, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr), 0u);
    ASSERT_EQ(VENEER_Start_Sampling(), 0u);
    if (c.moment == Moment::Paused) {
        ASSERT_EQ(VENEER_Pause_Sampling_Direct(0), 0u);
    }
    if (c.moment == Moment::Stopped) {
        ASSERT_EQ(VENEER_Stop_Sampling(0), 0u);
    }
    // The child says when it is ready for the signal.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        g_inChild = true;
        ::close(ready[0]);
        switch (c.ending) {
        case Ending::Exit: std::exit(kChildStatus);
        case Ending::Termination:
            if (::write(ready[1], "r", 1) != 1) _exit(3);
            for (;;) ::pause();
        }
        _exit(4);
    }
    ::close(ready[1]);
    ASSERT_GT(child, 0);
    if (c.ending == Ending::Termination) {
        char r = 0;
        EXPECT_EQ(::read(ready[0], &r, 1), 1);
        ::kill(child, SIGTERM);
    }
    ::close(ready[0]);
    const int status = endOf(child);
    ASSERT_NE(status, -1) << "the child did not end";
    if (c.ending == Ending::Termination) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildStatus) << status;
    }
    // The parent's collection is as it was.
    uint32_t state = 0;
    EXPECT_EQ(VENEER_Get_Driver_State(&state), 0u);
    const uint32_t expected = c.moment == Moment::Sampling ? kapsim::kRunning
                              : c.moment == Moment::Paused ? kapsim::kPaused
                                                           : kapsim::kStopped;
    EXPECT_EQ(state, expected);
}

std::vector<ForkCase> cases() {
    std::vector<ForkCase> all;
    static const std::pair<Moment, const char*> moments[] = {
        {Moment::Sampling, "WhileSampling"}, {Moment::Paused, "WhilePaused"}, {Moment::Stopped, "AfterTheStop"}};
    static const std::pair<Ending, const char*> endings[] = {
        {Ending::Exit, "Exit"}, {Ending::Termination, "Termination"}};
    static std::vector<std::string> names;
    names.reserve(std::size(moments) * std::size(endings));
    for (const auto& m : moments) {
        for (const auto& e : endings) {
            names.push_back(std::string(m.second) + "_" + e.second);
            all.push_back(ForkCase{names.back().c_str(), m.first, e.first});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Moments, VeneerForkTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<ForkCase>& i) { return std::string(i.param.name); });

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_inChild ? 1 : 0; }
