// The collector's command line end to end: the kaprun host over the staged
// collector, the simulated driver stack and the simulated platform's event
// database, each request in its own process with its own session directory.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_tree.h"

namespace {

struct Result {
    int status;
    std::string out;
};

class KapRunTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = hxtest::scratchDir() + "/kaprun-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        hxtest::FakeTree(m_dir).addDir("sim");
    }

    // Runs kaprun with the arguments; standard error joins standard output
    // when merge is set.
    Result run(const std::string& args, bool merge = false) const {
        const std::string cmd = "cd '" + m_dir + "' && KAP_SIM_DIR='" + m_dir + "/sim' " + m_env + " '" HX_KAPRUN "' " +
                                args + (merge ? " 2>&1" : " 2>/dev/null");
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        std::array<char, 4096> buf{};
        size_t n;
        while (p != nullptr && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        const int rc = p != nullptr ? ::pclose(p) : -1;
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
    }

    // Starts kaprun in the background; returns its process id.
    pid_t spawn(const std::string& args) const {
        const std::string cmd = "cd '" + m_dir + "' && KAP_SIM_DIR='" + m_dir + "/sim' exec '" HX_KAPRUN "' " + args +
                                " >/dev/null 2>&1";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        pid_t pid = -1;
        ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
        return pid;
    }

    std::string file(const std::string& name) const {
        std::ifstream in(m_dir + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The trace's stream 0 as qd7dump describes it.
    std::string streamZero(const std::string& trace) const {
        FILE* p = ::popen(("'" HX_QD7DUMP "' '" + m_dir + "/" + trace + "' 2>&1").c_str(), "r");
        std::string out;
        std::array<char, 4096> buf{};
        size_t n;
        while (p != nullptr && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        if (p != nullptr) ::pclose(p);
        const size_t at = out.find("stream 0: ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    }

    std::string m_dir;
    std::string m_env;
};

TEST_F(KapRunTest, VersionBannerNamesDriverServiceAndPlatform) {
    const Result r = run("-version");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("KAP Version: 5.62 Beta built on "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("KAP Driver Version: 5.62 Beta\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("QIX Driver Version: 3.2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Platform type: 150\nCPU name: Simulated Processor\nPMU: simplat\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Driver configs: Maskable Interrupt\n"), std::string::npos) << r.out;
}

TEST_F(KapRunTest, EventListComesFromTheSimulatedPlatformsDatabase) {
    const Result r = run("-el");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "INST_RETIRED.ANY\nCPU_CLK_UNHALTED.THREAD\nCPU_CLK_UNHALTED.REF_TSC\nCPU_CLK_UNHALTED.THREAD_P\n"
              "BR_INST_RETIRED.ALL_BRANCHES\nMEM_LOAD_RETIRED.L1_MISS\n");
}

TEST_F(KapRunTest, PmuTypesAndDatabaseVersions) {
    Result r = run("-pmu-types");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "PMU Types supported on this platform:\np-core\n");
    r = run("--db-version");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Database files and version info:\n\np-core:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("simplat_db.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("V1.0"), std::string::npos) << r.out;
}

TEST_F(KapRunTest, PlatformReportCountsTheSimulatedProcessors) {
    const Result r = run("-platform-info");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("KAP Driver Version: 5.62.23 Beta\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("total_number_of_processors  ...... 4\nnumber_of_online_processors ...... 4\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  cpu 3: package 0, device 0\n"), std::string::npos) << r.out;
}

TEST_F(KapRunTest, TimedCollectionWritesTheTrace) {
    const Result r = run("-start -d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string s0 = streamZero("t.qd7");
    EXPECT_EQ(s0.rfind("stream 0: sections 0 1 2 4; ", 0), 0u) << s0;
    EXPECT_EQ(s0.find("; 0 data bytes"), std::string::npos) << s0;
}

TEST_F(KapRunTest, StopFromAnotherProcessEndsACollectionWithoutDuration) {
    const pid_t collector = spawn("-start -d 0 -ec INST_RETIRED.ANY -out s");
    ASSERT_GT(collector, 0);
    bool running = false;
    for (int i = 0; i < 600 && !running; ++i) {
        running = file("sim/state").find(" 5\n") != std::string::npos;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(running) << "the collection never reached the running state";
    const Result stop = run("-stop", true);
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(stop.out.find("Sampling successfully stopped.\n"), std::string::npos) << stop.out;
    int status = -1;
    ASSERT_EQ(::waitpid(collector, &status, 0), collector);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(streamZero("s.qd7").rfind("stream 0: ", 0), 0u);
    EXPECT_EQ(run("-stop").status, 59);
}

TEST_F(KapRunTest, StopWithoutACollectionSaysSo) {
    const Result r = run("-stop", true);
    EXPECT_EQ(r.status, 59);
    EXPECT_NE(r.out.find("Error: Unable to stop sampling. There is no sampling session in progress.\n"),
              std::string::npos)
        << r.out;
}

TEST_F(KapRunTest, DriverThatCannotBeOpenedEndsAStartButNotAListing) {
    hxtest::FakeTree(m_dir).addFile("profile.json", R"({"faults": {"Open_Driver": 5}})");
    m_env = "KAP_SIM_PROFILE='" + m_dir + "/profile.json'";
    EXPECT_EQ(run("-start -d 1 -out t").status, 87);
    const Result listing = run("-el");
    EXPECT_EQ(listing.status, 0);
    EXPECT_NE(listing.out.find("INST_RETIRED.ANY\n"), std::string::npos);
}

TEST_F(KapRunTest, DriverLogDumpWritesTheImage) {
    const Result r = run("-dump-driver-log log.dump");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Dumped the driver's log to 'log.dump'. ["), std::string::npos) << r.out;
    std::ifstream in(m_dir + "/log.dump", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(image.size(), 408u);
    EXPECT_EQ(image.compare(0, 8, std::string("KaPdRv5\0", 8)), 0);
    EXPECT_NE(r.out.find("[" + std::to_string(image.size()) + " bytes / 64 pri records / 32 aux records]"),
              std::string::npos)
        << r.out;
}

}  // namespace
