// A file-mode collection that fails says so: the stop and the aggregation
// return a code with a line naming the cause, nothing is aggregated from a
// result file another collection left (in this process or another one that
// shares the engine directory), unknown output formats are left out,
// capabilities this machine cannot collect in the mode asked for are refused at
// configuration, and an output folder that cannot be written is named.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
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
  const char* line;
};

class RefusedCapability : public FailingCollection, public testing::WithParamInterface<RefusedCase> {};

// A capability that this machine cannot collect in the mode asked for is
// refused at configuration, with its name; the others of the request are not
// the reason.
TEST_P(RefusedCapability, AtConfigurationWithItsName) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  collector_api::CollectionConfiguration configuration = FileMode(GetParam().features, Out("refused"));
  configuration.collection_params.is_continuous = GetParam().continuous;
  // A continuous collection writes no file: it asks for none.
  if (GetParam().continuous) configuration.output_params.output_formats.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(m_api.ConfigureCollection(configuration), code::kNotSupported);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().line);
  EXPECT_EQ(m_api.GetState(), HalvorixAPI::SessionState::Initialized);
  EXPECT_EQ(m_api.StartCollection(), code::kNotReady);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCapability,
    testing::Values(RefusedCase{"unknownInFileMode", false, {"tsc", "no-such-feature"},
                                "ERROR: capability \"no-such-feature\" cannot be collected on this machine in a "
                                "file-mode collection\n"},
                    RefusedCase{"unknownInContinuousMode", true, {"no-such-feature", "hw-cpu-pstate"},
                                "ERROR: capability \"no-such-feature\" cannot be collected on this machine in a "
                                "continuous collection\n"},
                    RefusedCase{"fileModeOnlyInContinuousMode", true, {"hw-cpu-cstate"},
                                "ERROR: capability \"hw-cpu-cstate\" cannot be collected on this machine in a "
                                "continuous collection\n"},
                    RefusedCase{"chipsetIpActivityInContinuousMode", true, {"tsc", "pch-ip-active"},
                                "ERROR: capability \"pch-ip-active\" cannot be collected on this machine in a "
                                "continuous collection\n"},
                    RefusedCase{"chipsetSlpS0InContinuousMode", true, {"pch-slps0"},
                                "ERROR: capability \"pch-slps0\" cannot be collected on this machine in a "
                                "continuous collection\n"}),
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
// other capabilities of the request are still collected.
TEST_P(ContinuousCapabilityInFileMode, IsRefusedByItsPlugin) {
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Collect(FileMode(GetParam().features, Out(GetParam().label))), GetParam().stopped);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string refused = "Cannot collect feature: " + GetParam().features.back();
  if (GetParam().stopped == code::kSuccess) {
    EXPECT_EQ(err.find("ERROR: the collection failed"), std::string::npos) << err;
  } else {
    EXPECT_NE(err.find("ERROR: the collection failed: " + refused), std::string::npos) << err;
  }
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

// A stopped file-mode collection that asked for no output file has nothing to
// aggregate: the answer says which setting is missing rather than leave the
// user looking for a collection that did stop.
TEST_F(FailingCollection, AStoppedCollectionWithoutAnOutputSaysWhichSettingIsMissing) {
  struct Case {
    std::string path;
    std::vector<std::string> formats;
    const char* line;
  };
  const Case cases[] = {
      {"", {"qv-text"}, "ERROR: nothing to aggregate: the collection's configuration names no output_path\n"},
      {Out("noformats"), {}, "ERROR: nothing to aggregate: the collection's configuration names no output_formats\n"},
      {"", {}, "ERROR: nothing to aggregate: the collection's configuration names no output_path\n"},
  };
  ASSERT_EQ(m_api.Initialize(), code::kSuccess);
  for (const Case& c : cases) {
    ASSERT_EQ(Collect(FileMode({"tsc"}, c.path, c.formats)), code::kSuccess) << c.line;
    for (int repeat = 0; repeat < 2; ++repeat) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(m_api.AggregateData(), code::kNotReady) << c.line;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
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
  const char* cause;  // after "<result file>: "
};

class EmptyResult : public FailingCollection, public testing::WithParamInterface<EmptyResultCase> {};

// An aggregation that would write no record fails as the other aggregations
// with nothing to aggregate do: code 65535 and a line naming the output and the
// cause. Records that were lost stop the post-processing before any output is
// written; a result without any record leaves the outputs without records (no
// line in the record files, no table in the summary).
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
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: nothing to aggregate into " + output + ".halvorix: Nothing usable could be read "
                       "from the result file " + result + ": " + GetParam().cause),
              std::string::npos)
        << err;
    // The summary that post-processing always writes stays only when asked for.
    if (formats.front() == "qv-bin") {
        EXPECT_FALSE(fs::exists(output + ".halvorix.csv"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmptyResult,
    testing::Values(EmptyResultCase{"recordsLost", true, "its collector sections hold no records of the messages its "
                                                         "metadata describes (the file may have been cut)."},
                    EmptyResultCase{"nothingRecorded", false, "it holds no record a plug-in could use."}),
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

// The machine checks at configuration pass; once the collection is
// configured, a setting changes so that its run fails on the collection thread.
struct FailureCase {
  const char* label;
  const char* setting;
  const char* value;  // with <dir> for the test folder
  const char* cause;  // what the stop line names, with <dir> for the test folder
};

class FailedRun : public FailingCollection, public testing::WithParamInterface<FailureCase> {};

// A good collection runs first, so its result file is there to be taken for the failed one's.
TEST_P(FailedRun, IsReportedAtStopAndLeavesNothingToAggregate) {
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
  EXPECT_NE(stop.find("ERROR: the collection failed: " + InDir(GetParam().cause, m_dir)), std::string::npos) << stop;

  testing::internal::CaptureStderr();
  EXPECT_EQ(m_api.AggregateData(), code::kFailure);
  const std::string aggregate = testing::internal::GetCapturedStderr();
  EXPECT_NE(aggregate.find("ERROR: nothing to aggregate into " + Out("failed") + ".halvorix: the collection failed: "),
            std::string::npos)
      << aggregate;
  EXPECT_FALSE(fs::exists(Out("failed") + ".halvorix.txt"));
  EXPECT_FALSE(fs::exists(Out("failed") + ".halvorix.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedRun,
    // The collector's temp file that cannot be made is a warning of its own (shown with
    // PW_DO_DEBUG_OUTPUT=Y): the cause is that no collector could be configured.
    testing::Values(FailureCase{"temporaryFolderUnwritable", "TMPDIR", "<dir>/tmp", "Unable to collect any metrics!"},
                    FailureCase{"machineProfileMissing", "HX_SIM_PROFILE", "<dir>/missing.json",
                                "the simulated processor (HX_SIM_PROFILE) cannot use the platform profile "
                                "<dir>/missing.json: cannot open <dir>/missing.json"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

struct FolderCase {
  const char* label;
  const char* output;  // below the read-only test folder "locked"
  const char* line;    // with <dir> for the test folder
};

class UnwritableOutput : public FailingCollection, public testing::WithParamInterface<FolderCase> {};

TEST_P(UnwritableOutput, NamesThePathAndTheReason) {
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
  std::string line = GetParam().line;
  line.replace(line.find("<dir>"), 5, m_dir.string());
  EXPECT_EQ(err, line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableOutput,
    testing::Values(FolderCase{"readOnlyFolder", "locked/run",
                               "ERROR: cannot write the outputs into <dir>/locked/: Permission denied\n"},
                    FolderCase{"missingFolderInAReadOnlyOne", "locked/new/run",
                               "ERROR: cannot create the output folder <dir>/locked/new/: Permission denied\n"},
                    FolderCase{"folderBelowAFile", "plain/run",
                               "ERROR: cannot create the output folder <dir>/plain/: Not a directory\n"}),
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
