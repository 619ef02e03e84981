/*
 * Runs the controller end to end against a scripted plug-in library: file and continuous
 * collections, dry runs, and the post-processing of good and damaged result files. The fixture
 * builds a small engine directory for each test, works with its own global plug-in environment and
 * puts the old one back at the end. Collections go through collect(), which configures and then
 * runs; post-processing follows with the same controller and system metadata. Results are judged
 * by return codes, the recorded log and the .rec files of the test writers. Expected record counts
 * rest on the two CPUs the fixture describes.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "buffer/hx_buffer.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "managers/collector_manager.h"
#include "resultfile/result_file_io.h"
#include "system/metadata.h"
#include "system/platform_metadata.h"
#include "system/engine_build_info.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"
#include "log_expectation.h"

namespace fs = std::filesystem;

namespace {

// The engine's own version, packed as its result files carry it.
uint32_t engineVersion() {
    unsigned major = 0, minor = 0, patch = 0;
    // Parts that cannot be parsed keep their 0. A version text of "2.5.3" would give 2 << 16 | 5
    // << 8 | 3, which is 132355. Minor and patch keep their low 8 bits, so a larger number cannot
    // spill into its neighbour.
    std::sscanf(pwr::engineVersionText(), "%u.%u.%u", &major, &minor, &patch);
    return major << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
}

using Args = Controller::CommandLineArgs;

// A file that cannot be opened gives an empty list, so a caller has to check the size before it
// uses front() or back().
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Searching backwards from position 0 can match at the start of the line and nowhere else, so a
// prefix further inside a line is not counted.
size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// An engine directory with the test suite's run plug-ins and a configuration
// whose feature "e2e-counter" polls one scripted message on every platform.
class CollectionRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before initEnv puts the test's own environment in the global pointer; TearDown
        // needs it to undo that.
        m_saved = g_pluginEnvironment;
        m_dir = fs::path(hxtest::scratchDir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an aborted earlier run may have left, since old .hx2 or .rec files would
        // mislead the checks for existence.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "plugins");
        fs::copy_file(fs::path(HX_RUN_PLUGINS_DIR) / "libhxrun_full.so", m_dir / "plugins" / "libhxrun_full.so");
        // The stream is a temporary, so the file is closed and complete at the end of this
        // statement, well before the parser reads it.
        std::ofstream(m_dir / "test.txt") << "ALL_E2E-COUNTER_SAMPLE_SCRIPT_ADDRESS=0x10\n"
                                             "ALL_E2E-COUNTER_SAMPLE_MSG_READ-WHEN=POLL\n";
        m_controller = std::make_unique<Controller>();
        m_controller->initEnv(&m_log, nullptr, nullptr, m_dir.string());
        g_pluginEnvironment->debugLevel = 2;
        ASSERT_EQ(m_controller->init(), 0);
        auto cpu = std::make_unique<pwr::CPUMetadata>(6, 170, 4);
        // The damage test looks for this value again in the result file, as the last of four
        // frequencies, so the two places have to change together.
        cpu->baseOperatingFreqMHz = 2400.0f;
        // The record counts in the tests (6 for three readings, 2 for each continuous period, 4
        // for the last) depend on this topology giving two CPUs.
        cpu->buildTopology("0 0 0 0 0 0 1 0 1 0 0 0 ", 1);
        // Ownership passes to m_system. The entry has to be there before the configuration is
        // parsed, because the parser is given m_system.
        m_system.setPlatformMetadata(pwr::PlatformMetadataType(1), std::move(cpu));
        m_system.platformName = "CPU=ALL";
        m_system.appVersion = engineVersion();
        // The collectors are known only after init() has succeeded, and the parser needs them to
        // read the configuration keys.
        std::vector<CollectorPlugin*> collectors;
        m_controller->getCollectorManager()->getAllCollectors(collectors);
        ASSERT_EQ(pwr::HXConfigFileParser::instance()->parse({(m_dir / "test.txt").string()}, collectors, m_system, ""),
                  0)
            << m_log.all();
    }
    // Goes from the user to the used: the controller is destroyed while the global environment
    // still exists, then the environment is deleted and the saved one put back. GoogleTest calls
    // this after a failed SetUp too.
    void TearDown() override {
        if (m_controller) m_controller->destroy();  // a set-up that failed early made none
        m_controller.reset();
        delete g_pluginEnvironment;
        g_pluginEnvironment = m_saved;
        fs::remove_all(m_dir);
    }

    // The output is a base path without extension: "file" leads to file.hx2 from the collection
    // and file.rec from the writer. contextSwitchSampling is off, which is the polling mode, and
    // the interval of 20 is what the slice test calculates with.
    Args collectionArgs(const std::string& name) const {
        Args args;
        args.features = {"e2e-counter"};
        args.output = (m_dir / name).string();
        args.interval = 20;
        args.contextSwitchSampling = false;
        return args;
    }
    // Returns -2 when configure refuses the arguments, so a test that expects -1 also shows that
    // the arguments were accepted and that the run itself failed.
    int collect(Args& args) {
        if (m_controller->configure(m_system, args) != 0) {
            return -2;
        }
        return m_controller->runCollection(m_system, args, {}, {}, nullptr);
    }
    std::string output() const { return m_log.all(); }

    PluginEnvironment* m_saved = nullptr;
    fs::path m_dir;
    // Declared before the controller, whose environment is given its address, so it is destroyed
    // after it. Text accumulates over the whole test; a check on one step has to remember where
    // that step began.
    hxtest::RecordingLogger m_log;
    std::unique_ptr<Controller> m_controller;
    pwr::SystemMetadata m_system;
};

struct PathCase {
    const char* input;
    const char* output;
    const char* resultPath;
    const char* outputBase;
};

class FilePaths : public CollectionRun, public ::testing::WithParamInterface<PathCase> {};

// Calls the path derivation directly, without configure or a collection, so no files are touched
// by it.
TEST_P(FilePaths, ResultPathAndOutputBase) {
    Args args;
    args.input = GetParam().input;
    args.output = GetParam().output;
    m_controller->getFilePaths_i(m_system, args);
    EXPECT_EQ(m_controller->getResultPath(), GetParam().resultPath);
    EXPECT_EQ(m_controller->getOutputBase(), GetParam().outputBase);
}

// The input names the result file when there is one, and .hx2 is added unless it is already there.
// Only that ending is removed for the output base: "run1.csv" becomes "run1.csv.hx2" with the base
// "run1.csv". The dot in the folder name of "a.b/c" is not taken for an extension. An output
// ending in a slash gets the default name, and with both given the input names the file and the
// output the base.
INSTANTIATE_TEST_SUITE_P(Controller, FilePaths,
                         ::testing::Values(PathCase{"run1.hx2", "", "run1.hx2", "run1"},
                                           PathCase{"run1", "", "run1.hx2", "run1"},
                                           PathCase{"", "reports/", "reports/HalvorixOutput.hx2", "reports/HalvorixOutput"},
                                           PathCase{"a.b/c", "", "a.b/c.hx2", "a.b/c"},
                                           PathCase{"run1.csv", "", "run1.csv.hx2", "run1.csv"},
                                           PathCase{"run1.hx2", "out", "run1.hx2", "out"},
                                           PathCase{"", "", "HalvorixOutput.hx2", "HalvorixOutput"}));

struct IntervalCase {
    uint16_t interval;
    uint32_t intervalUs;
    bool contextSwitch;
    int result;
    uint16_t intervalMs;  // after configure, when accepted
    const char* message;
};

class Intervals : public CollectionRun, public ::testing::WithParamInterface<IntervalCase> {};

// The derived values are compared for accepted arguments only; after a refusal just the return
// code and the message count.
TEST_P(Intervals, AreCheckedAndDerived) {
    const IntervalCase& c = GetParam();
    Args args;
    args.features = {"e2e-counter"};
    args.interval = c.interval;
    args.intervalUs = c.intervalUs;
    args.contextSwitchSampling = c.contextSwitch;
    EXPECT_EQ(m_controller->configure(m_system, args), c.result);
    if (c.result == 0) {
        // The millisecond value is derived while the microsecond value stays as requested: for
        // 1500 us the first is 2 and the second is still 1500.
        EXPECT_EQ(m_system.pollingIntervalMs, c.intervalMs);
        EXPECT_EQ(m_system.pollingIntervalUs, c.intervalUs);
    }
    EXPECT_TRUE(hxtest::logShows(output(), c.message));
}

// With neither interval given, 100 ms is used. The limit is tested on both sides: 32767000 us is
// exactly 32767 ms and passes, one microsecond more is refused. The last two rows are conflicts:
// microseconds with context switch sampling off, and both kinds of interval at once.
INSTANTIATE_TEST_SUITE_P(
    Controller, Intervals,
    ::testing::Values(IntervalCase{0, 0, true, 0, 100, ""},
                      IntervalCase{0, 1500, true, 0, 2, "a sampling interval of 1500 usecs was requested"},
                      IntervalCase{0, 32767000, true, 0, 32767, "usecs was requested"},
                      IntervalCase{0, 32767001, true, -1, 0, "--interval-us 32767001 exceeds the maximum of 32767000"},
                      IntervalCase{0, 1000, false, -1, 0, "cannot be combined with --polling"},
                      IntervalCase{5, 1000, true, -1, 0, "not both"}));

TEST_F(CollectionRun, ConfigureRefusesNothingToDoAndListsUnsupportedFormats) {
    Args nothing;
    EXPECT_EQ(m_controller->configure(m_system, nothing), -1);
    EXPECT_NE(output().find("ERROR: No data to collect or result file to post-process.\n"), std::string::npos);

    Args args;
    args.input = "old.hx2";
    // The supported format stands between two unknown ones. The message has to leave it out and
    // name the others in sorted order, bar before foo, though they were given the other way round.
    args.outputFormats = {"foo", "e2e-rec", "bar"};
    args.continuous = true;
    EXPECT_EQ(m_controller->configure(m_system, args), 0);
    EXPECT_NE(output().find("Warning: the following output formats are not supported: -r bar, -r foo\n"),
              std::string::npos)
        << output();
    // No period was set, so this is the default: 1000 ms, held in microseconds.
    EXPECT_EQ(m_system.continuousQuantumUs, 1000u * 1000u);
    args.continuous = false;
    // The same m_system is configured again, so the old period has to be cleared. A value other
    // than 0 would send the next collection down the continuous road.
    EXPECT_EQ(m_controller->configure(m_system, args), 0);
    EXPECT_EQ(m_system.continuousQuantumUs, 0u);
}

TEST_F(CollectionRun, DestroyDropsTheParsedConfigurationBeforeTheLibraries) {
    auto* parser = pwr::HXConfigFileParser::instance();
    // The parser is a shared instance that outlives the controller. This check makes the later one
    // meaningful: the prefix has to be known first, or its absence after destroy() would prove
    // nothing. TearDown then calls destroy() a second time, which it has to bear.
    ASSERT_TRUE(parser->isPlatformPrefixSupported(m_system.platformName, "E2E-COUNTER"));
    m_controller->destroy();
    // The parsed operations were clones of the unloaded library's prototypes.
    EXPECT_FALSE(parser->isPlatformPrefixSupported(m_system.platformName, "E2E-COUNTER"));
}

// The controller gets no environment here, so both decisions have to come from the arguments
// alone. A result file to read asks for post-processing, features ask for a collection, and
// continuous mode or noPostProcessing each switch post-processing off.
TEST(ControllerDecisions, CollectionAndPostProcessing) {
    Controller controller;
    Args args;
    EXPECT_FALSE(controller.requiresCollection(args));
    EXPECT_FALSE(controller.requiresPostProcess(args));
    args.input = "run.hx2";
    EXPECT_FALSE(controller.requiresCollection(args));
    EXPECT_TRUE(controller.requiresPostProcess(args));
    args.features = {"x"};
    EXPECT_TRUE(controller.requiresCollection(args));
    args.continuous = true;
    EXPECT_FALSE(controller.requiresPostProcess(args));
    // Switched back so that noPostProcessing is tested on its own.
    args.continuous = false;
    args.noPostProcessing = true;
    EXPECT_FALSE(controller.requiresPostProcess(args));
}

// At 1000 MHz a millisecond has 1,000,000 ticks, so 1999 ms after a start at 5000 is 1,999,000,000
// + 5000. The value is chosen with care: a float steps by 128 in that range and would miss
// 1,999,000,000 by 64 ticks, so the conversion has to use a wider type. The way back subtracts the
// start first and gives 2500 ms.
TEST(ControllerSlices, MillisecondsBecomeReferenceTicks) {
    pwr::SystemMetadata system;
    system.clockFreqMHz = 1000.0f;
    system.startTsc = 5000;
    std::pair<uint64_t, uint64_t> bounds;
    Controller::convertResultSliceRangeFromMsToTicks_i(system, bounds, {1999, 3000});
    EXPECT_EQ(bounds, (std::pair<uint64_t, uint64_t>{5000 + 1999000000ull, 5000 + 3000000000ull}));
    EXPECT_EQ(Controller::getTimeInMilliseconds_i(system, 5000 + 2500000000ull), 2500u);
}

// A clock that runs three ticks per nanosecond of real time.
class FastClock : public pwr::HXClockSource {
public:
    FastClock() : HXClockSource("00000000-0000-0000-0000-0000000000fa", "fast", "") {}
    // Has to agree with getTime(): three ticks per nanosecond are 3000 per microsecond, which is
    // 3000 MHz.
    float getFreqMHz() override { return 3000.0f; }
    uint64_t getTime() override { return pwr::getTimevalNano() * 3; }
};

// The rate is measured against real time, so the bounds are wide enough for a busy machine yet
// still exclude 1000.
TEST(ControllerClocks, TscFrequencyIsInferredFromTheTicksOfTheGivenClock) {
    FastClock clock;
    const float mhz = Controller::inferTSCFrequencyMHz_i(clock);
    // Ticks of this clock, not of the nanosecond base clock (which would give 1000).
    EXPECT_GT(mhz, 2000.0f);
    EXPECT_LT(mhz, 4000.0f);
}

TEST_F(CollectionRun, WithoutACpuEntryNothingIsCollected) {
    // Replaces the fixture's CPU entry, stored under the same type, with none. configure still
    // accepts the arguments, so the -1 below comes from the run.
    m_system.setPlatformMetadata(pwr::PlatformMetadataType(1), nullptr);
    Args args = collectionArgs("nocpu");
    EXPECT_EQ(collect(args), -1);
    EXPECT_NE(output().find("ERROR running collection\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_dir / "nocpu.hx2"));
}

TEST_F(CollectionRun, FileRoadEndsWithTheProgramAndIsPostProcessed) {
    // Ignoring SIGINT is set up as the host's own choice. It differs from the default action, so
    // an engine that merely reset the signal to its default would be noticed.
    struct sigaction own {};
    own.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGINT, &own, &before);

    Args args = collectionArgs("file");
    // No duration is set: the end of the program ends the collection. With polls 20 ms apart, 0.3
    // seconds leave room for about 15 of them.
    args.program = {"/bin/sleep", "0.3"};
    ASSERT_EQ(collect(args), 0) << output();
    ASSERT_TRUE(fs::exists(m_dir / "file.hx2"));
    struct sigaction after {};
    // One call does two things: it puts the test process's original handling back and reports what
    // the engine left behind.
    sigaction(SIGINT, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "the host's SIGINT handling is restored after a run";
    // Two records although several sources may share a UUID, because runConfiguredCollection_i
    // synchronises each UUID once.
    EXPECT_EQ(m_system.clockSyncs.size(), 2u) << "the base clock with itself and the TSC clock, once each";
    EXPECT_NE(m_system.programStopTime, 0u);

    args.outputFormats = {"e2e-rec"};
    ASSERT_EQ(m_controller->postProcess(m_system, args, {}), 0) << output();
    // postProcess adds the "sum" format to the caller's own list, so the arguments are changed
    // after the call.
    EXPECT_NE(std::find(args.outputFormats.begin(), args.outputFormats.end(), "sum"), args.outputFormats.end());
    EXPECT_NE(output().find("*** Post-processing results.\n"), std::string::npos);
    // An absolute output base is printed as it is, with no "./" before it.
    ASSERT_TRUE(m_dir.is_absolute());
    EXPECT_NE(output().find("*** Data written to: " + (m_dir / "file").string() + "\n"), std::string::npos)
        << output();

    const auto lines = readLines((m_dir / "file.rec").string());
    ASSERT_GE(lines.size(), 3u);
    // The writer is told which road it serves: "file" here, "continuous" in the test of the other
    // road.
    EXPECT_EQ(lines.front(), "init file");
    EXPECT_EQ(lines.back(), "fini");
    // Start, stop and at least one poll, for both CPUs; every record once, in time order.
    EXPECT_GE(countPrefix(lines, "text record"), 6u);
    uint64_t last = 0;
    std::set<std::string> values;
    for (const std::string& line : lines) {
        if (line.rfind("text record", 0) == 0) {
            const uint64_t tsc = std::stoull(line.substr(line.find("tsc=") + 4));
            // Equal time stamps are allowed, since two CPUs can be read at the same tick.
            EXPECT_LE(last, tsc);
            last = tsc;
            // insert() reports false for a value already in the set, so a record delivered twice
            // fails here. This relies on the scripted collector giving each record a value of its
            // own.
            EXPECT_TRUE(values.insert(line.substr(line.find("value="))).second) << line;
        }
    }
    // Temp files of the run are gone.
    for (const auto& entry : fs::recursive_directory_iterator(hxtest::scratchDir())) {
        EXPECT_EQ(entry.path().filename().string().find("ScriptedCollector_tmp"), std::string::npos);
    }
}

TEST_F(CollectionRun, ResultSliceIsAnnouncedToTheWriters) {
    Args args = collectionArgs("slice");
    args.program = {"/bin/sleep", "0.3"};
    ASSERT_EQ(collect(args), 0) << output();
    args.outputFormats = {"e2e-rec"};
    // The first 100 ms of a run that lasts about 300 ms.
    args.sliceStart = 0;
    args.sliceEnd = 100;
    ASSERT_EQ(m_controller->postProcess(m_system, args, {}), 0) << output();
    const std::string note =
        "The result represents a 100 millisecond slice beginning at 0 milliseconds from the start of the collection.";
    EXPECT_NE(output().find(note), std::string::npos);
    const auto lines = readLines((m_dir / "slice.rec").string());
    EXPECT_NE(std::find(lines.begin(), lines.end(), note), lines.end());
    // At an interval of 20 the whole run has about 300 / 20 = 15 polls, which is 30 records from
    // two CPUs. A third of the run gives about 10, so the bound fails if the slice is ignored.
    EXPECT_LT(countPrefix(lines, "text record"), 2u * (300 / args.interval)) << "only the first 100 ms";
}

// The dry-run map is filled while the metrics are configured, so runConfiguredCollection_i returns
// success before the collectors run and before a result file is written. Post-processing must then
// succeed without looking for that file.
TEST_F(CollectionRun, DryRunCollectsNothingAndSkipsPostProcessing) {
    Args args = collectionArgs("dry");
    args.dryRunSwitches = {"ALL"};
    args.duration = 1;
    ASSERT_EQ(collect(args), 0) << output();
    EXPECT_FALSE(fs::exists(m_dir / "dry.hx2"));
    EXPECT_EQ(m_controller->postProcess(m_system, args, {}), 0);
    EXPECT_TRUE(args.noPostProcessing);
    EXPECT_EQ(output().find("*** Post-processing results."), std::string::npos);
}

TEST_F(CollectionRun, ResultSliceOutsideOrReversedIsRefused) {
    Args args = collectionArgs("slice");
    args.program = {"/bin/sleep", "0.1"};
    ASSERT_EQ(collect(args), 0) << output();
    // Three ways to be wrong: an end of 100 seconds for a run of about 0.1, an end before the
    // start, and an end so large that its conversion to ticks exceeds 64 bits on a clock above 1
    // MHz. A product that wrapped round must not pass for a valid slice.
    for (const auto& slice : {std::pair<uint64_t, uint64_t>{0, 100000}, {50, 10}, {0, ~0ull / 1000}}) {
        args.sliceStart = slice.first;
        args.sliceEnd = slice.second;
        EXPECT_EQ(m_controller->postProcess(m_system, args, {}), -1);
    }
    EXPECT_NE(output().find("ERROR: Invalid range slice specified; values MUST be between 0 -- "), std::string::npos);
    EXPECT_NE(output().find("FATAL: ERROR post processing data\n"), std::string::npos);
}

// Where the engine's temporary folder is: TMPDIR names a folder below the run's folder,
// which is the engine's working directory, by its whole path or relative to it; an
// unusable TMPDIR puts the collector files in the working directory. `folder` is where
// they are, relative to the run's folder.
struct KeptDataCase {
    const char* name;
    const char* tmpdir;
    bool wholePath;
    const char* folder;
};

// GoogleTest finds this function by its name and prints the row's name in messages; otherwise it
// would show the raw bytes of the struct.
void PrintTo(const KeptDataCase& row, std::ostream* out) { *out << row.name; }

class KeptData : public CollectionRun, public ::testing::WithParamInterface<KeptDataCase> {
protected:
    void SetUp() override {
        // Comes first because it creates m_dir, on which the folder, the working directory and
        // TMPDIR below depend.
        CollectionRun::SetUp();
        const char* tmpdir = std::getenv("TMPDIR");
        // Copied because setenv may invalidate the pointer from getenv. An unset variable is kept
        // apart from an empty one, so that TearDown can remove it again.
        m_savedTmpdir = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
        m_savedCwd = fs::current_path();
        // Only "tmp" is created. The row that names "missing" relies on that folder not being
        // there.
        fs::create_directories(m_dir / "tmp");
        fs::current_path(m_dir);
        const KeptDataCase& row = GetParam();
        // The controller is already initialised at this point; the test counts on do_collection_i
        // asking for the temporary folder when the collection runs. setenv copies the text, so the
        // temporary path may go afterwards.
        setenv("TMPDIR", row.wholePath ? (m_dir / row.tmpdir).c_str() : row.tmpdir, 1);
    }
    void TearDown() override {
        // The working directory has to be left before the base class deletes it, or later tests
        // would run in a folder that no longer exists.
        fs::current_path(m_savedCwd);
        if (m_savedTmpdir) {
            setenv("TMPDIR", m_savedTmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        CollectionRun::TearDown();
    }

    std::optional<std::string> m_savedTmpdir;
    fs::path m_savedCwd;
};

// A result file that cannot be written fails the collection and keeps the collector
// files, each named by its whole path so that a user finds it from anywhere.
TEST_P(KeptData, FailedResultWriteKeepsTheCollectedData) {
    // A folder that bears the result file's name cannot be written as a file, whatever rights the
    // user running the test has.
    fs::create_directories(m_dir / "blocked.hx2");
    Args args = collectionArgs("blocked");
    args.program = {"/bin/sleep", "0.1"};
    EXPECT_EQ(collect(args), -1);
    const std::string log = output();
    EXPECT_NE(log.find("ERROR: The result file " + (m_dir / "blocked.hx2").string() + " could not be written: "),
              std::string::npos)
        << log;
    const std::string line = "ERROR: collected data kept in ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the text between the end of the message and the next newline, which is the path
    // alone.
    const fs::path kept = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
    // The canonical form has links and "." resolved, as the logged path has. Without it the
    // comparison would fail when the scratch folder is reached through a link.
    const fs::path folder = fs::canonical(m_dir / GetParam().folder);
    EXPECT_EQ(kept.parent_path(), folder) << log;
    EXPECT_EQ(kept.filename().string().rfind("ScriptedCollector_tmp.", 0), 0u) << log;
    // The file has to have survived the cleanup at the end of do_collection_i, with data in it.
    EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
    EXPECT_GT(fs::file_size(kept), 0u) << kept;
}

// The first two rows must end in the same folder although TMPDIR is written differently. In the
// third the collector files lie directly in the run's folder. The row names become part of the
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(TempFolders, KeptData,
                         ::testing::Values(KeptDataCase{"whole_path", "tmp", true, "tmp/halvorix_tmp"},
                                           KeptDataCase{"relative", "tmp", false, "tmp/halvorix_tmp"},
                                           KeptDataCase{"working_directory", "missing", false, "."}),
                         [](const ::testing::TestParamInfo<KeptDataCase>& info) { return info.param.name; });

TEST_F(CollectionRun, ContinuousRoadFlushesEveryPeriod) {
    Args args = collectionArgs("cont");
    args.continuous = true;
    args.continuousPeriod = 150;
    args.duration = 1;
    args.outputFormats = {"e2e-rec"};
    ASSERT_EQ(collect(args), 0) << output();
    // The continuous road ends without the result file step, so its records can be found in the
    // writer's output alone.
    EXPECT_FALSE(fs::exists(m_dir / "cont.hx2"));

    const auto lines = readLines((m_dir / "cont.rec").string());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "init continuous");
    EXPECT_EQ(lines.back(), "fini");
    // Each period ticks once: both CPUs deliver one record before each flush;
    // the last period adds both CPUs' readings of the collectors' stop, and
    // the writer hears that it is the last before its flush, and only then.
    std::vector<size_t> perFlush;
    size_t records = 0;
    size_t lastAnnounced = 0;
    for (const std::string& line : lines) {
        if (line.rfind("text record", 0) == 0) {
            ++records;
        } else if (line == "last") {
            // The announcement comes before the flush it belongs to. If three flushes are recorded
            // when it arrives, it is meant for number 4, which equals perFlush.size() once that
            // flush has been added.
            lastAnnounced = perFlush.size() + 1;
        } else if (line == "flush") {
            perFlush.push_back(records);
            records = 0;
        }
    }
    // Kept low so that a slow machine, which completes fewer periods, still passes.
    ASSERT_GE(perFlush.size(), 3u);
    // The first period is not held to an exact count. For the others one tick on two CPUs makes 2
    // records, and the last adds 2 from the stop, which makes 4.
    for (size_t i = 1; i < perFlush.size(); ++i) {
        EXPECT_EQ(perFlush[i], i + 1 == perFlush.size() ? 4u : 2u) << "period " << i;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "last"), 1);
    EXPECT_EQ(lastAnnounced, perFlush.size());
}

TEST_F(CollectionRun, ContinuousRoadFailureIsReportedAsFailure) {
    Args args = collectionArgs("contfail");
    args.continuous = true;
    args.continuousPeriod = 100;
    args.outputFormats = {"e2e-rec"};
    // A program that cannot be started makes the road fail after configure has accepted the
    // arguments. The failure has to travel through do_continuous_collection_i and do_collection_i
    // to become -1 here.
    args.program = {"/nonexistent/program"};
    EXPECT_EQ(collect(args), -1);
    EXPECT_NE(output().find("ERROR running collection\n"), std::string::npos);
}

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened gives an empty
// vector.
std::vector<uint8_t> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing file gives an empty string. The damage test relies on that when a file that cannot be
// used leaves no report behind.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces earlier content. The temporary stream is closed at the end of the statement, so the
// file is complete when the controller opens it.
void writeFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Starts at the most significant byte, which is stored last: the bytes 34 12 (hex) with a width of
// 2 give 0x12 and then 0x1234. The caller keeps at + width inside the vector and the width at 8 or
// less.
uint64_t getLE(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i) value = value << 8 | bytes[at + i - 1];
    return value;
}

// The counterpart of getLE. It overwrites in place and leaves the size alone: 4095 with a width of
// 2 is stored as FF 0F.
void putLE(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The good file of a run: where its sections and some system metadata values lie (the test run
// has one collector section, of 23-byte records).
struct GoodFile {
    std::vector<uint8_t> bytes;
    size_t pluginSection = 0;  // the plug-in metadata section's descriptor
    size_t section = 0;  // the collector section's descriptor
    size_t payload = 0;
    uint64_t count = 0;  // its payload bytes
    size_t clockAt = 0;  // the reference clock's rate (a float, MHz)
    size_t startAt = 0;  // the collection's start and stop time stamps
    size_t stopAt = 0;
    size_t uuidAt = 0;  // the UUID text that names the metric plug-in of the records
    size_t frequenciesAt = 0;  // the processor's bus, lowest, highest and base frequencies (floats, MHz)
};

// Where the `width` bytes of `value` stand in the system metadata section; the test needs them to be there once.
size_t placeOf(const std::vector<uint8_t>& bytes, size_t from, size_t to, const void* value, size_t width) {
    // The result is an offset from the start of the file, not from the start of the searched
    // range. EXPECT is used because the ASSERT macros need a function that returns nothing.
    const auto* v = static_cast<const uint8_t*>(value);
    const auto first = std::search(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to), v, v + width);
    EXPECT_NE(first, bytes.begin() + static_cast<long>(to));
    EXPECT_EQ(std::search(first + 1, bytes.begin() + static_cast<long>(to), v, v + width), bytes.begin() + static_cast<long>(to))
        << "found once";
    return static_cast<size_t>(first - bytes.begin());
}

// Copied byte by byte because the offset need not be aligned for a float.
void putFloat(std::vector<uint8_t>& bytes, size_t at, float value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

struct DamageCase {
    const char* name;
    // Gets a fresh copy of the good bytes to damage, and the good file for its offsets and
    // original values.
    std::function<void(std::vector<uint8_t>&, const GoodFile&)> apply;
    // True when post-processing must still succeed with the records that remain, false when it
    // must fail with -1.
    bool usable;
    // What standard error says (and, for a usable file, the report's note); empty: nothing.
    std::function<std::string(const GoodFile&)> told;
};

// A result file of a test run, damaged by the test as disks, copies and editors damage files, and
// post-processed as a user would: whatever is left out is counted as it was and told on standard
// error and as a note in the report; a file from which nothing usable is read fails, naming the
// file and the reason, and writes nothing.
TEST_F(CollectionRun, DamagedResultFilesAreNeverASilentSuccess) {
    Args args = collectionArgs("good");
    args.program = {"/bin/sleep", "0.1"};
    ASSERT_EQ(collect(args), 0) << output();
    GoodFile good;
    good.bytes = fileBytes(m_dir / "good.hx2");
    // The file starts with 8 bytes, and each section has a 47-byte descriptor whose first 8 bytes
    // hold its payload length. With 1000 bytes of system metadata and 200 of plug-in metadata, the
    // plug-in section starts at 8 + 47 + 1000 = 1055, the collector section at 1055 + 47 + 200 =
    // 1302 and its payload at 1349.
    good.pluginSection = 8 + 47 + getLE(good.bytes, 8, 8);
    good.section = good.pluginSection + 47 + getLE(good.bytes, good.pluginSection, 8);
    good.payload = good.section + 47;
    good.count = getLE(good.bytes, good.section, 8);
    ASSERT_EQ(good.bytes.size(), good.payload + good.count) << "one collector section";
    // Three records at least, so that the rows that spoil or cut off one record have others to
    // work with.
    ASSERT_GE(good.count, 3u * 23u);
    ASSERT_EQ(good.count % 23, 0u);
    {
        pwr::SystemMetadata system;
        std::vector<pwr::Metadata*> metadata;
        pwr::HXBuffer buffer(nullptr, 1, 0);
        // The engine's own reader supplies the values to search for. It takes the file's version,
        // which is the number in the first four bytes.
        ASSERT_EQ(pwr::readResultFile((m_dir / "good.hx2").string(), static_cast<unsigned>(getLE(good.bytes, 0, 4)),
                                      system, metadata, buffer),
                  0);
        // The reader hands over ownership of the metadata objects. They are not needed here and
        // are deleted at once.
        for (pwr::Metadata* m : metadata) delete m;
        const hx_driver_msg* first = buffer.get_msg();
        ASSERT_NE(first, nullptr);
        // The first record's plug-in id leads to its UUID; at() throws if the metadata does not
        // list the id.
        const std::string uuid = system.pluginIds.at(first->pluginId);
        // The rate and both time stamps follow each other.
        uint8_t timing[20];
        std::memcpy(timing, &system.clockFreqMHz, 4);
        std::memcpy(timing + 4, &system.startTsc, 8);
        std::memcpy(timing + 12, &system.stopTsc, 8);
        good.clockAt = placeOf(good.bytes, 8, good.pluginSection, timing, sizeof(timing));
        good.startAt = good.clockAt + 4;
        good.stopAt = good.clockAt + 12;
        good.uuidAt = placeOf(good.bytes, 8, good.pluginSection, uuid.data(), uuid.size());
        const pwr::CPUMetadata* cpu = system.getCPUMetadata();
        ASSERT_NE(cpu, nullptr);
        // The four are searched as one block of 16 bytes, so their order has to be that of the
        // file. The bus frequency is at offset 0 and the base frequency at 12, as the rows below
        // use them.
        const float frequencies[] = {cpu->busFreqMHz, cpu->lfmFreqMHz, cpu->hfmFreqMHz, cpu->baseOperatingFreqMHz};
        ASSERT_EQ(frequencies[3], 2400.0f);
        good.frequenciesAt = placeOf(good.bytes, 8, good.pluginSection, frequencies, sizeof(frequencies));
    }
    // Wraps a fixed message as a function, for rows whose text does not depend on the length of
    // the run.
    const auto text = [](std::string t) { return [t](const GoodFile&) { return t; }; };
    const auto n = [](uint64_t v) { return std::to_string(v); };

    // Makes the damage function of a clock row: it overwrites the stored rate and nothing else.
    const auto clock = [](float mhz) {
        return [mhz](std::vector<uint8_t>& b, const GoodFile& g) { putFloat(b, g.clockAt, mhz); };
    };
    const auto clockTold = [](const char* mhz) {
        return [mhz](const GoodFile&) {
            return "its system metadata gives a reference clock of " + std::string(mhz) + " MHz, which no machine has";
        };
    };
    // Expected counts are computed from the good file because the number of polls, and with it the
    // number of records, differs from run to run.
    const DamageCase cases[] = {
        {"whole", [](auto&, auto&) {}, true, text("")},
        // A cut at every section boundary and inside each metadata section. A file whose
        // metadata cannot be read fails with the reader's warning of that step.
        {"cut_after_the_header", [](auto& b, auto&) { b.resize(8); }, false,
         text("WARNING: ERROR: expected a single system metadata, got 0 values!\n")},
        {"cut_at_the_end_of_the_system_metadata", [](auto& b, auto& g) { b.resize(g.pluginSection); }, false,
         text("the file ends before section 2 (plug-in metadata): it was cut")},
        {"cut_inside_the_plugin_metadata_descriptor", [](auto& b, auto& g) { b.resize(g.pluginSection + 20); }, false,
         text("the file ends before section 2 (plug-in metadata) (20 bytes of its descriptor are all it holds)")},
        {"cut_inside_the_plugin_metadata", [](auto& b, auto& g) { b.resize(g.pluginSection + 47 + 9); }, false,
         text("WARNING: ERROR deserializing system metadata info in output file ")},
        {"cut_after_the_collector_descriptor", [](auto& b, auto& g) { b.resize(g.payload); }, false,
         [&](const GoodFile& g) {
             return "section 3 (collector data) announces " + n(g.count) + " bytes, but the file ends after 0 of them";
         }},
        // System metadata values no machine has.
        {"clock_0", clock(0.0f), false, clockTold("0")},
        {"clock_negative", clock(-2400.0f), false, clockTold("-2400")},
        {"clock_nan", clock(std::nanf("")), false, clockTold("nan")},
        {"clock_infinite", clock(HUGE_VALF), false, clockTold("inf")},
        {"clock_tiny", clock(1e-30f), false, clockTold("1e-30")},
        {"start_and_stop_swapped",
         [](auto& b, auto& g) {
             // Both values come from the untouched copy, so the first write cannot spoil the
             // second.
             const uint64_t start = getLE(g.bytes, g.startAt, 8);
             putLE(b, g.startAt, getLE(g.bytes, g.stopAt, 8), 8);
             putLE(b, g.stopAt, start, 8);
         },
         false,
         [&](const GoodFile& g) {
             // After the swap the stop is the original start, which is why the message names the
             // good file's startAt value as the stop.
             return "its system metadata gives a collection that stops at time stamp " + n(getLE(g.bytes, g.startAt, 8)) +
                    ", not after it starts at time stamp " + n(getLE(g.bytes, g.stopAt, 8));
         }},
        {"start_equals_stop", [](auto& b, auto& g) { putLE(b, g.stopAt, getLE(g.bytes, g.startAt, 8), 8); }, false,
         [&](const GoodFile& g) {
             // Equality is refused as well: the stop has to be later than the start, not merely
             // not earlier.
             return "its system metadata gives a collection that stops at time stamp " + n(getLE(g.bytes, g.startAt, 8)) +
                    ", not after it starts";
         }},
        // Single byte flips in the metadata: the first plug-in metadata record's type tag, and
        // the plug-in id the system metadata gives the records' plug-in (just before its UUID's length).
        {"flip_in_the_plugin_metadata", [](auto& b, auto& g) { b[g.pluginSection + 47] ^= 0xFF; }, false,
         [&](const GoodFile& g) {
             // One damaged tag in the first record costs the whole payload of the section, so the
             // full length is expected as unread.
             return n(getLE(g.bytes, g.pluginSection, 8)) + " bytes of section 2 (plug-in metadata) could not be read";
         }},
        {"flip_in_a_plugin_id_of_the_system_metadata", [](auto& b, auto& g) { b[g.uuidAt - 6] ^= 0x40; }, false,
         [&](const GoodFile& g) {
             // Every record is lost because the table no longer lists the id they carry. A payload
             // of 690 bytes would be told as 690 / 23 = 30 records.
             return n(g.count / 23) + " records (" + n(g.count) +
                    " bytes) name plug-in ids that the metadata does not describe (";
         }},
        // Processor frequencies no machine has are left out (taken as unknown) and told.
        {"base_frequency_nan", [](auto& b, auto& g) { putFloat(b, g.frequenciesAt + 12, std::nanf("")); }, true,
         text("the processor's base operating frequency of nan MHz its system metadata gives, which no machine has "
              "(taken as unknown)")},
        {"bus_frequency_negative", [](auto& b, auto& g) { putFloat(b, g.frequenciesAt, -100.0f); }, true,
         text("the processor's bus frequency of -100 MHz its system metadata gives, which no machine has (taken as "
              "unknown)")},
        // The plug-in that takes every record, named by a UUID one character off.
        {"plugin_uuid_one_character_off", [](auto& b, auto& g) { b[g.uuidAt] ^= 1; }, false,
         [&](const GoodFile& g) {
             // Differs from the row on the plug-in id: here the metadata does describe the id, but
             // the UUID it leads to matches no loaded library.
             return n(g.count / 23) + " records (" + n(g.count) +
                    " bytes) belong to plug-ins that no loaded plug-in library provides (plug-in id ";
         }},
        {"cut_at_the_collector_section", [](auto& b, auto& g) { b.resize(g.section); }, false,
         text("no collector data follows the metadata that describes its messages")},
        {"cut_inside_the_first_record", [](auto& b, auto& g) { b.resize(g.payload + 10); }, false,
         [&](const GoodFile& g) {
             // 10 bytes are less than one record of 23, so nothing usable remains.
             return "section 3 (collector data) announces " + n(g.count) + " bytes, but the file ends after 10 of them";
         }},
        {"cut_after_the_first_record", [](auto& b, auto& g) { b.resize(g.payload + 23 + 5); }, true,
         [&](const GoodFile& g) {
             // The cut leaves 23 + 5 = 28 bytes: one whole record, which keeps the file usable,
             // and 5 bytes of the next. Of a payload of 690 bytes, 662 would be told as missing.
             return "section 3 (collector data) announces " + n(g.count) + " bytes, but the file ends after 28 of them (" +
                    n(g.count - 28) + " bytes missing); 5 bytes of section 3 (collector data) could not be read";
         }},
        {"time_stamp_all_ones", [](auto& b, auto& g) { putLE(b, g.payload, ~0ULL, 8); }, true,
         text("1 records (23 bytes) of section 3 (collector data) could not be read: their time stamp is all ones")},
        {"collector_section_twice",
         [](auto& b, auto& g) { b.insert(b.end(), g.bytes.begin() + static_cast<long>(g.section), g.bytes.end()); },
         true,
         [&](const GoodFile& g) {
             // The copy holds descriptor and payload, so it reads as a complete fourth section.
             // Without the check for repeats its records would be counted twice.
             return "section 4 (collector data) repeats section 3 (collector data) byte for byte (" + n(g.count / 23) +
                    " records, " + n(g.count) + " bytes) and was skipped";
         }},
        {"cpu_4095_in_a_globally_sorted_section",
         [](auto& b, auto& g) {
             // The two bytes after the descriptor's length field are set so that the section
             // counts as globally sorted. The next line changes the CPU number, which follows the
             // 8-byte time stamp of the first record.
             putLE(b, g.section + 8, 2, 2);
             putLE(b, g.payload + 8, 4095, 2);
         },
         true,
         text("1 records (23 bytes) of section 3 (collector data) could not be read: they name CPUs the system "
              "metadata does not know (up to CPU 4095)")},
        {"zero_filled_collector_data", [](auto& b, auto& g) { std::fill(b.begin() + static_cast<long>(g.payload), b.end(), 0); },
         false, [&](const GoodFile& g) { return n(g.count) + " bytes of section 3 (collector data) are zero-filled space"; }},
        {"zero_filled_after_the_first_record",
         [](auto& b, auto& g) { std::fill(b.begin() + static_cast<long>(g.payload) + 23, b.end(), 0); }, true,
         [&](const GoodFile& g) {
             // The first record is spared, so the count leaves out its 23 bytes and the file stays
             // usable.
             return n(g.count - 23) + " bytes of section 3 (collector data) are zero-filled space, not records";
         }},
        {"corrupt_plugin_id", [](auto& b, auto& g) { b[g.payload + 10] = 254; }, true,
         text("1 records (23 bytes) name plug-in ids that the metadata does not describe (254)")},
        {"every_plugin_id_corrupt",
         [](auto& b, auto& g) {
             // Goes from record to record in steps of 23; the plug-in id is at offset 10, after
             // the time stamp and the CPU number.
             for (size_t at = g.payload; at < b.size(); at += 23) b[at + 10] = 254;
         },
         false,
         [&](const GoodFile& g) {
             // The same damage as in the row before, but with no record left over the file has to
             // fail instead of being reported in part.
             return n(g.count / 23) + " records (" + n(g.count) +
                    " bytes) name plug-in ids that the metadata does not describe (254)";
         }},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the good bytes, so damage does not add up from one row to the next.
        std::vector<uint8_t> bytes = good.bytes;
        c.apply(bytes, good);
        const fs::path path = m_dir / (std::string(c.name) + ".hx2");
        writeFileBytes(path, bytes);
        // No features are given, so configure accepts the arguments for post-processing alone.
        Args post;
        post.input = path.string();
        post.output = (m_dir / c.name).string();
        post.outputFormats = {"e2e-rec"};
        // The logger keeps the text of earlier rows. Only what is added from here on may count for
        // this one.
        const size_t seen = output().size();
        ASSERT_EQ(m_controller->configure(m_system, post), 0);
        const int result = m_controller->postProcess(m_system, post, {});
        const std::string log = output().substr(seen);
        const std::string told = c.told(good);
        const std::string report = readText(post.output + ".rec");
        if (!c.usable) {
            EXPECT_EQ(result, -1);
            // Two kinds of failure have different closing lines. Metadata that cannot be read at
            // all is told with the reader's own warning, and the file is then named as having an
            // issue; otherwise the reason follows the file name directly.
            const std::string failed = told.rfind("WARNING: ", 0) == 0
                                           ? "ERROR: Issue reading Halvorix data file: " + path.string() + ".\n"
                                           : "ERROR: Nothing usable could be read from the result file " +
                                                 path.string() + ": ";
            EXPECT_NE(log.find(failed), std::string::npos) << log;
            EXPECT_NE(log.find(told), std::string::npos) << log;
            EXPECT_EQ(log.find("Data written to"), std::string::npos) << log;
            // Holds for a report that was never written as well, since readText then gives an
            // empty string.
            EXPECT_EQ(report.find("text record"), std::string::npos);
            continue;
        }
        EXPECT_EQ(result, 0) << log;
        EXPECT_NE(log.find("*** Data written to: "), std::string::npos) << log;
        EXPECT_NE(report.find("text record"), std::string::npos) << "what was kept is reported";
        if (told.empty()) {
            EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
            EXPECT_EQ(report.find("NOTE"), std::string::npos) << report;
            continue;
        }
        EXPECT_NE(log.find("ERROR: The result file " + path.string() + " is damaged; left out: "), std::string::npos)
            << log;
        EXPECT_NE(log.find(told), std::string::npos) << log;
        const size_t note = report.find("text NOTE: The result file is damaged; the results leave out what could not "
                                        "be read: ");
        ASSERT_NE(note, std::string::npos) << report;
        // The search starts at the note, so the reason has to stand in the note or after it, not
        // somewhere earlier in the report.
        EXPECT_NE(report.find(told, note), std::string::npos) << report;
    }
}

// A continuous period in a result file's system metadata (only collections without a result
// file have one) would leave out every writer that writes files: it is damage, told, and the
// file is post-processed as the file-mode collection it is.
TEST_F(CollectionRun, ResultFileWithAContinuousPeriodIsPostProcessedAsAFileModeCollection) {
    Args args = collectionArgs("good");
    args.program = {"/bin/sleep", "0.1"};
    ASSERT_EQ(collect(args), 0) << output();
    const std::vector<uint8_t> good = fileBytes(m_dir / "good.hx2");
    const unsigned version = static_cast<unsigned>(getLE(good, 0, 4));
    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;
    pwr::HXBuffer buffer(nullptr, 1, 0);
    ASSERT_EQ(pwr::readResultFile((m_dir / "good.hx2").string(), version, system, metadata, buffer), 0);
    // The period is the one value changed before the engine's own writer stores the file again, so
    // the file is well formed in all other respects.
    system.continuousQuantumUs = 250000;
    const fs::path path = m_dir / "period.hx2";
    ASSERT_EQ(pwr::writeResultFile(path.string(), system, metadata, buffer), 0);
    // Deleted after the write, which still needs them.
    for (pwr::Metadata* m : metadata) delete m;

    Args post;
    post.input = path.string();
    post.output = (m_dir / "period").string();
    // Writers that stay active from an earlier run would hide this: the format list has none.
    post.outputFormats = {"nope"};
    ASSERT_EQ(m_controller->configure(m_system, post), 0);
    // Outputs that cannot start are told by the controller's warning (level 2, on the standard logger).
    hxtest::RecordingLogger warnings;
    // The warning goes to the standard logger, which is replaced for this one call and put back
    // right after it, before the local recorder goes out of scope.
    pwr::Logger* const standard = g_pluginEnvironment->outputLogger;
    g_pluginEnvironment->outputLogger = &warnings;
    EXPECT_EQ(m_controller->postProcess(m_system, post, {}), -1);
    g_pluginEnvironment->outputLogger = standard;
    EXPECT_NE(warnings.all().find("WARNING: ERROR Initializing outputs for " + post.output + "!\n"), std::string::npos)
        << warnings.all();
    // Shows that the warning took the standard logger's way and not that of the fixture's log.
    EXPECT_EQ(output().find("Initializing outputs"), std::string::npos) << output();

    post.outputFormats = {"e2e-file-rec"};
    ASSERT_EQ(m_controller->configure(m_system, post), 0);
    ASSERT_EQ(m_controller->postProcess(m_system, post, {}), 0) << output();
    const std::string damage = "its system metadata gives a continuous period of 250000 us, which no collection with a "
                               "result file has (post-processed as a file-mode collection).";
    EXPECT_NE(output().find("ERROR: The result file " + path.string() + " is damaged: " + damage), std::string::npos)
        << output();
    const auto lines = readLines(post.output + ".rec");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "text NOTE: The result file is damaged: " + damage), lines.end());
    // Every record of the file reaches the writer, as many as the undamaged file gives
    // (how many the collection took depends on the machine's speed).
    Args plain = post;
    plain.input = (m_dir / "good.hx2").string();
    plain.output = (m_dir / "plain").string();
    ASSERT_EQ(m_controller->configure(m_system, plain), 0);
    ASSERT_EQ(m_controller->postProcess(m_system, plain, {}), 0) << output();
    const size_t records = countPrefix(readLines(plain.output + ".rec"), "text record");
    // Without this check, two reports with no records at all would pass as equal.
    EXPECT_GT(records, 0u);
    EXPECT_EQ(countPrefix(lines, "text record"), records);
}

}  // namespace
