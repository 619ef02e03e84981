// A programmatic session over the simulated driver stack: initialise, parse,
// prepare, start (running state reached), event information, stop and clean
// up; nothing is left behind (LeakSanitizer checks the memory at exit).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_tree.h"
#include "kap_run_internal.h"
#include "kap_session.h"
#include "kap_veneer.h"
#include "qix.h"
#include "samputil.h"

namespace {

// In a forked child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check is the parent's alone.
bool g_inChild = false;

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_inChild ? 1 : 0; }

namespace {

// The entries of a folder whose names begin with the prefix (any but the
// hidden ones without one).
size_t entriesOf(const std::string& path, const std::string& prefix = "") {
    size_t n = 0;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            n += name[0] != '.' && name.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        ::closedir(d);
    }
    return n;
}

class KapApiTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static const std::string dir = hxtest::scratchDir() + "/kapapi";
        hxtest::FakeTree(dir).addDir("sim");
        hxtest::FakeTree(dir).addDir("tmp");
        // One general-purpose counter: two such events make two groups.
        hxtest::FakeTree(dir).addFile("profile.json", R"({"gp_counters": 1})");
        ::setenv("KAP_SIM_PROFILE", (dir + "/profile.json").c_str(), 1);
        ::setenv("KAP_SIM_DIR", (dir + "/sim").c_str(), 1);
        ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        s_tmp = dir + "/tmp";
    }

    static unsigned int parse(std::vector<std::string> args) {
        args.insert(args.begin(), "kaprun");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        return KAPAPI_Parse(static_cast<uint32_t>(argv.size()), argv.data());
    }


    static std::string s_tmp;
};

std::string KapApiTest::s_tmp;

TEST_F(KapApiTest, SessionRunsAndLeavesNothingBehind) {
    ASSERT_EQ(KAPAPI_Initialize(), 0u);
    uint32_t types = 0;
    EXPECT_EQ(KAPAPI_Get_Number_Of_Core_Types(&types), 0u);
    EXPECT_EQ(types, 1u);
    ASSERT_EQ(parse({"-start", "-ec", "INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES"}), 0u);
    ASSERT_EQ(KAPAPI_Prepare(), 0u);
    ASSERT_NE(KAPAPI_Get_Seed_Name(), nullptr);
    ASSERT_EQ(KAPAPI_Start_Sampling(), 0u);
    EXPECT_EQ(KAPAPI_Get_Num_CPUs(), 4u);
    ASSERT_EQ(KAPAPI_Get_Event_Count(), 2u);
    char* name = nullptr;
    uint32_t global = 0, sampleAfter = 0;
    ASSERT_EQ(KAPAPI_Get_Event_Info(1, &name, &global, &sampleAfter), 0u);
    EXPECT_STREQ(name, "BR_INST_RETIRED.ALL_BRANCHES");
    EXPECT_EQ(sampleAfter, 400009u);
    ASSERT_EQ(KAPAPI_Get_Event_Info(0, &name, &global, &sampleAfter), 0u);
    EXPECT_STREQ(name, "INST_RETIRED.ANY");
    EXPECT_EQ(sampleAfter, 2000003u);
    EXPECT_EQ(KAPAPI_Get_Event_Info(2, &name, &global, &sampleAfter), 22u);
    EXPECT_EQ(KAPAPI_Get_Event_Info(0, nullptr, &global, &sampleAfter), 22u);
    EXPECT_EQ(KAPAPI_Pause_Sampling(), 0u);
    EXPECT_EQ(KAPAPI_Resume_Sampling(), 0u);
    EXPECT_EQ(KAPAPI_Stop_Sampling(), 0u);
    EXPECT_EQ(KAPAPI_Cleanup(), 0u);
    EXPECT_EQ(entriesOf(s_tmp), 0u) << "temporary files were left in " << s_tmp;
}

// A child that the host forks while its session samples (or is paused) has none of the
// parent's threads (the run's control thread, the driver's request watcher): its exit
// is its own, by itself and with its own status, and the parent's session goes on. One
// that waits on the parent's threads never ends: it is given up after 30 s.
TEST_F(KapApiTest, AForkedChildsExitLeavesTheSessionAlone) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "sampling");
        ASSERT_EQ(KAPAPI_Initialize(), 0u);
        ASSERT_EQ(parse({"-start", "-ec", "INST_RETIRED.ANY"}), 0u);
        ASSERT_EQ(KAPAPI_Prepare(), 0u);
        ASSERT_EQ(KAPAPI_Start_Sampling(), 0u);
        if (paused) {
            ASSERT_EQ(KAPAPI_Pause_Sampling(), 0u);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto forked = std::chrono::steady_clock::now();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_inChild = true;
            std::exit(41);
        }
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < forked + std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended != child) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child did not end";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 41) << "status " << status;
        if (paused) {
            EXPECT_EQ(KAPAPI_Resume_Sampling(), 0u);
        }
        EXPECT_EQ(KAPAPI_Stop_Sampling(), 0u);
        EXPECT_EQ(KAPAPI_Cleanup(), 0u);
        EXPECT_EQ(entriesOf(s_tmp), 0u) << "temporary files were left in " << s_tmp;
    }
}

TEST_F(KapApiTest, PreparedApplicationKeepsItsNameAndArguments) {
    ASSERT_EQ(KAPAPI_Initialize(), 0u);
    ASSERT_EQ(parse({"-start", "-app", "/bin/true", "-args", "one two", "-ec", "INST_RETIRED.ANY"}), 0u);
    ASSERT_EQ(KAPAPI_Prepare(), 0u);
    ASSERT_NE(app_name_and_path, nullptr);
    EXPECT_STREQ(app_name_and_path, "/bin/true");
    ASSERT_NE(app_args, nullptr);
    EXPECT_STREQ(app_args, "one two");
    EXPECT_EQ(KAPAPI_Cleanup(), 0u);
}

// A session that writes the trace starts the wall-clock stream on the
// control thread; a stop right after the start ends the collection only once
// that thread is done, and the session ends cleanly.
TEST_F(KapApiTest, StopRightAfterTheStartOfATraceSession) {
    ASSERT_EQ(KAPAPI_Initialize(), 0u);
    ASSERT_EQ(KAPAPI_Set_Output_Type_Flag(0, 1), 0u);
    ASSERT_EQ(parse({"-start", "-ec", "INST_RETIRED.ANY", "-out", s_tmp + "/../api"}), 0u);
    ASSERT_EQ(KAPAPI_Prepare(), 0u);
    ASSERT_EQ(KAPAPI_Start_Sampling(), 0u);
    EXPECT_EQ(KAPAPI_Stop_Sampling(), 0u);
    EXPECT_EQ(KAPAPI_Cleanup(), 0u);
    EXPECT_EQ(KAPAPI_Set_Output_Type_Flag(0, 0), 0u);
    EXPECT_EQ(entriesOf(s_tmp), 0u) << "temporary files were left in " << s_tmp;
}

// An application that cannot be launched fails the collection: its stop
// says so (31), and the session still ends cleanly.
TEST_F(KapApiTest, FailedLaunchFailsTheStop) {
    ASSERT_EQ(KAPAPI_Initialize(), 0u);
    ASSERT_EQ(parse({"-start", "-app", "/nonexistent/prog", "-ec", "INST_RETIRED.ANY"}), 0u);
    ASSERT_EQ(KAPAPI_Prepare(), 0u);
    testing::internal::CaptureStderr();
    const unsigned int started = KAPAPI_Start_Sampling();
    const unsigned int stopped = started == 0 ? KAPAPI_Stop_Sampling() : started;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(stopped, 31u);
    EXPECT_NE(err.find("Application launch failed\n"), std::string::npos) << err;
    EXPECT_EQ(KAPAPI_Cleanup(), 0u);
    EXPECT_EQ(entriesOf(s_tmp), 0u) << "temporary files were left in " << s_tmp;
}

TEST_F(KapApiTest, CleanupOfAPreparedRunThatNeverStartedLeavesNothingBehind) {
    ASSERT_EQ(KAPAPI_Initialize(), 0u);
    ASSERT_EQ(parse({"-start", "-ec", "INST_RETIRED.ANY"}), 0u);
    ASSERT_EQ(KAPAPI_Prepare(), 0u);
    EXPECT_EQ(KAPAPI_Cleanup(), 0u);
    EXPECT_EQ(entriesOf(s_tmp), 0u) << "temporary files were left in " << s_tmp;
}

TEST_F(KapApiTest, MultiRunCollectionsGiveThePmuBack) {
    // A host that runs one collection after another in its own process.
    for (int run = 0; run < 2; ++run) {
        std::vector<std::string> args = {"kaprun", "-start", "-d", "1", "-mr", "-ec",
                                         "BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS", "-out",
                                         s_tmp + "/../mr" + std::to_string(run)};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        __OPTIONS* options = nullptr;
        char *log = nullptr, *app = nullptr, *appArgs = nullptr;
        ASSERT_EQ(KAP_PARSER_Parse_CLI(static_cast<unsigned int>(argv.size()), argv.data(), nullptr, &options, &log,
                                       &app, &appArgs),
                  0u);
        EXPECT_EQ(KAP_Common(options, log, app, appArgs, nullptr, nullptr), 0u) << "run " << run;
        EXPECT_EQ(KAP_Get_Num_Runs(), 2u) << "run " << run;
        KAP_PARSER_Release(&options);
        std::free(log);
        std::free(app);
        std::free(appArgs);
        uint8_t status[32] = {};
        ASSERT_EQ(QIX_Get_Status(status), 0u);
        uint32_t held = 1;
        std::memcpy(&held, status + 24, 4);
        EXPECT_EQ(held, 0u) << "the PMU is still reserved after run " << run;
    }
}

TEST_F(KapApiTest, EventInfoReadsNothingBeyondAControlBlockOfUnknownSize) {
    ASSERT_EQ(KAPAPI_Initialize(), 0u);
    ASSERT_EQ(parse({"-start", "-ec", "BR_INST_RETIRED.ALL_BRANCHES"}), 0u);
    ASSERT_EQ(KAPAPI_Prepare(), 0u);
    KAP_DEVICE_INFO& d = dev_info_data->devices[0];
    ASSERT_NE(d.ecbs, nullptr);
    ASSERT_GE(d.group_count, 1u);
    // A library that leaves the block size unset and made a block with room
    // for one register entry only.
    void* const kept = d.ecbs[0];
    const uint32_t keptSize = d.ecb_size;
    std::vector<uint8_t> small(1728 + 136);
    std::memcpy(small.data(), kept, small.size());
    d.ecbs[0] = small.data();
    d.ecb_size = 0;
    char* name = nullptr;
    uint32_t global = 0, sampleAfter = 7;
    EXPECT_EQ(KAPAPI_Get_Event_Info(0, &name, &global, &sampleAfter), 0u);
    EXPECT_STREQ(name, "BR_INST_RETIRED.ALL_BRANCHES");
    EXPECT_EQ(sampleAfter, 0u);
    d.ecbs[0] = kept;
    d.ecb_size = keptSize;
    EXPECT_EQ(KAPAPI_Cleanup(), 0u);
}

TEST_F(KapApiTest, CommandLineRequestIsRefusedWhileASessionIsOpen) {
    ASSERT_EQ(KAPAPI_Initialize(), 0u);
    EXPECT_EQ(KAPAPI_Initialize(), 22u);
    __OPTIONS options{};
    options.request = KAP_REQUEST_EVENT_LIST;
    options.run.blocking = 1;
    EXPECT_EQ(KAP_Common(&options, nullptr, nullptr, nullptr, nullptr, nullptr), 22u);
    EXPECT_EQ(KAPAPI_Cleanup(), 0u);
}

// The simulated machine's profile is read once per process, so a session
// on a machine whose system configuration cannot be walked runs in a fresh
// process of its own; it reports each fault it finds on standard error.
void initialiseWithoutPerCpuPointers(const std::string& profile) {
    ::setenv("KAP_SIM_PROFILE", profile.c_str(), 1);
    std::string errors;
    SAMPUTIL_Set_Log_Sink(
        [](unsigned int level, const char* line, void* context) {
            if (level >> 28 == 0x8) *static_cast<std::string*>(context) += line;
        },
        &errors);
    std::string faults;
    auto check = [&faults](bool holds, const char* what) {
        if (!holds) faults += std::string("fault: ") + what + "\n";
    };
    check(KAPAPI_Initialize() == 5u, "the initialisation did not fail with the utility's status");
    check(errors == "KAPAPI_Initialize: SHARED_KIT_Set_Global_Sys_Pointers returned error=5\n",
          ("error lines: " + errors).c_str());
    check(kap::gen_per_cpu == nullptr && kap::percpu_gen_array_hdr == nullptr, "per-CPU pointers were kept");
    check(kap::sys_info_buf == nullptr, "the system configuration was kept");
    check(dev_info_data == nullptr && KAPAPI_Get_Sys_Info() == nullptr, "the device list was kept");
    check(veneer_callback == nullptr, "the driver-abstraction library is still open");
    uint8_t status[32] = {};
    uint32_t held = 1;
    check(QIX_Get_Status(status) == 0u, "the reservation cannot be read");
    std::memcpy(&held, status + 24, 4);
    check(held == 0u, "the PMU is still reserved");
    // Nothing of the failed session stays open: a new one fails the same
    // way (22 would say a session is still open).
    errors.clear();
    check(KAPAPI_Initialize() == 5u, "a second initialisation did not fail the same way");
    check(KAPAPI_Cleanup() == 0u, "the clean-up after a failed initialisation failed");
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    std::fputs(faults.c_str(), stderr);
    std::exit(faults.empty() ? 0 : 1);
}

TEST_F(KapApiTest, InitialisationFailsWhenThePerCpuRecordsCannotBeFound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string profile = hxtest::scratchDir() + "/kapapi/no_per_cpu.json";
    hxtest::FakeTree(hxtest::scratchDir() + "/kapapi").addFile("no_per_cpu.json",
                                                               R"({"faults": {"Set_Global_Sys_Pointers": 5}})");
    EXPECT_EXIT(initialiseWithoutPerCpuPointers(profile), testing::ExitedWithCode(0), "");
}

// A resume from another process that the driver is held at while the host
// stops its paused session (the stop signals the end, ends the control
// thread and clears the signal before it stops the driver): the resume is
// told that the collection is ending, and the session keeps its pause. In a
// fresh process, as the profile holds the resume.
void resumeHeldAcrossTheStop(const std::string& profile, const std::string& simDir) {
    ::setenv("KAP_SIM_PROFILE", profile.c_str(), 1);
    std::string faults;
    auto check = [&faults](bool holds, const std::string& what) {
        if (!holds) faults += "fault: " + what + "\n";
    };
    check(KAPAPI_Initialize() == 0u, "the session did not initialise");
    std::vector<std::string> args{"kaprun", "-start", "-d", "0", "-ec", "INST_RETIRED.ANY"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    check(KAPAPI_Parse(static_cast<uint32_t>(argv.size()), argv.data()) == 0u, "the options were refused");
    check(KAPAPI_Prepare() == 0u, "the session was not prepared");
    check(KAPAPI_Start_Sampling() == 0u, "the session did not start");
    check(KAPAPI_Pause_Sampling() == 0u, "the session did not pause");
    // The resume, from another process; the driver takes it within 20 ms
    // and is held at it, as the stop comes.
    std::string answer;
    std::thread asker([&answer] {
        FILE* p = ::popen("'" HX_KAPRUN "' -resume 2>&1; echo \"status $?\"", "r");
        char buffer[512];
        size_t n = 0;
        while (p != nullptr && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) answer.append(buffer, n);
        if (p != nullptr) ::pclose(p);
    });
    for (int i = 0; i < 3000 && entriesOf(simDir, "request.resume.") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    check(KAPAPI_Stop_Sampling() == 0u, "the stop failed");
    asker.join();
    check(answer.find("ERROR: The sampling collection is ending") != std::string::npos &&
              answer.find("status 62\n") != std::string::npos,
          "the resume was answered: " + answer);
    check(KAPAPI_Cleanup() == 0u, "the clean-up failed");
    std::fputs(faults.c_str(), stderr);
    std::exit(faults.empty() ? 0 : 1);
}

TEST_F(KapApiTest, ResumeHeldAcrossTheStopRestartsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = hxtest::scratchDir() + "/kapapi";
    hxtest::FakeTree(dir).addFile("held_resume.json", R"({"delays": {"Resume_Sampling": 1500}})");
    EXPECT_EXIT(resumeHeldAcrossTheStop(dir + "/held_resume.json", dir + "/sim"), testing::ExitedWithCode(0), "");
}

// Keeps every log line in the string the context points at.
void keepLine(unsigned int, const char* line, void* log) { *static_cast<std::string*>(log) += line; }

// Whether the driver reaches the running state; false when it has not after a minute.
bool reachesRunning() {
    uint32_t state = 0;
    for (int i = 0; i < 6000; ++i) {
        if (kap::vcall<kap::Get_Driver_State>(&state) == 0 && state == 5) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A start asked paused (-sp) or after a delay (-sd) is one the driver carries
// out paused: the start answers 0 once the driver is paused, without waiting
// for the running state that only a resume or the delay's end brings, and
// the collection samples once the host resumes it or the delay ends.
struct PausedStartCase {
    const char* name;
    std::vector<std::string> options;
    bool hostResumes;
};

void PrintTo(const PausedStartCase& c, std::ostream* os) { *os << c.name; }

class KapApiPausedStartTest : public KapApiTest, public testing::WithParamInterface<PausedStartCase> {};

TEST_P(KapApiPausedStartTest, StartsPausedAndSamplesLater) {
    const PausedStartCase& c = GetParam();
    ASSERT_EQ(KAPAPI_Initialize(), 0u);
    std::vector<std::string> args{"-start", "-ec", "INST_RETIRED.ANY"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(parse(args), 0u);
    ASSERT_EQ(KAPAPI_Prepare(), 0u);
    std::string log;
    SAMPUTIL_Set_Log_Sink(&keepLine, &log);
    const unsigned int started = KAPAPI_Start_Sampling();
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    EXPECT_EQ(started, 0u) << log;
    EXPECT_NE(log.find("kap_common_Wait_For_Driver_State: reached state 3 after "), std::string::npos) << log;
    EXPECT_EQ(log.find("tearing down"), std::string::npos) << log;
    if (started == 0) {
        if (c.hostResumes) {
            EXPECT_EQ(KAPAPI_Resume_Sampling(), 0u);
        }
        EXPECT_TRUE(reachesRunning());
        EXPECT_EQ(kap::vcall<kap::Check_Resume_Received>(), 1u);
        EXPECT_EQ(KAPAPI_Stop_Sampling(), 0u);
    }
    EXPECT_EQ(KAPAPI_Cleanup(), 0u);
    // The run's temporary folders (the scratch folders of the death tests'
    // children, fresh runs of this program, may stand beside them).
    EXPECT_EQ(entriesOf(s_tmp, "kap"), 0u) << "temporary files were left in " << s_tmp;
}

INSTANTIATE_TEST_SUITE_P(
    Starts, KapApiPausedStartTest,
    testing::Values(PausedStartCase{"StartPausedThenResumed", {"-sp"}, true},
                    PausedStartCase{"DelayedStart", {"-sd", "5"}, false}),
    [](const testing::TestParamInfo<PausedStartCase>& info) { return std::string(info.param.name); });

// A start asked paused whose driver never starts (its start fails, so it
// stays idle) is still no start: 22 after 200 polls, and the session is
// stopped. In a fresh process, as the profile holds the fault.
void pausedStartThatNeverStarts(const std::string& profile) {
    ::setenv("KAP_SIM_PROFILE", profile.c_str(), 1);
    std::string faults;
    auto check = [&faults](bool holds, const std::string& what) {
        if (!holds) faults += "fault: " + what + "\n";
    };
    check(KAPAPI_Initialize() == 0u, "the session did not initialise");
    std::vector<std::string> args{"kaprun", "-start", "-sp", "-ec", "INST_RETIRED.ANY"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    check(KAPAPI_Parse(static_cast<uint32_t>(argv.size()), argv.data()) == 0u, "the options were refused");
    check(KAPAPI_Prepare() == 0u, "the session was not prepared");
    std::string log;
    SAMPUTIL_Set_Log_Sink(&keepLine, &log);
    const unsigned int started = KAPAPI_Start_Sampling();
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    check(started == 22u, "the start answered " + std::to_string(started));
    check(log.find("kap_common_Wait_For_Driver_State: driver did not reach state 5 (last state=2 after 200 poll(s))\n"
                   "KAPAPI_Start_Sampling: wait-for-RUNNING failed; tearing down\n") != std::string::npos &&
              log.find("KAPAPI_Stop_Sampling: entering\n") != std::string::npos,
          "log: " + log);
    check(KAPAPI_Cleanup() == 0u, "the clean-up failed");
    std::fputs(faults.c_str(), stderr);
    std::exit(faults.empty() ? 0 : 1);
}

TEST_F(KapApiTest, PausedStartThatTheDriverNeverStartsFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = hxtest::scratchDir() + "/kapapi";
    hxtest::FakeTree(dir).addFile("no_start.json", R"({"faults": {"Start_Sampling": 12}})");
    EXPECT_EXIT(pausedStartThatNeverStarts(dir + "/no_start.json"), testing::ExitedWithCode(0), "");
}

TEST_F(KapApiTest, CoreTypesBeforeInitialisationAreNone) {
    uint32_t types = 7;
    EXPECT_EQ(KAPAPI_Get_Number_Of_Core_Types(&types), 72u);
    EXPECT_EQ(types, 0u);
    EXPECT_EQ(KAPAPI_Get_Number_Of_Core_Types(nullptr), 36u);
}

}  // namespace
