#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "managers/collector_manager.h"
#include "system/platform_metadata.h"
#include "system/engine_build_info.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"

namespace fs = std::filesystem;

namespace {

// The engine's own version, packed as its result files carry it.
uint32_t engineVersion() {
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(pwr::engineVersionText(), "%u.%u.%u", &major, &minor, &patch);
    return major << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
}

using Args = Controller::CommandLineArgs;

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// An engine directory with the test suite's run plug-ins and a configuration
// whose feature "e2e-counter" polls one scripted message on every platform.
class CollectionRun : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        m_dir = fs::path(hxtest::scratchDir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "plugins");
        fs::copy_file(fs::path(HX_RUN_PLUGINS_DIR) / "libhxrun_full.so", m_dir / "plugins" / "libhxrun_full.so");
        std::ofstream(m_dir / "test.txt") << "ALL_E2E-COUNTER_SAMPLE_SCRIPT_ADDRESS=0x10\n"
                                             "ALL_E2E-COUNTER_SAMPLE_MSG_READ-WHEN=POLL\n";
        m_controller = std::make_unique<Controller>();
        m_controller->initEnv(&m_log, nullptr, nullptr, m_dir.string());
        g_pluginEnvironment->debugLevel = 2;
        ASSERT_EQ(m_controller->init(), 0);
        auto cpu = std::make_unique<pwr::CPUMetadata>(6, 170, 4);
        cpu->baseOperatingFreqMHz = 2400.0f;
        cpu->buildTopology("0 0 0 0 0 0 1 0 1 0 0 0 ", 1);
        m_system.setPlatformMetadata(pwr::PlatformMetadataType(1), std::move(cpu));
        m_system.platformName = "CPU=ALL";
        m_system.appVersion = engineVersion();
        std::vector<CollectorPlugin*> collectors;
        m_controller->getCollectorManager()->getAllCollectors(collectors);
        ASSERT_EQ(pwr::HXConfigFileParser::instance()->parse({(m_dir / "test.txt").string()}, collectors, m_system, ""),
                  0)
            << m_log.all();
    }
    void TearDown() override {
        m_controller->destroy();
        m_controller.reset();
        delete g_pluginEnvironment;
        g_pluginEnvironment = m_saved;
        fs::remove_all(m_dir);
    }

    Args collectionArgs(const std::string& name) const {
        Args args;
        args.features = {"e2e-counter"};
        args.output = (m_dir / name).string();
        args.interval = 20;
        args.contextSwitchSampling = false;
        return args;
    }
    int collect(Args& args) {
        if (m_controller->configure(m_system, args) != 0) {
            return -2;
        }
        return m_controller->runCollection(m_system, args, {}, {}, nullptr);
    }
    std::string output() const { return m_log.all(); }

    PluginEnvironment* m_saved = nullptr;
    fs::path m_dir;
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

TEST_P(FilePaths, ResultPathAndOutputBase) {
    Args args;
    args.input = GetParam().input;
    args.output = GetParam().output;
    m_controller->getFilePaths_i(m_system, args);
    EXPECT_EQ(m_controller->getResultPath(), GetParam().resultPath);
    EXPECT_EQ(m_controller->getOutputBase(), GetParam().outputBase);
}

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

TEST_P(Intervals, AreCheckedAndDerived) {
    const IntervalCase& c = GetParam();
    Args args;
    args.features = {"e2e-counter"};
    args.interval = c.interval;
    args.intervalUs = c.intervalUs;
    args.contextSwitchSampling = c.contextSwitch;
    EXPECT_EQ(m_controller->configure(m_system, args), c.result);
    if (c.result == 0) {
        EXPECT_EQ(m_system.pollingIntervalMs, c.intervalMs);
        EXPECT_EQ(m_system.pollingIntervalUs, c.intervalUs);
    }
    EXPECT_NE(output().find(c.message), std::string::npos) << output();
}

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
    args.outputFormats = {"foo", "e2e-rec", "bar"};
    args.continuous = true;
    EXPECT_EQ(m_controller->configure(m_system, args), 0);
    EXPECT_NE(output().find("Warning: the following output formats are not supported: -r bar, -r foo\n"),
              std::string::npos)
        << output();
    EXPECT_EQ(m_system.continuousQuantumUs, 1000u * 1000u);
    args.continuous = false;
    EXPECT_EQ(m_controller->configure(m_system, args), 0);
    EXPECT_EQ(m_system.continuousQuantumUs, 0u);
}

TEST_F(CollectionRun, DestroyDropsTheParsedConfigurationBeforeTheLibraries) {
    auto* parser = pwr::HXConfigFileParser::instance();
    ASSERT_TRUE(parser->isPlatformPrefixSupported(m_system.platformName, "E2E-COUNTER"));
    m_controller->destroy();
    // The parsed operations were clones of the unloaded library's prototypes.
    EXPECT_FALSE(parser->isPlatformPrefixSupported(m_system.platformName, "E2E-COUNTER"));
}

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
    args.continuous = false;
    args.noPostProcessing = true;
    EXPECT_FALSE(controller.requiresPostProcess(args));
}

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
    float getFreqMHz() override { return 3000.0f; }
    uint64_t getTime() override { return pwr::getTimevalNano() * 3; }
};

TEST(ControllerClocks, TscFrequencyIsInferredFromTheTicksOfTheGivenClock) {
    FastClock clock;
    const float mhz = Controller::inferTSCFrequencyMHz_i(clock);
    // Ticks of this clock, not of the nanosecond base clock (which would give 1000).
    EXPECT_GT(mhz, 2000.0f);
    EXPECT_LT(mhz, 4000.0f);
}

TEST_F(CollectionRun, WithoutACpuEntryNothingIsCollected) {
    m_system.setPlatformMetadata(pwr::PlatformMetadataType(1), nullptr);
    Args args = collectionArgs("nocpu");
    EXPECT_EQ(collect(args), -1);
    EXPECT_NE(output().find("ERROR running collection\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_dir / "nocpu.hx2"));
}

TEST_F(CollectionRun, FileRoadEndsWithTheProgramAndIsPostProcessed) {
    struct sigaction own {};
    own.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGINT, &own, &before);

    Args args = collectionArgs("file");
    args.program = {"/bin/sleep", "0.3"};
    ASSERT_EQ(collect(args), 0) << output();
    ASSERT_TRUE(fs::exists(m_dir / "file.hx2"));
    struct sigaction after {};
    sigaction(SIGINT, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "the host's SIGINT handling is restored after a run";
    EXPECT_EQ(m_system.clockSyncs.size(), 2u) << "the base clock with itself and the TSC clock, once each";
    EXPECT_NE(m_system.programStopTime, 0u);

    args.outputFormats = {"e2e-rec"};
    ASSERT_EQ(m_controller->postProcess(m_system, args, {}), 0) << output();
    EXPECT_NE(std::find(args.outputFormats.begin(), args.outputFormats.end(), "sum"), args.outputFormats.end());
    EXPECT_NE(output().find("*** Post-processing results.\n"), std::string::npos);
    EXPECT_NE(output().find("*** Data written to: ./" + (m_dir / "file").string() + "\n"), std::string::npos);

    const auto lines = readLines((m_dir / "file.rec").string());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "init file");
    EXPECT_EQ(lines.back(), "fini");
    // Start, stop and at least one poll, for both CPUs; every record once, in time order.
    EXPECT_GE(countPrefix(lines, "text record"), 6u);
    uint64_t last = 0;
    std::set<std::string> values;
    for (const std::string& line : lines) {
        if (line.rfind("text record", 0) == 0) {
            const uint64_t tsc = std::stoull(line.substr(line.find("tsc=") + 4));
            EXPECT_LE(last, tsc);
            last = tsc;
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
    args.sliceStart = 0;
    args.sliceEnd = 100;
    ASSERT_EQ(m_controller->postProcess(m_system, args, {}), 0) << output();
    const std::string note =
        "The result represents a 100 millisecond slice beginning at 0 milliseconds from the start of the collection.";
    EXPECT_NE(output().find(note), std::string::npos);
    const auto lines = readLines((m_dir / "slice.rec").string());
    EXPECT_NE(std::find(lines.begin(), lines.end(), note), lines.end());
    EXPECT_LT(countPrefix(lines, "text record"), 2u * (300 / args.interval)) << "only the first 100 ms";
}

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
    for (const auto& slice : {std::pair<uint64_t, uint64_t>{0, 100000}, {50, 10}, {0, ~0ull / 1000}}) {
        args.sliceStart = slice.first;
        args.sliceEnd = slice.second;
        EXPECT_EQ(m_controller->postProcess(m_system, args, {}), -1);
    }
    EXPECT_NE(output().find("ERROR: Invalid range slice specified; values MUST be between 0 -- "), std::string::npos);
    EXPECT_NE(output().find("FATAL: ERROR post processing data\n"), std::string::npos);
}

TEST_F(CollectionRun, FailedResultWriteKeepsTheCollectedData) {
    fs::create_directories(m_dir / "blocked.hx2");
    Args args = collectionArgs("blocked");
    args.program = {"/bin/sleep", "0.1"};
    EXPECT_EQ(collect(args), -1);
    const std::string log = output();
    const size_t at = log.find("ERROR: collected data kept in ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string kept = log.substr(at + 30, log.find('\n', at) - at - 30);
    EXPECT_TRUE(fs::exists(kept)) << kept;
    fs::remove(kept);
}

TEST_F(CollectionRun, ContinuousRoadFlushesEveryPeriod) {
    Args args = collectionArgs("cont");
    args.continuous = true;
    args.continuousPeriod = 150;
    args.duration = 1;
    args.outputFormats = {"e2e-rec"};
    ASSERT_EQ(collect(args), 0) << output();
    EXPECT_FALSE(fs::exists(m_dir / "cont.hx2"));

    const auto lines = readLines((m_dir / "cont.rec").string());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "init continuous");
    EXPECT_EQ(lines.back(), "fini");
    // Each period ticks once: both CPUs deliver one record before each flush.
    std::vector<size_t> perFlush;
    size_t records = 0;
    for (const std::string& line : lines) {
        if (line.rfind("text record", 0) == 0) {
            ++records;
        } else if (line == "flush") {
            perFlush.push_back(records);
            records = 0;
        }
    }
    ASSERT_GE(perFlush.size(), 3u);
    for (size_t i = 1; i < perFlush.size(); ++i) {
        EXPECT_EQ(perFlush[i], 2u) << "period " << i;
    }
}

TEST_F(CollectionRun, ContinuousRoadFailureIsReportedAsFailure) {
    Args args = collectionArgs("contfail");
    args.continuous = true;
    args.continuousPeriod = 100;
    args.outputFormats = {"e2e-rec"};
    args.program = {"/nonexistent/program"};
    EXPECT_EQ(collect(args), -1);
    EXPECT_NE(output().find("ERROR running collection\n"), std::string::npos);
}

}  // namespace
