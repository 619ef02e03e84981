// The engine set up as the collector interface sets it up, on one of the
// shipped simulated machines (the test binary is built once per machine): the
// engine directory holds the core plug-in library, the test suite's metric
// plug-in library and point-recording writer, the shipped configuration with one test feature added and
// the shipped report layout; CPUID answers from the machine's profile and the
// system files come from its fake tree. The fixtures that derive from it say
// whether the kernel driver is there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "system/system_metadata.h"

namespace e2e {

namespace fs = std::filesystem;
using Args = Controller::CommandLineArgs;

constexpr unsigned c_cpus = HX_E2E_CPUS;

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

class MachineTest : public ::testing::Test {
protected:
    // Whether the machine under test has its (simulated) kernel driver.
    virtual bool withDriver() const = 0;

    void SetUp() override {
        m_saved = g_pluginEnvironment;
        m_dir = fs::path(hxtest::scratchDir()) / "engine";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "plugins");
        fs::create_directories(m_dir / "configs");
        fs::create_directories(m_dir / "output_configs");
        fs::copy_file(HX_CORE_LIBRARY, m_dir / "plugins" / "libHXCore.so");
        fs::copy_file(HX_RUN_METRIC_LIBRARY, m_dir / "plugins" / "libhxrun_metric.so");
        // The writer of the format "cont-rec", which records every data point of the metrics.
        fs::copy_file(HX_RECORDER_LIBRARY, m_dir / "plugins" / "libhxcontinuous_recorder.so");
        fs::copy_file(HX_ENGINE_CONFIG, m_dir / "configs" / "HalvorixConfig.txt");
        std::ofstream(m_dir / "configs" / "e2e.txt") << c_testFeature;
        fs::copy_file(HX_ENGINE_OUTPUT_CONFIG, m_dir / "output_configs" / "HalvorixOutputConfig.txt");

        // The collector interface's order of calls at initialisation.
        m_controller = std::make_unique<Controller>();
        m_controller->initEnv(&m_log, nullptr, nullptr, m_dir.string());
        ASSERT_EQ(m_controller->init(), 0) << m_log.all();
        std::vector<std::string> paths;
        ASSERT_EQ(m_controller->getConfigFiles(m_outputConfigs, m_configs, paths), 0);
        if (withDriver()) {
            ASSERT_EQ(m_controller->checkAndLoadDriver(m_system), 0) << m_log.all();
        } else {
            ASSERT_NE(m_controller->checkAndLoadDriver(m_system), 0) << "no driver device in the fake tree";
        }
        std::string info;
        ASSERT_EQ(m_controller->getSystemInfo(info, m_system, m_configs, false, nullptr), 0) << m_log.all();
    }
    void TearDown() override {
        if (m_controller == nullptr) return;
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
    static std::set<unsigned> allCpus() {
        std::set<unsigned> cpus;
        for (unsigned cpu = 0; cpu < c_cpus; ++cpu) cpus.insert(cpu);
        return cpus;
    }
    PluginEnvironment* m_saved = nullptr;
    fs::path m_dir;
    hxtest::RecordingLogger m_log;
    std::unique_ptr<Controller> m_controller;
    pwr::SystemMetadata m_system;
    std::vector<std::string> m_configs;
    std::vector<std::string> m_outputConfigs;
};


}  // namespace e2e
