// A host that forks during a Level Zero collection must find it untouched by
// the children's ends: for every kind of collection (an NPU whose streamer
// reports without end; a GPU whose reports run out, read event-driven, where
// the collection thread waits on the driver's notification event, or read
// periodically; the GPU and the NPU together, both waiting), every moment of
// the fork (before qvlStart, while the collection runs, during qvlStop, after
// it, during qvlAggregateData: the host makes a call again on a new collection
// while no fork met it) and every way a child ends (exit(), a return from
// main, _exit(), exit() after a grandchild of its own did the same, or living
// on after flushing every stream at once until the parent read its record
// files). A child that makes a collection of its own (every call, into its own
// output folder) has each call that would act on it refused with
// QVL_PARENT_COLLECTION while its parent's collection is alive (it runs, or
// stopped and was not aggregated yet) and writes nothing; forked before the
// parent's start, after its aggregation or after its qvlDestroy, it collects
// into its own record files. Each case is a host (fork_probe) of its own over
// the real loader and the test driver, with a folder of its own; the cases run
// in parallel batches. Every child must end with its own status (one that ends
// by itself, promptly); the parent's calls must all succeed and leave its
// record files whole, with every report the driver delivered, nothing beside
// them, and byte for byte the same once every child ended.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "forked_child.h"
#include "parallel_hosts.h"
#include "record_file_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr int kChildStatus = 41;
// A host that has not ended by then hangs, however loaded the machine.
constexpr auto kHangAfter = std::chrono::seconds(240);

// The reports of the GPU and the NPU of tests/scenarios as the record files
// hold them: the GPU's GpuTime and EuActive of its three reports, the NPU's
// increases of NocReadBytes (the first from zero).
const std::vector<double> kGpuValues = {10, 0.5, 20, 0.25, 30, 1.0};
const std::vector<double> kNpuValues = {100, 50, 40, 50};

struct Kind {
  const char* name;
  const char* mode;
  const char* scenario;  // a file of tests/scenarios; null: the endless NPU
  std::vector<const char*> capabilities;
};

const Kind kKinds[] = {
    {"Npu", "event-driven", nullptr, {"NPU-NOC"}},
    {"GpuEventDriven", "event-driven", "gpu.json", {"GPU-ComputeBasic"}},
    {"GpuPeriodic", "periodic", "gpu.json", {"GPU-ComputeBasic"}},
    {"GpuAndNpu", "event-driven", "gpu_npu.json", {"GPU-ComputeBasic", "NPU-NOC"}},
};

const char* const kMoments[] = {"before-start", "collecting",      "stop",         "after-stop",
                                "aggregation",  "after-aggregate", "after-destroy"};
// Moments at which the parent's collection is alive: a child's own collection calls are refused.
const std::set<std::string> kParentCollectionAlive = {"collecting", "stop", "after-stop", "aggregation"};
// Moments after the parent's collection: only a child that makes its own calls is forked then.
const std::set<std::string> kAfterCollection = {"after-aggregate", "after-destroy"};

struct Ending {
  const char* probeWord;
  const char* name;
};

const Ending kEndings[] = {{"exit", "exit"},
                           {"return", "return"},
                           {"_exit", "exit_without_handlers"},
                           {"grandchild-exit", "exit_after_grandchild_exit"},
                           {"flush-live", "flushing_and_living_on"},
                           {"own-calls", "making_its_own_collection_calls"}};

struct ForkCase {
  const Kind* kind;
  const char* moment;
  const Ending* ending;
};

bool OwnCalls(const Ending& ending) { return std::string(ending.probeWord) == "own-calls"; }

bool InCall(const ForkCase& c) { return std::string(c.moment) == "stop" || std::string(c.moment) == "aggregation"; }

std::string CaseName(const ForkCase& c) {
  std::string name = std::string(c.kind->name) + "_" + (InCall(c) ? "during_" : "") + c.moment + "_child_" +
                     c.ending->name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

void PrintTo(const ForkCase& c, std::ostream* os) { *os << CaseName(c); }

std::vector<ForkCase> Cases() {
  std::vector<ForkCase> cases;
  for (const Kind& kind : kKinds) {
    for (const char* moment : kMoments) {
      for (const Ending& ending : kEndings) {
        if (kAfterCollection.count(moment) != 0 && !OwnCalls(ending)) continue;
        cases.push_back(ForkCase{&kind, moment, &ending});
      }
    }
  }
  return cases;
}

// An NPU whose streamer delivers 10 reports at every read, without end: the
// collection thread is always reading. Each read takes a millisecond, so the
// record files that the host aggregates, reads and compares whole grow with
// the time it collects, not with how fast the machine ran the collection
// thread (unpaced, they reached over a hundred megabytes).
std::string EndlessNpu() {
  std::string scenario = R"({"devices":[{"type":"vpu","name":"N","timerResolution":1000000000,"metricGroups":[
    {"name":"NOC","metrics":[{"name":"QueryBeginTime"},{"name":"Bytes"}],"repeat":true,"readDelayUs":1000,
     "reports":[[5,1])";
  for (int i = 1; i < 10; ++i) scenario += ",[5,1]";
  return scenario + "]}]}]}";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<double> ValuesOf(const zemetrics::testing::RecordFile& file) {
  std::vector<double> values;
  for (const MetricRecord& metric : file.metrics) values.push_back(metric.value);
  return values;
}

// The record files a collection of `kind` publishes in `folder`, by name: both forms of each device's, each
// with every report the driver delivered.
void ExpectRecordFiles(const fs::path& folder, const Kind& kind, const std::string& output) {
  std::vector<std::string> expected;
  for (const char* capability : kind.capabilities) {
    const std::string device = std::string(capability).rfind("GPU-", 0) == 0 ? "gpu" : "npu";
    expected.insert(expected.end(), {"run.l0_" + device + ".bin", "run.l0_" + device + ".txt"});
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> files = hxtest::filesBelow(folder);
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files, expected) << folder << "\n" << output;
  for (const std::string& name : files) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) {
      EXPECT_NE(ReadFile(folder / name).find("Timestamp: "), std::string::npos) << name << ": no record\n" << output;
      continue;
    }
    const zemetrics::testing::RecordFile records = zemetrics::testing::ReadRecordFile((folder / name).string());
    if (kind.scenario == nullptr) {
      EXPECT_FALSE(records.metrics.empty()) << name << "\n" << output;
    } else {
      EXPECT_EQ(ValuesOf(records), name == "run.l0_gpu.bin" ? kGpuValues : kNpuValues) << name << "\n" << output;
    }
  }
}

size_t LinesStartingWith(const std::string& output, const std::string& start) {
  size_t count = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) count += line.rfind(start, 0) == 0 ? 1 : 0;
  return count;
}

// What an "own-calls" child told: its number, the answers of qvlInitialize, qvlGetCapabilities,
// qvlConfigure, qvlStart, qvlStop, qvlAggregateData and qvlDestroy, the files in its output folder, and
// the lines the library printed.
struct ChildCalls {
  int index = -1;
  std::vector<long long> answers;
  long long files = -1;
  long long libraryLines = -1;
};

std::vector<ChildCalls> ChildCallsTold(const std::string& output) {
  std::vector<ChildCalls> told;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    ChildCalls calls;
    if (!(words >> key >> calls.index) || key != "child-calls") continue;
    calls.answers.resize(7, -1);
    for (long long& answer : calls.answers) words >> answer;
    words >> calls.files >> calls.libraryLines;
    told.push_back(calls);
  }
  return told;
}

class ForkTest : public ::testing::TestWithParam<ForkCase> {
 protected:
  static fs::path Directory() { return fs::temp_directory_path() / ("zemetrics_fork_" + std::to_string(getpid())); }
  static fs::path CaseDirectory(const ForkCase& c) { return Directory() / "cases" / CaseName(c); }

  // Runs the host of every selected case, a few at a time.
  static void SetUpTestSuite() {
    const fs::path dir = Directory();
    fs::remove_all(dir);
    // The telemetry library looks for its plug-ins beside the program.
    fs::create_directories(dir / "host" / "collectors");
    std::ofstream(dir / "endless.json") << EndlessNpu();
    fs::create_directory_symlink(ZEMETRICS_DIR, dir / "host" / "collectors" / "zemetrics");
    fs::copy_file(FORK_PROBE, dir / "host" / "fork_probe");
    const std::set<std::string> selected = hx_test::selectedCaseNames();
    std::vector<hx_test::HostCase> hosts;
    for (const ForkCase& c : Cases()) {
      if (selected.count(CaseName(c)) != 0) {
        const fs::path scenario =
            c.kind->scenario == nullptr ? dir / "endless.json" : fs::path(ZE_SCENARIO_DIR) / c.kind->scenario;
        std::vector<std::string> command = {"/usr/bin/env",
                                            std::string("ZE_ENABLE_ALT_DRIVERS=") + ZE_TESTDRIVER_PATH,
                                            "HX_ZE_SCENARIO=" + scenario.string(),
                                            (dir / "host" / "fork_probe").string(),
                                            c.moment,
                                            c.ending->probeWord,
                                            (CaseDirectory(c) / "out" / "run").string(),
                                            c.kind->mode};
        command.insert(command.end(), c.kind->capabilities.begin(), c.kind->capabilities.end());
        hosts.push_back(hx_test::HostCase{CaseName(c), CaseDirectory(c), command});
      }
    }
    s_outcomes = hx_test::runHosts(hosts, std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 6), kHangAfter);
  }

  static void TearDownTestSuite() {
    s_outcomes.clear();
    fs::remove_all(Directory());
  }

  static std::map<std::string, hx_test::HostOutcome> s_outcomes;
};

std::map<std::string, hx_test::HostOutcome> ForkTest::s_outcomes;

TEST_P(ForkTest, TheChildEndsAloneAndTheParentsFilesAreWhole) {
  const ForkCase& c = GetParam();
  const auto found = s_outcomes.find(CaseName(c));
  ASSERT_NE(found, s_outcomes.end());
  const hx_test::HostOutcome& outcome = found->second;
  const std::string& output = outcome.output;
  ASSERT_FALSE(outcome.hung) << "the host did not end in " << kHangAfter.count() << " s\n" << output;
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status << "\n" << output;
  EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << output;
  for (const char* report : {"Sanitizer", "runtime error", "[ze-testdriver] misuse"}) {
    EXPECT_EQ(output.find(report), std::string::npos) << output;
  }
  std::map<std::string, long long> told = hxtest::toldValues(output);
  if (InCall(c)) {
    // A fork met the call (the host makes it again until one does), and every child ended by itself.
    // The test build's sanitizer does not hold its allocator's locks across fork(): a child it holds never ends.
    EXPECT_GT(told["children-in-call"], 0) << output;
    EXPECT_EQ(told["children-ended"] + told["children-held-by-sanitizer"], told["children"]) << output;
    EXPECT_LT(told["children-held-by-sanitizer"], told["children"]) << output;
  } else {
    // One child, waited for once.
    ASSERT_EQ(LinesStartingWith(output, "child-status "), 1u) << output;
    ASSERT_NE(told["child-status"], -1) << "the child did not end\n" << output;
    // The test build's sanitizer does not hold its allocator's locks across fork(): a child it holds never ends.
    if (told["child-status"] == -3) GTEST_SKIP() << "the child was held by the sanitizer runtime\n" << output;
    const int childStatus = static_cast<int>(told["child-status"]);
    ASSERT_TRUE(WIFEXITED(childStatus)) << "child status " << childStatus << "\n" << output;
    EXPECT_EQ(WEXITSTATUS(childStatus), kChildStatus) << output;
  }
  // The record files, byte for byte as published once every child ended.
  EXPECT_EQ(told["changed"], 0) << output;
  for (const char* call : {"start", "stop", "aggregate", "destroy"}) {
    ASSERT_EQ(told.count(call), 1u) << call << "\n" << output;
    EXPECT_EQ(told[call], 0) << call << "\n" << output;
  }

  ExpectRecordFiles(CaseDirectory(c) / "out", *c.kind, output);
  if (OwnCalls(*c.ending)) {
    // Every child told its calls. Refused: each call that acts on the collection answers
    // QVL_PARENT_COLLECTION and the child writes nothing. Its own: every call succeeds and its
    // record files are whole. A fork during the aggregation that came once the call had ended
    // meets no collection of the parent's any more.
    const std::vector<ChildCalls> children = ChildCallsTold(output);
    // A child held by the test build's sanitizer runtime may not get to tell them.
    const long long forked = InCall(c) ? told["children"] : 1;
    EXPECT_LE(static_cast<long long>(children.size()), forked) << output;
    EXPECT_GE(static_cast<long long>(children.size()), forked - told["children-held-by-sanitizer"]) << output;
    const std::vector<long long> refused = {0, 0, 29, 29, 29, 29, 29};
    const std::vector<long long> collected(7, 0);
    size_t refusals = 0;
    for (const ChildCalls& child : children) {
      SCOPED_TRACE("child " + std::to_string(child.index));
      const fs::path own = CaseDirectory(c) / ("child-" + std::to_string(child.index));
      const bool refusedHere = kParentCollectionAlive.count(c.moment) != 0 &&
                               (std::string(c.moment) != "aggregation" || child.answers[2] != 0);
      if (refusedHere) {
        ++refusals;
        EXPECT_EQ(child.answers, refused) << output;
        // The code alone tells the refusal: the library prints nothing.
        EXPECT_EQ(child.libraryLines, 0) << output;
        EXPECT_EQ(child.files, 0) << output;
        EXPECT_TRUE(fs::is_empty(own)) << output;  // the probe makes the folder
      } else {
        EXPECT_EQ(child.answers, collected) << output;
        EXPECT_EQ(child.libraryLines, 0) << output;
        ExpectRecordFiles(own, *c.kind, output);
      }
    }
    if (kParentCollectionAlive.count(c.moment) != 0) {
      EXPECT_GT(refusals, 0u) << output;
    }
  }
  EXPECT_EQ(outcome.left, std::vector<std::string>{}) << output;
}

INSTANTIATE_TEST_SUITE_P(Table, ForkTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ForkCase>& info) { return CaseName(info.param); });

}  // namespace
