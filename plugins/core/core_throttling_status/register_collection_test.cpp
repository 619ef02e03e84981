// Collections on the reference simulated machine with the shipped configuration
// and the features that read per-core and throttling registers: the throttling
// status of every core in instant and interval mode (read-and-clear reads of
// the thermal status registers), the core temperatures and the throttling
// reasons. The machine's profile runs its cores at 50, 55, 60 and 70 degrees;
// core 3 is throttled throughout and core 2 has the thermal log bit latched
// from before the collection; the cores are limited for thermal reasons and
// the ring by its power limit; HWP offers levels 30, 24, 12 and 4 and is asked
// for 20 (in units of 100 MHz).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "system/system_metadata.h"

namespace fs = std::filesystem;

namespace {

// Per metric and entity: the values recorded, in order.
using Values = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

Values readRecording(const fs::path& path) {
    Values values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("point|", 0) != 0) continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
        if (fields.size() == 7) values[fields[1]][fields[3]].push_back(fields[5]);
    }
    return values;
}

class ReferenceRegisters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::copy(HX_REFERENCE_SYSROOT, hxtest::sysroot(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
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
        fs::copy_file(HX_RECORDER_LIBRARY, m_dir / "plugins" / "libhxcontinuous_recorder.so");
        fs::copy_file(HX_ENGINE_CONFIG, m_dir / "configs" / "HalvorixConfig.txt");
        fs::copy_file(HX_ENGINE_OUTPUT_CONFIG, m_dir / "output_configs" / "HalvorixOutputConfig.txt");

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

    Values collect(const std::string& name, std::vector<std::string> features, std::vector<std::string> options) {
        Controller::CommandLineArgs a;
        a.features = std::move(features);
        a.options = std::move(options);
        a.output = (m_dir / name).string();
        a.contextSwitchSampling = false;
        a.interval = 50;
        a.duration = 1;
        a.outputFormats = {"cont-rec"};
        EXPECT_EQ(m_controller->configure(m_system, a), 0) << m_log.all();
        EXPECT_TRUE(m_controller->requiresCollection(a));
        EXPECT_EQ(m_controller->runCollection(m_system, a, m_configs, m_outputConfigs, nullptr), 0) << m_log.all();
        EXPECT_EQ(m_controller->postProcess(m_system, a, m_outputConfigs), 0) << m_log.all();
        if (std::getenv("HX_SHOW_RECORDING") != nullptr) {
            std::ifstream in(m_dir / (name + ".rec"));
            std::cerr << in.rdbuf() << m_log.all();
        }
        return readRecording(m_dir / (name + ".rec"));
    }

    PluginEnvironment* m_saved = nullptr;
    fs::path m_dir;
    hxtest::RecordingLogger m_log;
    std::unique_ptr<Controller> m_controller;
    pwr::SystemMetadata m_system;
    std::vector<std::string> m_configs;
    std::vector<std::string> m_outputConfigs;
};

// Every value of `values` equals `expected`, and there are at least `atLeast` of them.
void expectAll(const std::vector<std::string>& values, const std::string& expected, size_t atLeast,
               const std::string& where) {
    EXPECT_GE(values.size(), atLeast) << where;
    for (const std::string& value : values) {
        EXPECT_EQ(value, expected) << where;
    }
}

TEST_F(ReferenceRegisters, InstantThrottlingStatusAndTemperatures) {
    const Values v = collect("instant", {"core-throttling-status", "core-thermal-throttling-status", "core-temp"}, {});
    ASSERT_FALSE(v.empty()) << m_log.all();
    for (const char* metric : {"CPU Core Throttling Status", "CPU Core Thermal Throttling Status"}) {
        const auto& cores = v.at(metric);
        expectAll(cores.at("Core_0"), "0", 3, metric);
        expectAll(cores.at("Core_1"), "0", 3, metric);
        expectAll(cores.at("Core_2"), "0", 3, metric);  // a latched log bit is not the instant's status
        expectAll(cores.at("Core_3"), "1", 3, metric);
    }
    const auto& temperatures = v.at("Temperature Metrics");
    const std::map<std::string, std::string> expected{{"Core_0", "50"}, {"Core_1", "55"}, {"Core_2", "60"}, {"Core_3", "70"}};
    for (const auto& [core, degrees] : expected) {
        expectAll(temperatures.at(core), degrees, 3, core);
    }
}

// In interval mode the first reading of every core is its baseline and clears
// its log bits: core 2's latched bit belongs to the time before the collection.
TEST_F(ReferenceRegisters, IntervalThrottlingStatusReadsAndClearsTheLogBits) {
    const Values v = collect("interval", {"core-throttling-status", "core-thermal-throttling-status"},
                             {"core-throttling-mode=interval"});
    ASSERT_FALSE(v.empty()) << m_log.all();
    for (const char* metric : {"CPU Core Throttling Status", "CPU Core Thermal Throttling Status"}) {
        const auto& cores = v.at(metric);
        expectAll(cores.at("Core_2"), "0", 2, metric);
        expectAll(cores.at("Core_3"), "1", 2, metric);
    }
}

TEST_F(ReferenceRegisters, ThrottlingReasonsOfTheCoresAndTheRing) {
    const Values v = collect("reasons", {"ia-throt-rsn", "ring-throt-rsn"}, {});
    ASSERT_FALSE(v.empty()) << m_log.all();
    const auto& cpu = v.at("CPU Throttling Reasons");
    expectAll(cpu.at("THERMAL"), "Reason", 3, "THERMAL");
    for (const char* reason : {"PROCHOT", "PL1", "PL2"}) {
        expectAll(cpu.at(reason), "Not Reason", 3, reason);
    }
    EXPECT_EQ(v.at("Filtered CPU Throttling Reasons").size(), 1u);
    expectAll(v.at("Filtered CPU Throttling Reasons").at("THERMAL"), "Reason", 3, "filtered THERMAL");
    expectAll(v.at("Ring Throttling Reasons").at("PL1"), "Reason", 3, "ring PL1");
    expectAll(v.at("Ring Throttling Reasons").at("THERMAL"), "Not Reason", 3, "ring THERMAL");
}

TEST_F(ReferenceRegisters, HwpCapabilitiesAndDesiredPerformance) {
    const Values v = collect("hwp", {"hw-cpu-hwp"}, {});
    ASSERT_FALSE(v.empty()) << m_log.all();
    const std::map<std::string, std::string> expected{{"HWP Capabilities - Highest_Performance", "3000"},
                                                      {"HWP Capabilities - Guaranteed_Performance", "2400"},
                                                      {"HWP Capabilities - Most-Efficient_Performance", "1200"},
                                                      {"HWP Capabilities - Lowest_Performance", "400"},
                                                      {"HWP Capabilities - Desired_Performance", "2000"}};
    EXPECT_EQ(v.size(), expected.size()) << m_log.all();
    for (const auto& [metric, value] : expected) {
        ASSERT_EQ(v.count(metric), 1u) << metric;
        const auto& threads = v.at(metric);
        EXPECT_EQ(threads.size(), 4u) << metric;
        for (const auto& [thread, values] : threads) {
            expectAll(values, value, 3, metric + " " + thread);
        }
    }
}

}  // namespace
