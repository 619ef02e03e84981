// Every way a host's process ends during a Level Zero collection that was
// never aggregated: a return from main, exit() from main or from a callback
// on a thread of the host, a return after the stop, a Python host that keeps
// the interpreter's own SIGINT handler and gets Ctrl-C, and a shell's
// file-size limit with SIGXFSZ at its default. The host runs the real loader
// with the test driver on a device whose streamer reports without end. Each
// ends as it asked, without an abort, and leaves neither a record file nor
// one beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

// An NPU whose streamer delivers 100 reports at every read, without end.
std::string EndlessNpu() {
  std::string scenario = R"({"devices":[{"type":"vpu","name":"N","timerResolution":1000000000,"metricGroups":[
    {"name":"NOC","metrics":[{"name":"QueryBeginTime"},{"name":"Bytes"}],"repeat":true,"reports":[[5,1])";
  for (int i = 1; i < 100; ++i) scenario += ",[5,1]";
  return scenario + "]}]}]}";
}

struct EndCase {
  const char* label;
  const char* mode;     // the probe's, or "python"
  int exitStatus;       // -1: ended by `signal`
  int signal;           // sent once the host collects (0: none), or the one that ends it
  rlim_t fileSizeLimit; // 0: none
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProcessEndTest : public ::testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("zemetrics_end_" + std::to_string(getpid()) + "_" + GetParam().label);
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "out");
    std::ofstream(m_dir / "endless.json") << EndlessNpu();
    // The telemetry library looks for its plug-ins beside the program: the
    // Python host is a copy of the interpreter beside the staged collector.
    fs::create_directories(m_dir / "host" / "collectors");
    fs::create_directory_symlink(ZEMETRICS_DIR, m_dir / "host" / "collectors" / "zemetrics");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // The host's command line.
  std::vector<std::string> Command(const EndCase& c) const {
    const std::string out = (m_dir / "out" / "run").string();
    if (std::string(c.mode) != "python") {
      const fs::path probe = m_dir / "host" / "exit_probe";
      fs::copy_file(EXIT_PROBE, probe);
      return {probe.string(), c.mode, out};
    }
    const fs::path python = m_dir / "host" / "python3";
    fs::copy_file(fs::canonical("/usr/bin/python3"), python);
    return {python.string(), PYTHON_HOST, QVCORE_LIBRARY, out};
  }

  fs::path m_dir;
};

TEST_P(ProcessEndTest, EndsWithoutAbortAndLeavesNoRecordFile) {
  const EndCase c = GetParam();
  const std::vector<std::string> command = Command(c);
  const fs::path log = m_dir / "stderr";
  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toParent[0]);
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(toParent[1], 1) < 0 || dup2(err, 2) < 0) _exit(127);
    for (const int s : hxtest::kEndingSignals) signal(s, SIG_DFL);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (c.fileSizeLimit != 0) {
      const rlimit limit{c.fileSizeLimit, c.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    setenv("ZE_ENABLE_ALT_DRIVERS", ZE_TESTDRIVER_PATH, 1);
    setenv("HX_ZE_SCENARIO", (m_dir / "endless.json").c_str(), 1);
    if (std::string(c.mode) == "python" && std::string(HX_SANITIZER_RUNTIME).size() != 0) {
      // The interpreter is no program of this build: the sanitizers' run time comes first.
      setenv("LD_PRELOAD", HX_SANITIZER_RUNTIME, 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    }
    std::vector<char*> arguments;
    for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  close(toParent[1]);
  std::string told;
  char buffer[256];
  ssize_t got = 0;
  while (told.find('\n') == std::string::npos && (got = read(toParent[0], buffer, sizeof(buffer))) > 0) {
    told.append(buffer, static_cast<size_t>(got));
  }
  const bool collecting = told == "collecting\n";
  bool written = false;
  for (const auto& entry : fs::directory_iterator(m_dir / "out")) written = written || entry.is_regular_file();
  if (collecting && c.signal != 0 && c.fileSizeLimit == 0) kill(child, c.signal);
  // A host that does not end by itself is ended, and fails the test.
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "the host did not end";
  }
  close(toParent[0]);
  const std::string err = ReadFile(log);
  ASSERT_TRUE(collecting) << told << err;
  // Under the limit the files may be gone with the process already.
  EXPECT_TRUE(written || c.fileSizeLimit != 0) << "the record files were being written";
  if (c.exitStatus >= 0) {
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), c.exitStatus) << err;
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << err;
    EXPECT_EQ(WTERMSIG(status), c.signal) << err;
  }
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
  EXPECT_EQ(hxtest::filesBelow(m_dir / "out"), std::vector<std::string>{}) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ProcessEndTest,
    ::testing::Values(EndCase{"returnFromMain", "return", 0, 0, 0}, EndCase{"exitFromMain", "exit", 3, 0, 0},
                      EndCase{"exitInACallbackOnAHostThread", "thread-exit", 4, 0, 0},
                      EndCase{"returnAfterTheStop", "stopped-return", 0, 0, 0},
                      EndCase{"pythonHostGetsCtrlC", "python", -1, SIGINT, 0},
                      EndCase{"fileSizeLimitWithSigxfszAtItsDefault", "wait", -1, SIGXFSZ, 1 << 20}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.label); });

}  // namespace
