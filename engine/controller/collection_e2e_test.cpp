// Whole collections on a shipped simulated machine with its simulated kernel
// driver, where one CPU goes offline and comes back during every collection.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_tree.h"
#include "system/platform_metadata.h"
#include "system/top_tree.h"
#include "system/topology_change.h"
#include "testing/e2e_machine.h"

namespace {

namespace fs = std::filesystem;
using e2e::Args;
using e2e::c_cpus;
using e2e::Record;
using e2e::Recording;

// The CPU that goes offline and comes back during a collection.
constexpr int c_hotPluggedCpu = HX_E2E_CPUS - 3;

std::string readLine(const fs::path& path) {
    std::string line;
    std::ifstream in(path);
    std::getline(in, line);
    return line;
}

// The machine's profile, with the hot-plugged CPU's offline, online-prepare and
// online changes 0.05, 0.1 and 0.15 s into the collection added when the profile
// has none (its core and package as the fake tree gives them).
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
                {{"after_us", 50000 * type}, {"type", type}, {"cpu", c_hotPluggedCpu}, {"core", core}, {"package", package}});
        }
    }
    const fs::path path = directory / "e2e-profile.json";
    std::ofstream(path) << profile.dump(2);
    return path.string();
}

class ReferenceMachine : public e2e::MachineTest {
protected:
    static void SetUpTestSuite() {
        fs::copy(HX_E2E_SYSROOT, hxtest::sysroot(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        setenv("HX_SIM_PROFILE", profileWithHotPlug(hxtest::sysroot()).c_str(), 1);
        setenv("HX_SIM_DRIVER", "1", 1);
    }

    bool withDriver() const override { return true; }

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

// The shipped time-stamp-counter feature measures every CPU on its own: one
// series per CPU whose every interval advances at the counter's rate (which
// the profile gives), whatever the other CPUs' counters read.
TEST_F(ReferenceMachine, ShippedTscFeatureCountsEveryCpuOnItsOwn) {
    nlohmann::json profile;
    std::ifstream(HX_E2E_PROFILE) >> profile;
    double ticksPerSecond = 0;
    for (const nlohmann::json& reg : profile["driver"]["registers"]) {
        if (reg["kind"] == "MSR" && reg["address"] == "0x10") ticksPerSecond = reg["per_second"].get<double>();
    }
    ASSERT_GT(ticksPerSecond, 0);
    Args a = args("tsc");
    a.features = {"tsc"};
    a.outputFormats = {"cont-rec"};
    a.duration = 1;
    ASSERT_EQ(collect(a), 0) << m_log.all();
    ASSERT_EQ(m_controller->postProcess(m_system, a, m_outputConfigs), 0) << m_log.all();
    // Counter ticks per tick of the clock that stamps the records.
    const double ratio = ticksPerSecond / (static_cast<double>(m_system.clockFreqMHz) * 1e6);
    std::map<std::string, std::vector<std::pair<double, uint64_t>>> series;  // entity -> (ticks, duration)
    std::ifstream in(m_dir / "tsc.rec");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
        if (fields.size() == 7 && fields[0] == "point" && fields[1] == "Time-Stamp Counter") {
            series[fields[3]].emplace_back(std::stod(fields[5]), std::stoull(fields[6]));
        }
    }
    std::set<std::string> entities;
    for (const auto& entry : series) entities.insert(entry.first);
    std::set<std::string> expected;
    for (unsigned cpu = 0; cpu < c_cpus; ++cpu) expected.insert("CPU" + std::to_string(cpu));
    EXPECT_EQ(entities, expected) << m_log.all();
    for (const auto& [entity, points] : series) {
        // Start, at least one poll and the end: the first interval is measured from the collection start.
        EXPECT_GE(points.size(), 2u) << entity;
        for (size_t i = 1; i < points.size(); ++i) {
            ASSERT_GT(points[i].second, 0u) << entity << " point " << i;
            EXPECT_NEAR(points[i].first / static_cast<double>(points[i].second), ratio, ratio * 0.01)
                << entity << " point " << i << ": " << points[i].first << " ticks in " << points[i].second;
        }
    }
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
    // The CPU changes inside the collection, and sends no records while it is offline.
    uint64_t offline = 0;
    uint64_t back = 0;
    for (const pwr::TopologyChange& change : m_system.getCPUMetadata()->topologyChanges()) {
        if (change.logicalProcId != c_hotPluggedCpu) continue;
        EXPECT_GE(change.tsc, m_system.startTsc) << "change of type " << change.type;
        EXPECT_LE(change.tsc, m_system.stopTsc) << "change of type " << change.type;
        if (change.type == pwr::TopologyChange::OFFLINE) offline = change.tsc;
        if (change.type == pwr::TopologyChange::ONLINE) back = change.tsc;
    }
    ASSERT_LT(offline, back);
    size_t whileOffline = 0;
    for (const Record& r : Recording(m_dir / "hotplug.rec").records) {
        whileOffline += r.cpu == c_hotPluggedCpu && r.tsc > offline && r.tsc < back ? 1 : 0;
    }
    EXPECT_EQ(whileOffline, 0u);
}

}  // namespace
