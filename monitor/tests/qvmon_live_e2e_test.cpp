// qvmon live on the reference simulated platform: the staged program, the
// telemetry library and the engine with its plug-ins and configuration files,
// run as child processes on a pseudo-terminal; and the same program on this
// machine without the stand-ins, where no driver device exists.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "qvmon_child_run.h"

namespace {

namespace fs = std::filesystem;

using qvmon_test::Env;
using Outcome = qvmon_test::TerminalOutcome;

const Env kSimulated = {{"HX_SIM_PROFILE", REFERENCE_PROFILE},
                        {"HX_SIM_DRIVER", "1"},
                        {"HX_SYSROOT", REFERENCE_SYSROOT}};

// Runs the staged qvmon on a pseudo-terminal (standard output and error both
// reach it); on_output sees everything so far and may type into the terminal.
Outcome RunOnTerminal(const std::vector<std::string>& args, const Env& env,
                      const std::function<void(const std::string&, int)>& on_output = {}) {
  std::vector<std::string> command{QVMON_STAGED};
  command.insert(command.end(), args.begin(), args.end());
  qvmon_test::Launch launch(command, env, "HX_SIM_");
  return qvmon_test::RunOnTerminal(launch, std::chrono::seconds(90), on_output);
}

// The log blocks of a run: the rows below each "--- time ---" line.
std::vector<std::vector<std::string>> Blocks(const std::string& out) {
  std::vector<std::vector<std::string>> blocks;
  std::istringstream lines(out);
  const std::regex header("--- \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ---");
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, header)) {
      blocks.emplace_back();
    } else if (!blocks.empty() && line.rfind("Metric:", 0) == 0) {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

// A configuration that the engine does not support, refused before anything runs:
// exit code 3 with the library's and the monitor's lines for code 20 (the engine
// prints nothing of its own), and no log block.
void ExpectRefusedAsNotSupported(const Outcome& outcome) {
  EXPECT_EQ(outcome.exit_code, 3) << outcome.out;
  for (const char* line : {"[qvl] halvorix: lifecycle call failed with code 20\n",
                           "Error: Failed to configure session (qv_result=20)\n"}) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\n" << outcome.out;
  }
  EXPECT_EQ(outcome.out.find("cannot be collected"), std::string::npos) << outcome.out;
  EXPECT_TRUE(Blocks(outcome.out).empty()) << outcome.out;
}

struct Row {
  std::string metric;
  std::string entity;
  std::string descriptor;
  double value = 0.0;
  std::string unit;
  double duration = 0.0;
};

Row Parse(const std::string& line) {
  static const std::regex form(
      "Metric: +(.*?) \\| PID: +- \\| Process: N/A +\\| Entity: (.*?) \\| Descriptor: (.*?) \\| "
      "Value: (-?[0-9.]+) (\\S+) \\| Timestamp: \\d+ \\| Duration: (\\d+)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) {
    ADD_FAILURE() << "not a metric row: " << line;
    return {};
  }
  return {m[1], m[2], m[3], std::stod(m[4]), m[5], std::stod(m[6])};
}

// The reference profile: every core 20 % in CC1, 50 % in CC6 and so 30 % in
// CC0; every CPU at 2000 MHz (exact over a period, about 1 % per sample).
TEST(QvmonLive, ThreeLogBlocksOfEveryCoresResidenciesAndFrequencies) {
  const Outcome outcome = RunOnTerminal({"-t", "3"}, kSimulated);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out;
  const auto blocks = Blocks(outcome.out);
  ASSERT_EQ(blocks.size(), 3u) << outcome.out;
  const std::map<std::string, double> shares = {{"CC0", 0.3}, {"CC1", 0.2}, {"CC6", 0.5}};
  // A residency row adds up its period's samples and covers the period (one
  // second): a core is sampled at the poll and again at the context switch
  // right after it, and the second sample alone (a few microseconds) must never
  // be a row of its own. A frequency row is the period's last sample.
  constexpr double kHalfPeriodNs = 500e6;
  for (const auto& block : blocks) {
    for (const std::string& line : block) {
      const Row row = Parse(line);
      if (row.metric == "cpu frequency") {
        EXPECT_EQ(row.unit, "MHz") << line;
        EXPECT_NEAR(row.value, 2000.0, 40.0) << line;
      } else {
        ASSERT_GE(row.duration, kHalfPeriodNs) << line << "\n" << outcome.out;
        ASSERT_EQ(row.metric, "core c-state residency") << line;
        ASSERT_EQ(shares.count(row.descriptor), 1u) << line;
        EXPECT_NEAR(row.value / row.duration, shares.at(row.descriptor), 0.03) << line;
      }
    }
  }
  // Every frame shows every core and CPU once values arrived: each period arrives
  // whole. The first frame comes a second after the start and may come before the
  // first period was delivered; the last one shows values.
  ASSERT_FALSE(blocks.back().empty()) << outcome.out;
  const std::set<std::string> every = {"Core_0 CC0", "Core_0 CC1", "Core_0 CC6", "Core_1 CC0", "Core_1 CC1",
                                       "Core_1 CC6", "Core_2 CC0", "Core_2 CC1", "Core_2 CC6", "Core_3 CC0",
                                       "Core_3 CC1", "Core_3 CC6", "Thread_0 Frequency", "Thread_1 Frequency",
                                       "Thread_2 Frequency", "Thread_3 Frequency"};
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::set<std::string> rows;
    for (const std::string& line : blocks[i]) {
      const Row row = Parse(line);
      rows.insert(row.entity + " " + row.descriptor);
    }
    if (i == 0 && rows.empty()) continue;
    EXPECT_EQ(rows, every) << "block " << i << "\n" << outcome.out;
  }
}

TEST(QvmonLive, CtrlCEndsAnOpenEndedLiveRunCleanly) {
  bool sent = false;
  const Outcome outcome = RunOnTerminal({}, kSimulated, [&](const std::string& out, int master) {
        if (!sent && out.find("Entity: Thread_3") != std::string::npos) sent = write(master, "\x03", 1) == 1;
      });
  EXPECT_TRUE(sent) << outcome.out;
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out;
}

TEST(QvmonLive, WithoutTheDriverDeviceOneLineSaysWhyAndTheRunFails) {
  // The test's own path root has no driver device and no simulated driver is selected.
  const Outcome outcome = RunOnTerminal({"-t", "3"}, {});
  EXPECT_EQ(outcome.exit_code, 2) << outcome.out;
  EXPECT_NE(outcome.out.find("ERROR: Halvorix needs its kernel driver, which is not loaded: "
                             "/dev/apwr_driver_char_dev does not exist. Load it by running "
                             "'sudo ./qv-install-drivers.sh' in the install directory.\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("Error: nothing can be collected on this machine"), std::string::npos) << outcome.out;
  EXPECT_TRUE(Blocks(outcome.out).empty()) << outcome.out;
}

// The simulated driver without a profile (unset or empty) stands in for a processor
// the configuration files do not describe: the run says which settings name a
// simulated machine, and fails.
TEST(QvmonLive, TheSimulatedDriverWithoutAProfileSaysWhatToSet) {
  for (const Env& env : {Env{{"HX_SIM_DRIVER", "1"}, {"HX_SYSROOT", REFERENCE_SYSROOT}},
                         Env{{"HX_SIM_DRIVER", "1"}, {"HX_SIM_PROFILE", ""}, {"HX_SYSROOT", REFERENCE_SYSROOT}}}) {
    const Outcome outcome = RunOnTerminal({"-t", "1"}, env);
    EXPECT_EQ(outcome.exit_code, 2) << outcome.out;
    EXPECT_NE(outcome.out.find("ERROR: The platform could not be identified: the simulated kernel driver "
                               "(HX_SIM_DRIVER=1) runs without a platform profile"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("Set HX_SIM_PROFILE to a simulated machine's profile and HX_SYSROOT to its system "
                               "tree: reference/reference.json and reference/sysroot"),
              std::string::npos)
        << outcome.out;
    EXPECT_TRUE(Blocks(outcome.out).empty()) << outcome.out;
  }
}

// A simulated-machine profile the simulated driver cannot use: the run says
// what is wrong with the profile and points at no driver script.
TEST(QvmonLive, AnUnusableSimulatedProfileIsNamedAndNoDriverScriptIsSuggested) {
  const fs::path profile = fs::temp_directory_path() / ("qvmon-broken-" + std::to_string(getpid()) + ".json");
  { std::ofstream(profile) << R"({"cpuid": {"cpus": 70000}})"; }
  const Outcome outcome = RunOnTerminal(
      {"-t", "3"}, {{"HX_SIM_PROFILE", profile.string()}, {"HX_SIM_DRIVER", "1"}, {"HX_SYSROOT", REFERENCE_SYSROOT}});
  fs::remove(profile);
  EXPECT_EQ(outcome.exit_code, 2) << outcome.out;
  EXPECT_NE(outcome.out.find("\"cpuid.cpus\" must be a number from 1 to 65534"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("ERROR: cannot open the simulated Halvorix driver (HX_SIM_DRIVER=1): the platform "
                             "profile " + profile.string() + " cannot be used"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("qv-install-drivers"), std::string::npos) << outcome.out;
}

// A driver that denies the user access ends no process: the engine's machine
// query fails, the library leaves the engine out, and the run fails.
TEST(QvmonLive, ADriverThatDeniesAccessIsNamedAndTheRunFails) {
  const Env denied = {{"HX_SIM_PROFILE", DRIVER_DENIED_PROFILE},
                      {"HX_SIM_DRIVER", "1"},
                      {"HX_SYSROOT", REFERENCE_SYSROOT}};
  const Outcome outcome = RunOnTerminal({"-t", "3"}, denied);
  EXPECT_EQ(outcome.exit_code, 2) << outcome.out;
  for (const char* line : {"ERROR: getting system info!\n", "[qvl] halvorix: disabled -- Initialize failed: error code 65535\n",
                           "Error: nothing can be collected on this machine"}) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\n" << outcome.out;
  }
  EXPECT_TRUE(Blocks(outcome.out).empty()) << outcome.out;
}

// The dual-socket profile's machine cannot perform the MSR operations of the
// continuous features the default configuration asks for: the configuration
// is refused before anything runs.
TEST(QvmonLive, AMachineThatCannotCollectTheDefaultFeaturesRefusesThem) {
  const Env dualSocket = {{"HX_SIM_PROFILE", DUAL_SOCKET_PROFILE},
                          {"HX_SIM_DRIVER", "1"},
                          {"HX_SYSROOT", DUAL_SOCKET_SYSROOT}};
  const Outcome outcome = RunOnTerminal({"-t", "1"}, dualSocket);
  ExpectRefusedAsNotSupported(outcome);
}

// hw-cpu-cstate is a file-mode feature of the reference platform: a
// continuous configuration asking for it is refused.
TEST(QvmonLive, ACapabilityTheMachineCannotCollectIsRefused) {
  const fs::path config = fs::temp_directory_path() / ("qvmon-cstate-" + std::to_string(getpid()) + ".json");
  std::ofstream(config) << R"({"schemaVersion":"1.0.0","parameters":[{"name":"is_continuous","value":true}],)"
                           R"("capabilities":[{"name":"hw-cpu-cstate","collector_preference":"halvorix"}]})";
  const Outcome outcome = RunOnTerminal({"-t", "1", "--config", config.string()}, kSimulated);
  fs::remove(config);
  ExpectRefusedAsNotSupported(outcome);
}

}  // namespace
