// A host that forks during a Level Zero collection must find it untouched by
// the child's end: for every moment of the fork (before qvlStart, while the
// collection runs, after qvlStop), a child that ends by exit() or by a return
// from main. The host (fork_probe) runs the real loader with the test driver on
// a device whose streamer reports without end. The child must end promptly
// with its own status; the parent's calls must all succeed and leave its two
// record files whole, with records, and nothing beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "forked_child.h"

namespace {

namespace fs = std::filesystem;

constexpr int kChildStatus = 41;
// The child sleeps 300 ms; its end must be quick beyond that even on a loaded machine.
constexpr long long kChildPromptMs = 5000;

// An NPU whose streamer delivers 100 reports at every read, without end.
std::string EndlessNpu() {
  std::string scenario = R"({"devices":[{"type":"vpu","name":"N","timerResolution":1000000000,"metricGroups":[
    {"name":"NOC","metrics":[{"name":"QueryBeginTime"},{"name":"Bytes"}],"repeat":true,"reports":[[5,1])";
  for (int i = 1; i < 100; ++i) scenario += ",[5,1]";
  return scenario + "]}]}]}";
}

struct ForkCase {
  const char* moment;
  const char* ending;
};

std::string CaseName(const ForkCase& c) {
  std::string name = std::string(c.moment) + "_child_" + c.ending;
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

void PrintTo(const ForkCase& c, std::ostream* os) { *os << CaseName(c); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ForkTest : public ::testing::TestWithParam<ForkCase> {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("zemetrics_fork_" + std::to_string(getpid()) + "_" + CaseName(GetParam()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "out");
    std::ofstream(m_dir / "endless.json") << EndlessNpu();
    // The telemetry library looks for its plug-ins beside the program.
    fs::create_directories(m_dir / "host" / "collectors");
    fs::create_directory_symlink(ZEMETRICS_DIR, m_dir / "host" / "collectors" / "zemetrics");
    fs::copy_file(FORK_PROBE, m_dir / "host" / "fork_probe");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path m_dir;
};

TEST_P(ForkTest, TheChildEndsAloneAndTheParentsFilesAreWhole) {
  const ForkCase c = GetParam();
  const fs::path log = m_dir / "output";
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    setenv("ZE_ENABLE_ALT_DRIVERS", ZE_TESTDRIVER_PATH, 1);
    setenv("HX_ZE_SCENARIO", (m_dir / "endless.json").c_str(), 1);
    const std::string probe = (m_dir / "host" / "fork_probe").string();
    const std::string output = (m_dir / "out" / "run").string();
    execl(probe.c_str(), probe.c_str(), c.moment, c.ending, output.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pid_t ended = 0;
  while ((ended = waitpid(host, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    kill(host, SIGKILL);
    waitpid(host, &status, 0);
  }
  const std::string output = ReadFile(log);
  ASSERT_NE(ended, 0) << "the host did not end\n" << output;
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  std::map<std::string, long long> told = hxtest::toldValues(output);
  ASSERT_EQ(told.count("child-status"), 1u) << output;
  ASSERT_NE(told["child-status"], -1) << "the child did not end\n" << output;
  const int childStatus = static_cast<int>(told["child-status"]);
  ASSERT_TRUE(WIFEXITED(childStatus)) << "child status " << childStatus << "\n" << output;
  EXPECT_EQ(WEXITSTATUS(childStatus), kChildStatus) << output;
  EXPECT_LT(told["child-ms"], kChildPromptMs) << output;
  for (const char* call : {"start", "stop", "aggregate", "destroy"}) {
    ASSERT_EQ(told.count(call), 1u) << call << "\n" << output;
    EXPECT_EQ(told[call], 0) << call << "\n" << output;
  }
  std::vector<std::string> files = hxtest::filesBelow(m_dir / "out");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"run.l0_npu.bin", "run.l0_npu.txt"})) << output;
  const std::string text = ReadFile(m_dir / "out" / "run.l0_npu.txt");
  EXPECT_NE(text.find("Timestamp: "), std::string::npos) << "no record\n" << output;
}

std::vector<ForkCase> Cases() {
  std::vector<ForkCase> cases;
  for (const char* moment : {"before-start", "collecting", "after-stop"}) {
    for (const char* ending : {"exit", "return"}) cases.push_back(ForkCase{moment, ending});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Moments, ForkTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ForkCase>& info) { return CaseName(info.param); });

}  // namespace
