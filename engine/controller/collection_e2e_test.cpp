// Whole collections on a shipped simulated machine (built once per machine: the
// reference one and the dual-socket one): the engine directory holds the core
// plug-in library, the test suite's metric plug-in library, the shipped
// configuration with one test feature added and the shipped report layout; the
// kernel driver and CPUID answer from the machine's profile, where one CPU goes
// offline and comes back during every collection, and the system files come
// from its fake tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "system/topology_change.h"

namespace fs = std::filesystem;

namespace {

using Args = Controller::CommandLineArgs;

// The test feature: the time-stamp counter of every CPU at the start, every poll and the end.
constexpr const char* c_testFeature =
    "ALL_E2E-COUNTER_TSC_MSR_ADDRESS=0x10\n"
    "ALL_E2E-COUNTER_TSC_MSG_READ-WHEN=BEGIN,POLL,END\n"
    "ALL_E2E-COUNTER_TSC_MSG_READ-WHICH-CPU=ALL\n";

struct Record {
    unsigned cpu;
    uint64_t tsc;
    uint64_t value;
};

// The lines a run's recording writer kept, with its records decoded.
struct Recording {
    std::vector<std::string> lines;
    std::vector<Record> records;
    size_t flushes = 0;

    explicit Recording(const fs::path& path) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
            if (line == "flush") {
                ++flushes;
            } else if (line.rfind("text record ", 0) == 0) {
                Record r{};
                std::sscanf(line.c_str(), "text record cpu=%u tsc=%lu value=%lu", &r.cpu, &r.tsc, &r.value);
                records.push_back(r);
            }
        }
    }
    std::set<unsigned> cpus() const {
        std::set<unsigned> out;
        for (const Record& r : records) out.insert(r.cpu);
        return out;
    }
};

constexpr unsigned c_cpus = HX_E2E_CPUS;
// The CPU that goes offline and comes back during a collection.
constexpr int c_hotPluggedCpu = HX_E2E_CPUS - 3;

std::string readLine(const fs::path& path) {
    std::string line;
    std::ifstream in(path);
    std::getline(in, line);
    return line;
}

// The machine's profile, with the hot-plugged CPU's offline, online-prepare and
// online notices added when the profile has none (its core and package as the
// fake tree gives them).
std::string profileWithHotPlug(const fs::path& directory) {
    nlohmann::json profile;
    std::ifstream(HX_E2E_PROFILE) >> profile;
    nlohmann::json& driver = profile["driver"];
    if (!driver.contains("topology_changes")) {
        const fs::path topology = fs::path(HX_E2E_SYSROOT) / "sys/devices/system/cpu" /
                                  ("cpu" + std::to_string(c_hotPluggedCpu)) / "topology";
        const int core = std::stoi(readLine(topology / "core_id"));
        const int package = std::stoi(readLine(topology / "physical_package_id"));
        for (int type = 1; type <= 3; ++type) {
            driver["topology_changes"].push_back(
                {{"timestamp", 100 * type}, {"type", type}, {"cpu", c_hotPluggedCpu}, {"core", core}, {"package", package}});
        }
    }
    const fs::path path = directory / "e2e-profile.json";
    std::ofstream(path) << profile.dump(2);
    return path.string();
}

class ReferenceMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::copy(HX_E2E_SYSROOT, hxtest::sysroot(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        setenv("HX_SIM_PROFILE", profileWithHotPlug(hxtest::sysroot()).c_str(), 1);
        setenv("HX_SIM_DRIVER", "1", 1);
    }

    void SetUp() override {
        m_saved = g_pluginEnvironment;
        m_dir = fs::path(hxtest::scratchDir()) / "engine";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "plugins");
        fs::create_directories(m_dir / "configs");
        fs::create_directories(m_dir / "output_configs");
        fs::copy_file(HX_CORE_LIBRARY, m_dir / "plugins" / "libHXCore.so");
        fs::copy_file(HX_RUN_METRIC_LIBRARY, m_dir / "plugins" / "libhxrun_metric.so");
        fs::copy_file(HX_ENGINE_CONFIG, m_dir / "configs" / "HalvorixConfig.txt");
        std::ofstream(m_dir / "configs" / "e2e.txt") << c_testFeature;
        fs::copy_file(HX_ENGINE_OUTPUT_CONFIG, m_dir / "output_configs" / "HalvorixOutputConfig.txt");

        // The collector interface's order of calls at initialisation.
        m_controller = std::make_unique<Controller>();
        m_controller->initEnv(&m_log, nullptr, nullptr, m_dir.string());
        ASSERT_EQ(m_controller->init(), 0) << m_log.all();
        std::vector<std::string> paths;
        ASSERT_EQ(m_controller->getConfigFiles(m_outputConfigs, m_configs, paths), 0);
        ASSERT_EQ(m_controller->checkAndLoadDriver(m_system), 0) << m_log.all();
        std::string info;
        ASSERT_EQ(m_controller->getSystemInfo(info, m_system, m_configs, false, nullptr), 0) << m_log.all();
    }
    void TearDown() override {
        m_controller->destroy();
        m_controller.reset();
        delete g_pluginEnvironment;
        g_pluginEnvironment = m_saved;
        fs::remove_all(m_dir);
    }

    Args args(const std::string& name) const {
        Args a;
        a.features = {"e2e-counter"};
        a.output = (m_dir / name).string();
        a.contextSwitchSampling = false;
        a.interval = 100;
        a.outputFormats = {"e2e-rec"};
        return a;
    }
    // Collection as the collector interface's collection thread runs it.
    int collect(Args& a) {
        if (m_controller->configure(m_system, a) != 0 || !m_controller->requiresCollection(a)) {
            return -2;
        }
        return m_controller->runCollection(m_system, a, m_configs, m_outputConfigs, nullptr);
    }
    void expectFileRoad(const std::string& name) {
        ASSERT_TRUE(fs::exists(m_dir / (name + ".hx2"))) << m_log.all();
        Args a = args(name);
        ASSERT_TRUE(m_controller->requiresPostProcess(a));
        ASSERT_EQ(m_controller->postProcess(m_system, a, m_outputConfigs), 0) << m_log.all();
        const Recording rec(m_dir / (name + ".rec"));
        ASSERT_FALSE(rec.lines.empty());
        EXPECT_EQ(rec.lines.front(), "init file");
        EXPECT_EQ(rec.lines.back(), "fini");
        EXPECT_EQ(rec.cpus(), allCpus());
        // Start, at least one poll and the end on every CPU; each CPU's counter grows.
        std::map<unsigned, std::vector<Record>> perCpu;
        uint64_t last = 0;
        for (const Record& r : rec.records) {
            EXPECT_LE(last, r.tsc) << "records leave post-processing in time order";
            last = r.tsc;
            perCpu[r.cpu].push_back(r);
        }
        for (const auto& entry : perCpu) {
            EXPECT_GE(entry.second.size(), 3u) << "cpu " << entry.first;
            EXPECT_LT(entry.second.front().value, entry.second.back().value) << "cpu " << entry.first;
        }
    }

    static std::set<unsigned> allCpus() {
        std::set<unsigned> cpus;
        for (unsigned cpu = 0; cpu < c_cpus; ++cpu) cpus.insert(cpu);
        return cpus;
    }
    // "packages/cores/threads" of the machine's topology tree, and where the hot-plugged CPU stands.
    std::string shape() const {
        const pwr::TopTree& tree = m_system.getCPUMetadata()->getCPUTopology();
        std::list<pwr::TNode*> threads;
        tree.getAllThreads(threads);
        std::string place;
        for (const pwr::TNode* thread : threads) {
            if (thread->getID() == c_hotPluggedCpu) place += " " + thread->getFullyQualifiedName();
        }
        return std::to_string(tree.getNumPackages()) + "/" + std::to_string(tree.getNumCores()) + "/" +
               std::to_string(tree.getNumThreads()) + place;
    }

    PluginEnvironment* m_saved = nullptr;
    fs::path m_dir;
    hxtest::RecordingLogger m_log;
    std::unique_ptr<Controller> m_controller;
    pwr::SystemMetadata m_system;
    std::vector<std::string> m_configs;
    std::vector<std::string> m_outputConfigs;
};

TEST_F(ReferenceMachine, FileRoadWithPollingForOneSecond) {
    Args a = args("polled");
    a.duration = 1;
    ASSERT_EQ(collect(a), 0) << m_log.all();
    expectFileRoad("polled");
}

TEST_F(ReferenceMachine, FileRoadEndsWithTheMeasuredProgram) {
    Args a = args("program");
    a.program = {"/bin/sleep", "0.5"};
    ASSERT_EQ(collect(a), 0) << m_log.all();
    EXPECT_NE(m_system.programStartTime, 0u);
    EXPECT_LE(m_system.programStartTime, m_system.programStopTime);
    expectFileRoad("program");
}

TEST_F(ReferenceMachine, ContinuousRoadFlushesOncePerPeriod) {
    if (!HX_E2E_CONTINUOUS) GTEST_SKIP() << "this machine's driver has no continuous mode";
    Args a = args("stream");
    a.continuous = true;
    a.continuousPeriod = 200;
    a.duration = 1;
    ASSERT_EQ(collect(a), 0) << m_log.all();
    EXPECT_FALSE(m_controller->requiresPostProcess(a));
    EXPECT_FALSE(fs::exists(m_dir / "stream.hx2"));
    const Recording rec(m_dir / "stream.rec");
    ASSERT_FALSE(rec.lines.empty());
    EXPECT_EQ(rec.lines.front(), "init continuous");
    EXPECT_EQ(rec.lines.back(), "fini");
    // One second in 200 ms periods, plus the final one: several flushes, never
    // more than one per period (a slow machine fits fewer periods in the second).
    EXPECT_GE(rec.flushes, 2u);
    EXPECT_LE(rec.flushes, 7u);
    EXPECT_EQ(rec.cpus(), allCpus());
}

// A CPU that goes offline and comes back during the collection keeps its place
// in the topology tree; the driver's version and the records written reach the
// result's header.
TEST_F(ReferenceMachine, CollectionThroughACpuGoingOfflineAndBack) {
    const std::string before = shape();
    ASSERT_EQ(before.rfind(HX_E2E_SHAPE " ", 0), 0u) << before << ": the discovered tree holds the hot-plugged CPU";
    Args a = args("hotplug");
    a.duration = 1;
    ASSERT_EQ(collect(a), 0) << m_log.all();
    EXPECT_EQ(shape(), before);
    size_t online = 0;
    for (const pwr::TopologyChange& change : m_system.getCPUMetadata()->topologyChanges()) {
        online += change.type == pwr::TopologyChange::ONLINE && change.logicalProcId == c_hotPluggedCpu;
    }
    EXPECT_EQ(online, 1u);
    EXPECT_NE(m_system.driverVersion, 0u);
    EXPECT_EQ(m_system.getSystemHWHeader().find("driver was not loaded"), std::string::npos);
    EXPECT_GT(m_system.collectedSamples, 0u);
    expectFileRoad("hotplug");
}

}  // namespace
