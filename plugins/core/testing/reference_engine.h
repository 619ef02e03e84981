// The engine as the collector interface sets it up on the reference simulated
// machine with its kernel driver: the engine directory holds the core plug-in
// library, the continuous recording writer ("cont-rec"), the shipped
// configuration and the shipped report layout. Collections of the core
// plug-ins' features run through it, and the recordings' point lines are read
// back field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "system/system_metadata.h"

namespace hxtest {

// The fields of a recording's "point|metric|timestamp|entity|state|value|duration"
// line; empty for any other line.
inline std::vector<std::string> pointFields(const std::string& line) {
    std::vector<std::string> fields;
    if (line.rfind("point|", 0) != 0) return fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
    if (fields.size() != 7) fields.clear();
    return fields;
}

class ReferenceEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace fs = std::filesystem;
        fs::copy(HX_REFERENCE_SYSROOT, sysroot(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
    }

    void SetUp() override {
        namespace fs = std::filesystem;
        m_saved = g_pluginEnvironment;
        m_dir = fs::path(scratchDir()) / "engine";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "plugins");
        fs::create_directories(m_dir / "configs");
        fs::create_directories(m_dir / "output_configs");
        fs::copy_file(HX_CORE_LIBRARY, m_dir / "plugins" / "libHXCore.so");
        fs::copy_file(HX_RECORDER_LIBRARY, m_dir / "plugins" / "libhxcontinuous_recorder.so");
        fs::copy_file(HX_ENGINE_CONFIG, m_dir / "configs" / "HalvorixConfig.txt");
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
        if (m_controller == nullptr) return;
        m_controller->destroy();
        m_controller.reset();
        delete g_pluginEnvironment;
        g_pluginEnvironment = m_saved;
        std::filesystem::remove_all(m_dir);
    }

    // A collection of `features` recorded by "cont-rec" into "<name>.rec".
    Controller::CommandLineArgs args(const std::string& name, std::vector<std::string> features) const {
        Controller::CommandLineArgs a;
        a.features = std::move(features);
        a.output = (m_dir / name).string();
        a.contextSwitchSampling = false;
        a.interval = 50;
        a.duration = 1;
        a.outputFormats = {"cont-rec"};
        return a;
    }

    PluginEnvironment* m_saved = nullptr;
    std::filesystem::path m_dir;
    RecordingLogger m_log;
    std::unique_ptr<Controller> m_controller;
    pwr::SystemMetadata m_system;
    std::vector<std::string> m_configs;
    std::vector<std::string> m_outputConfigs;
};

}  // namespace hxtest
