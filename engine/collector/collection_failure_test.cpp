// A collection that is refused or fails is answered with a code, and the
// configuration, the stop and the aggregation print nothing of their own (the
// collection thread's own lines are its run's): a configuration the engine
// cannot take is refused, a collection that failed is a failure at its stop and
// leaves nothing to aggregate, nothing is aggregated from a result file another
// collection left (in this process or another one that shares the engine
// directory; one that cannot be removed fails file-mode starts only), unknown
// output formats are left out, capabilities this machine cannot collect in the
// mode asked for are refused at configuration, a result file that cannot be
// written is told with where the collected data was kept, and an output folder
// that cannot be written fails the aggregation.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buffer/hx_buffer.h"
#include "collector/halvorix_api.h"
#include "file_access_override.h"
#include "managers/result_file_manager.h"
#include "simulated_platform_suite.h"
#include "system/metadata.h"
#include "system/system_metadata.h"

namespace {

namespace code = collector_api::result;
namespace fs = std::filesystem;

// The summary's section of the time-stamp counter: only a collection of "tsc" has it.
constexpr const char* c_tscSection = "Time-Stamp Counter";

collector_api::CollectionConfiguration FileMode(const std::vector<std::string>& features, const std::string& path,
                                                std::vector<std::string> formats = {"qv-text"},
                                                nlohmann::json parameters = nullptr) {
  collector_api::CollectionConfiguration c;
  c.collection_params.sampling_interval_in_ns = 50000000;
  c.collection_params.parameters = std::move(parameters);
  for (const std::string& name : features) c.capability_requests.push_back({name, "halvorix", nullptr});
  c.output_params.output_formats = std::move(formats);
  c.output_params.output_path = path;
  return c;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FailingCollection : public SimulatedPlatformSuite {
 protected:
  void SetUp() override {
    m_dir = fs::path(::testing::TempDir()) / ("collection_failure_" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    m_api.Destroy();
    fs::permissions(m_dir, fs::perms::owner_all);
    fs::remove_all(m_dir);
  }

  // Runs one collection to its stop; returns the stop's code.
  int Collect(const collector_api::CollectionConfiguration& configuration) {
    EXPECT_EQ(m_api.ConfigureCollection(configuration), code::kSuccess);
    EXPECT_EQ(m_api.StartCollection(), code::kSuccess);
    return m_api.StopCollection();
  }

  std::string Out(const std::string& name) const { return (m_dir / name).string(); }

  fs::path m_dir;
  HalvorixAPI m_api;
};

struct RefusedCase {
  const char* label;
  bool continuous;
  std::vector<std::string> features;
};

class RefusedCapability : public FailingCollection, public testing::WithParamInterface<RefusedCase> {};

// A capability that this machine cannot collect in the mode asked for is
// refused at configuration, beside others that it can collect or alone.
TEST_P(RefusedCapability, AtConfigurationWithNothingPrinted) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  collector_api::CollectionConfiguration configuration = FileMode(GetParam().features, Out("refused"));
  configuration.collection_params.is_continuous = GetParam().continuous;
  // A continuous collection writes no file: it asks for none.
  if (GetParam().continuous) configuration.output_params.output_formats.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(m_api.ConfigureCollection(configuration), code::kNotSupported);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m_api.GetState(), HalvorixAPI::SessionState::Initialized);
  EXPECT_EQ(m_api.StartCollection(), code::kNotReady);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCapability,
    testing::Values(RefusedCase{"unknownInFileMode", false, {"tsc", "no-such-feature"}},
                    RefusedCase{"unknownInContinuousMode", true, {"no-such-feature", "hw-cpu-pstate"}},
                    RefusedCase{"fileModeOnlyInContinuousMode", true, {"hw-cpu-cstate"}},
                    RefusedCase{"chipsetIpActivityInContinuousMode", true, {"tsc", "pch-ip-active"}},
                    RefusedCase{"chipsetSlpS0InContinuousMode", true, {"pch-slps0"}}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

struct ContinuousInFileModeCase {
  const char* label;
  std::vector<std::string> features;
  int stopped;  // what StopCollection returns
};

class ContinuousCapabilityInFileMode : public FailingCollection,
                                       public testing::WithParamInterface<ContinuousInFileModeCase> {};

// A capability of continuous collections asked for in a file-mode one is taken at
// configuration; its plug-in refuses it when the collection is set up, and the
// other capabilities of the request are still collected. A run left with
// nothing to collect fails: the collection thread says so, and the stop answers
// the failure.
TEST_P(ContinuousCapabilityInFileMode, IsRefusedByItsPlugin) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Collect(FileMode(GetParam().features, Out(GetParam().label))), GetParam().stopped);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            GetParam().stopped == code::kSuccess ? "" : "WARNING: error running collection!\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContinuousCapabilityInFileMode,
    testing::Values(ContinuousInFileModeCase{"frequencyAlone", {"cpu-frequency-continuous"}, code::kFailure},
                    ContinuousInFileModeCase{"packageCStatesAlone", {"cpu-pkgc-continuous"}, code::kFailure},
                    ContinuousInFileModeCase{"frequencyBesideAFileModeOne", {"tsc", "cpu-frequency-continuous"},
                                             code::kSuccess},
                    ContinuousInFileModeCase{"coreCStatesBesideAFileModeOne", {"tsc", "cpu-core-cstate-continuous"},
                                             code::kSuccess}),
    [](const testing::TestParamInfo<ContinuousInFileModeCase>& info) { return std::string(info.param.label); });

TEST_F(FailingCollection, AConfiguredCollectionThatNeverRanHasNothingToAggregate) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  ASSERT_EQ(Collect(FileMode({"tsc"}, Out("good"))), code::kSuccess);
  ASSERT_EQ(m_api.ConfigureCollection(FileMode({"tsc"}, Out("unstarted"))), code::kSuccess);
  EXPECT_EQ(m_api.AggregateData(), code::kNotReady);
  EXPECT_FALSE(fs::exists(Out("unstarted") + ".halvorix.txt"));
}

// A start that cannot remove the result file an earlier run left fails with
// nothing printed, and the collection stays configured: nothing that run left
// could be aggregated as this one's.
TEST_F(FailingCollection, AnEarlierResultThatCannotBeRemovedFailsTheStartSilently) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  ASSERT_EQ(Collect(FileMode({"tsc"}, Out("first"))), code::kSuccess);
  const std::string result = Controller::instance()->getResultPath();
  ASSERT_FALSE(result.empty());
  fs::remove(result);
  fs::create_directories(fs::path(result) / "kept");
  ASSERT_EQ(m_api.ConfigureCollection(FileMode({"tsc"}, Out("second"))), code::kSuccess);
  testing::internal::CaptureStderr();
  EXPECT_EQ(m_api.StartCollection(), code::kFailure);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_directory(fs::path(result) / "kept"));
  EXPECT_EQ(m_api.AggregateData(), code::kNotReady);
  fs::remove_all(result);
}

std::atomic<int> g_bundles{0};
void CountBundles(_qvlDataBundle*, void*) { ++g_bundles; }

// Waits until the data callback has had `count` bundles more than `before`; false when they do not come.
bool BundlesArrive(int before, int count) {
  for (int i = 0; i < 400 && g_bundles.load() < before + count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return g_bundles.load() >= before + count;
}

struct EarlierResultCase {
  const char* label;
  std::vector<bool> continuous;  // the mode of each collection, in order
};

class EarlierResultLeft : public FailingCollection, public testing::WithParamInterface<EarlierResultCase> {};

// A continuous collection neither reads nor writes the result file: one that an
// earlier run left and that cannot be removed does not keep it from starting and
// delivering, before or after a file-mode start that it fails (silently, as
// above), and stays as it was.
TEST_P(EarlierResultLeft, FailsOnlyFileModeStarts) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  ASSERT_EQ(m_api.SetDataCallback(&CountBundles, nullptr), code::kSuccess);
  ASSERT_EQ(Collect(FileMode({"tsc"}, Out("first"))), code::kSuccess);
  const std::string result = Controller::instance()->getResultPath();
  ASSERT_FALSE(result.empty());
  fs::remove(result);
  fs::create_directories(fs::path(result) / "kept");
  for (size_t i = 0; i < GetParam().continuous.size(); ++i) {
    const bool continuous = GetParam().continuous[i];
    collector_api::CollectionConfiguration configuration = FileMode({"hw-cpu-pstate"}, Out("run"));
    configuration.collection_params.is_continuous = continuous;
    ASSERT_EQ(m_api.ConfigureCollection(configuration), code::kSuccess) << i;
    const int before = g_bundles.load();
    testing::internal::CaptureStderr();
    const int started = m_api.StartCollection();
    const bool delivered = started == code::kSuccess && BundlesArrive(before, 2);
    const int stopped = m_api.StopCollection();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << i;
    if (continuous) {
      EXPECT_EQ(started, code::kSuccess) << i;
      EXPECT_TRUE(delivered) << i;
      EXPECT_EQ(stopped, code::kSuccess) << i;
    } else {
      EXPECT_EQ(started, code::kFailure) << i;
      EXPECT_EQ(stopped, code::kNotRunning) << i;
      EXPECT_EQ(m_api.GetState(), HalvorixAPI::SessionState::Configured) << i;
    }
  }
  EXPECT_TRUE(fs::is_directory(fs::path(result) / "kept"));
  fs::remove_all(result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlierResultLeft,
    testing::Values(EarlierResultCase{"continuous", {true}}, EarlierResultCase{"continuousTwice", {true, true}},
                    EarlierResultCase{"fileModeAfterContinuous", {true, false}},
                    EarlierResultCase{"continuousAfterARefusedFileMode", {false, true}}),
    [](const testing::TestParamInfo<EarlierResultCase>& info) { return std::string(info.param.label); });

// A stopped file-mode collection that asked for no output file has nothing to
// aggregate into, every time it is asked.
TEST_F(FailingCollection, AStoppedCollectionWithoutAnOutputIsNotReady) {
  struct Case {
    const char* label;
    std::string path;
    std::vector<std::string> formats;
  };
  const Case cases[] = {
      {"no output_path", "", {"qv-text"}},
      {"no output_formats", Out("noformats"), {}},
      {"neither", "", {}},
  };
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  for (const Case& c : cases) {
    ASSERT_EQ(Collect(FileMode({"tsc"}, c.path, c.formats)), code::kSuccess) << c.label;
    for (int repeat = 0; repeat < 2; ++repeat) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(m_api.AggregateData(), code::kNotReady) << c.label;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.label;
    }
  }
  EXPECT_TRUE(fs::is_empty(m_dir));
}

// A result file with a damaged part is aggregated without it, and the
// application's standard error says what was left out, once.
TEST_F(FailingCollection, ADamagedResultIsAggregatedAndTheDamageShown) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  ASSERT_EQ(Collect(FileMode({"tsc"}, Out("damaged"))), code::kSuccess);
  const std::string result = Controller::instance()->getResultPath();
  ASSERT_TRUE(fs::exists(result)) << result;
  // Space the writer never filled follows the last section.
  fs::resize_file(result, fs::file_size(result) + 47);
  testing::internal::CaptureStderr();
  EXPECT_EQ(m_api.AggregateData(), code::kSuccess);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "ERROR: The result file " + result +
                           " is damaged; left out: 47 bytes of zero-filled space follow the last section.\n";
  const size_t shown = err.find(line);
  ASSERT_NE(shown, std::string::npos) << err;
  EXPECT_EQ(err.find(line, shown + 1), std::string::npos) << err;
  EXPECT_NE(ReadFile(Out("damaged") + ".halvorix.csv").find(c_tscSection), std::string::npos);
}

// The result a collection left, written again without any record: with the
// descriptions of its messages (the records were lost) or without them (the
// collection recorded nothing at all).
void RewriteWithoutRecords(const std::string& result, bool keepMessageDescriptions) {
  ResultFileManager& files = *Controller::instance()->getResultFileManager();
  pwr::SystemMetadata system;
  std::vector<pwr::Metadata*> metadata;
  pwr::HXBuffer records(nullptr, 1, 0);
  ASSERT_EQ(files.read(result, system, metadata, records), 0);
  std::vector<pwr::Metadata*> kept;
  for (pwr::Metadata* record : metadata) {
    if (keepMessageDescriptions || record->getType() != pwr::METADATA_MSG) kept.push_back(record);
  }
  pwr::HXBuffer none(nullptr, 1, 0);
  EXPECT_EQ(files.write(result, system, kept, none), 0);
  for (pwr::Metadata* record : metadata) delete record;
}

struct EmptyResultCase {
  const char* label;
  bool keepMessageDescriptions;
};

class EmptyResult : public FailingCollection, public testing::WithParamInterface<EmptyResultCase> {};

// An aggregation that would write no record fails as the other aggregations
// with nothing to aggregate do: code 65535, with nothing printed. Records that
// were lost stop the post-processing before any output is written; a result
// without any record leaves the outputs without records (no line in the record
// files, no table in the summary).
TEST_P(EmptyResult, HasNothingToAggregate) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  for (const std::vector<std::string>& formats :
       {std::vector<std::string>{"qv-text"}, std::vector<std::string>{"qv-bin"}, std::vector<std::string>{"sum"}}) {
    const std::string output = Out(std::string("empty-") + formats.front());
    ASSERT_EQ(Collect(FileMode({"tsc", "hw-cpu-pstate"}, output, formats)), code::kSuccess);
    const std::string result = Controller::instance()->getResultPath();
    ASSERT_NO_FATAL_FAILURE(RewriteWithoutRecords(result, GetParam().keepMessageDescriptions));
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_api.AggregateData(), code::kFailure) << formats.front();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << formats.front();
    // The summary that post-processing always writes stays only when asked for.
    if (formats.front() == "qv-bin") {
        EXPECT_FALSE(fs::exists(output + ".halvorix.csv"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmptyResult,
    testing::Values(EmptyResultCase{"recordsLost", true}, EmptyResultCase{"nothingRecorded", false}),
    [](const testing::TestParamInfo<EmptyResultCase>& info) { return std::string(info.param.label); });

// A maximum-detail collection reads the messages on their maximum-detail triggers
// only: the shipped features have them, so it does not fail (a feature without
// them would end it with "WARNING: feature tsc CANNOT be collected with ...").
TEST_F(FailingCollection, MaxDetailReadsOnlyMaximumDetailTriggers) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Collect(FileMode({"tsc"}, Out("detail"), {"qv-text"}, {{"max_detail", true}})), code::kSuccess);
  EXPECT_EQ(m_api.AggregateData(), code::kSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(ReadFile(Out("detail") + ".halvorix.txt").find("MetricName: time-stamp counter"), std::string::npos);
}

// A format that no writer of the engine writes is not refused: the engine
// leaves it out (its notice goes to the engine's log, which the library drops)
// and writes the others. A continuous collection's records go to the data
// callback alone, whatever formats were asked for.
TEST_F(FailingCollection, UnknownOutputFormatsAreLeftOut) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Collect(FileMode({"tsc"}, Out("formats"), {"qv-text", "csv", "nonsense"})), code::kSuccess);
  EXPECT_EQ(m_api.AggregateData(), code::kSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m_api.GetArgs().outputFormats, (std::vector<std::string>{"qv-text", "csv", "nonsense", "sum"}));
  EXPECT_NE(ReadFile(Out("formats") + ".halvorix.txt").find("MetricName: "), std::string::npos);
  collector_api::CollectionConfiguration continuous =
      FileMode({"tsc"}, Out("continuous"), {"qv-bin", "data-callback", "nonsense", "qv-text"});
  continuous.collection_params.is_continuous = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(m_api.ConfigureCollection(continuous), code::kSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m_api.GetArgs().outputFormats, (std::vector<std::string>{"data-callback"}));
  EXPECT_EQ(m_api.GetArgs().output, "");
}

using hxtest::FileAccessOverrideDropped;

// `text` with every "<dir>" replaced by `dir`.
std::string InDir(std::string text, const fs::path& dir) {
  for (size_t at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>", at)) {
    text.replace(at, 5, dir.string());
  }
  return text;
}

// Sets an environment variable; its earlier value (or its absence) comes back at the end of the scope.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const std::string& value) : m_name(name) {
    if (const char* earlier = std::getenv(name)) m_earlier = earlier;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedSetting() {
    if (m_earlier) {
      setenv(m_name, m_earlier->c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_earlier;
};

struct ConfigurationRefusal {
  const char* label;
  std::function<void(collector_api::CollectionConfiguration&)> spoil;
  const char* profile;  // of the simulated machine while it is configured, with <dir>; null for the reference one
  int code;
};

class RefusedConfiguration : public FailingCollection, public testing::WithParamInterface<ConfigurationRefusal> {};

// Every way the engine refuses a configuration (besides a capability the
// machine cannot collect, above) answers its code alone, and the next
// configuration is taken.
TEST_P(RefusedConfiguration, AnswersItsCodeWithNothingPrinted) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  collector_api::CollectionConfiguration configuration = FileMode({"tsc"}, Out("refused"));
  GetParam().spoil(configuration);
  std::optional<ScopedSetting> machine;
  if (GetParam().profile != nullptr) machine.emplace("HX_SIM_PROFILE", InDir(GetParam().profile, m_dir));
  testing::internal::CaptureStderr();
  EXPECT_EQ(m_api.ConfigureCollection(configuration), GetParam().code);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  machine.reset();
  EXPECT_EQ(m_api.GetState(), HalvorixAPI::SessionState::Initialized);
  EXPECT_EQ(m_api.ConfigureCollection(FileMode({"tsc"}, Out("next"))), code::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedConfiguration,
    testing::Values(
        ConfigurationRefusal{"intervalBeyondTheEngineSetting",
                             [](auto& c) { c.collection_params.sampling_interval_in_ns = 65536000000ull; }, nullptr,
                             code::kInvalidArgument},
        ConfigurationRefusal{"rawAndTextWriteOneFile",
                             [](auto& c) { c.output_params.output_formats = {"raw", "qv-text"}; }, nullptr,
                             code::kInvalidArgument},
        ConfigurationRefusal{"machineNotQueried", [](auto&) {}, "<dir>/missing.json", code::kFailure}),
    [](const testing::TestParamInfo<ConfigurationRefusal>& info) { return std::string(info.param.label); });

// The machine checks at configuration pass; once the collection is
// configured, a setting changes so that its run fails on the collection thread.
struct FailureCase {
  const char* label;
  const char* setting;
  const char* value;    // with <dir> for the test folder
  const char* printed;  // by the collection thread, up to the stop's return
};

class FailedRun : public FailingCollection, public testing::WithParamInterface<FailureCase> {};

// A good collection runs first, so its result file is there to be taken for the failed one's.
// The collection thread says what failed; the stop and the aggregation answer the failure and
// print nothing of their own.
TEST_P(FailedRun, IsAFailureAtStopAndLeavesNothingToAggregate) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  ASSERT_EQ(Collect(FileMode({"tsc"}, Out("good"))), code::kSuccess);
  ASSERT_EQ(m_api.AggregateData(), code::kSuccess);
  ASSERT_NE(ReadFile(Out("good") + ".halvorix.csv").find(c_tscSection), std::string::npos);

  ASSERT_EQ(m_api.ConfigureCollection(FileMode({"tsc"}, Out("failed"))), code::kSuccess);
  // Where TMPDIR names "<dir>/tmp": the engine's private temporary folder there, present but read-only.
  const fs::path temporary = m_dir / "tmp" / "halvorix_tmp";
  fs::create_directories(temporary);
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_exec);
  int stopped = 0;
  testing::internal::CaptureStderr();
  {
    ScopedSetting setting(GetParam().setting, InDir(GetParam().value, m_dir));
    {
      // The collection thread starts without the override and keeps it so.
      FileAccessOverrideDropped dropped;
      EXPECT_EQ(m_api.StartCollection(), code::kSuccess);
    }
    stopped = m_api.StopCollection();
  }
  const std::string stop = testing::internal::GetCapturedStderr();
  fs::permissions(temporary, fs::perms::owner_all);
  EXPECT_EQ(stopped, code::kFailure);
  EXPECT_EQ(stop, GetParam().printed);

  testing::internal::CaptureStderr();
  EXPECT_EQ(m_api.AggregateData(), code::kFailure);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(Out("failed") + ".halvorix.txt"));
  EXPECT_FALSE(fs::exists(Out("failed") + ".halvorix.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedRun,
    // The collector's temp file that cannot be made is a warning of its own (shown with
    // PW_DO_DEBUG_OUTPUT=Y): no collector could be configured, and the run fails. A machine
    // that cannot be queried any more fails before the run.
    testing::Values(FailureCase{"temporaryFolderUnwritable", "TMPDIR", "<dir>/tmp", "WARNING: error running collection!\n"},
                    FailureCase{"machineProfileMissing", "HX_SIM_PROFILE", "<dir>/missing.json",
                                "ERROR: getting system info!\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

struct UnwrittenResultCase {
  const char* label;
  bool duringTheRun;  // the name is taken once the collection runs, else before it starts
  bool staged;        // the name the result is written under before it is renamed, else the result's own
};

class UnwrittenResult : public FailingCollection, public testing::WithParamInterface<UnwrittenResultCase> {};

// A result file that cannot be written fails the collection; the collected data
// is kept, and the application's standard error names the result file, the
// reason and every file the data was kept in, before the collection thread's
// line. Nothing is left to aggregate. Each such run keeps and names files of its own.
TEST_P(UnwrittenResult, TellsWhereTheDataWasKept) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  ASSERT_EQ(Collect(FileMode({"tsc"}, Out("first"))), code::kSuccess);
  const std::string result = Controller::instance()->getResultPath();
  ASSERT_FALSE(result.empty());
  const fs::path taken = GetParam().staged ? result + "." + std::to_string(getpid()) + ".part" : result;
  const fs::path keptFolder = m_dir / "tmp" / "halvorix_tmp";
  fs::create_directories(m_dir / "tmp");
  const std::string keptLine = "ERROR: collected data kept in ";
  std::set<fs::path> keptFiles;
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(m_api.ConfigureCollection(FileMode({"tsc"}, Out("unwritten"))), code::kSuccess);
    if (!GetParam().duringTheRun) fs::create_directories(taken / "kept");
    int stopped = 0;
    testing::internal::CaptureStderr();
    {
      ScopedSetting temporary("TMPDIR", (m_dir / "tmp").string());
      EXPECT_EQ(m_api.StartCollection(), code::kSuccess) << run;
      if (GetParam().duringTheRun) fs::create_directories(taken / "kept");
      stopped = m_api.StopCollection();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (GetParam().duringTheRun) fs::remove_all(taken);
    EXPECT_EQ(stopped, code::kFailure) << run;
    std::string told =
        "ERROR: The result file " + result + " could not be written: it cannot be created: Is a directory.\n";
    const size_t keptBefore = keptFiles.size();
    for (size_t at = err.find(keptLine); at != std::string::npos; at = err.find(keptLine, at + 1)) {
      const size_t end = err.find('\n', at);
      const fs::path kept = err.substr(at + keptLine.size(), end - at - keptLine.size());
      std::error_code error;
      EXPECT_TRUE(fs::is_regular_file(kept) && fs::equivalent(kept.parent_path(), keptFolder, error)) << kept;
      EXPECT_TRUE(keptFiles.insert(kept).second) << kept << " was named by an earlier run";
      told += err.substr(at, end + 1 - at);
    }
    EXPECT_GT(keptFiles.size(), keptBefore) << run << ": " << err;
    EXPECT_EQ(err, told + "WARNING: error running collection!\n") << run;
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_api.AggregateData(), code::kFailure) << run;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << run;
  }
  fs::remove_all(taken);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnwrittenResult,
    testing::Values(UnwrittenResultCase{"stagedNameTakenBeforeTheStart", false, true},
                    UnwrittenResultCase{"resultNameTakenDuringTheRun", true, false},
                    UnwrittenResultCase{"stagedNameTakenDuringTheRun", true, true}),
    [](const testing::TestParamInfo<UnwrittenResultCase>& info) { return std::string(info.param.label); });

struct FolderCase {
  const char* label;
  const char* output;  // below the read-only test folder "locked"
};

class UnwritableOutput : public FailingCollection, public testing::WithParamInterface<FolderCase> {};

// An output folder that cannot be made or written fails the aggregation before anything is written.
TEST_P(UnwritableOutput, FailsTheAggregation) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  const fs::path locked = m_dir / "locked";
  fs::create_directories(locked);
  fs::create_directories(m_dir / "file-parent");
  std::ofstream(m_dir / "plain").put('x');
  const std::string output = (m_dir / GetParam().output).string();
  ASSERT_EQ(Collect(FileMode({"tsc"}, output)), code::kSuccess);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  int result = 0;
  testing::internal::CaptureStderr();
  {
    FileAccessOverrideDropped dropped;
    result = m_api.AggregateData();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(result, code::kFailure);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(output + ".halvorix.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableOutput,
    testing::Values(FolderCase{"readOnlyFolder", "locked/run"},
                    FolderCase{"missingFolderInAReadOnlyOne", "locked/new/run"},
                    FolderCase{"folderBelowAFile", "plain/run"}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.label); });

// Waits for one byte from `fd`; false when the other side ended first.
bool Await(int fd) {
  char byte = 0;
  return read(fd, &byte, 1) == 1;
}

void Signal(int fd) {
  const char byte = 1;
  ASSERT_EQ(write(fd, &byte, 1), 1);
}

// Two processes with one engine directory, interleaved so that each one's
// result file would be replaced by the other's were they shared: A collects,
// B collects and fails, B collects again, then A aggregates.
TEST_F(FailingCollection, TwoProcessesNeverReadEachOthersResults) {
  int toB[2];
  int toA[2];
  ASSERT_EQ(pipe(toB), 0);
  ASSERT_EQ(pipe(toA), 0);
  const pid_t b = fork();
  ASSERT_GE(b, 0);
  if (b == 0) {
    close(toB[1]);
    close(toA[0]);
    int failures = 0;
    {
      HalvorixAPI api;
      failures += api.Initialize() != code::kSuccess;
      failures += !Await(toB[0]);
      api.ConfigureCollection(FileMode({"hw-cpu-pstate"}, Out("b-failed")));
      {
        // The run reads the simulated machine's profile again, and finds none.
        ScopedSetting missing("HX_SIM_PROFILE", Out("missing.json"));
        api.StartCollection();
        failures += api.StopCollection() != code::kFailure;
      }
      failures += api.AggregateData() != code::kFailure;
      failures += fs::exists(Out("b-failed") + ".halvorix.txt");
      api.ConfigureCollection(FileMode({"hw-cpu-pstate"}, Out("b")));
      api.StartCollection();
      failures += api.StopCollection() != code::kSuccess;
      failures += api.AggregateData() != code::kSuccess;
      failures += ReadFile(Out("b") + ".halvorix.csv").find(c_tscSection) != std::string::npos;
      Signal(toA[1]);
      api.Destroy();
    }
    _exit(failures);
  }
  close(toB[0]);
  close(toA[1]);
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  ASSERT_EQ(Collect(FileMode({"tsc"}, Out("a"))), code::kSuccess);
  Signal(toB[1]);
  EXPECT_TRUE(Await(toA[0]));
  EXPECT_EQ(m_api.AggregateData(), code::kSuccess);
  EXPECT_NE(ReadFile(Out("a") + ".halvorix.csv").find(c_tscSection), std::string::npos);
  int status = 0;
  ASSERT_EQ(waitpid(b, &status, 0), b);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the second process";
  close(toB[1]);
  close(toA[0]);
}

}  // namespace
