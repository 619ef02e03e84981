// System information with the core plug-in library loaded from an engine
// directory: on the reference simulated machine (CPUID table, simulated driver
// and fake system tree of its profile), and on this machine's own interfaces
// with no stand-in selected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"
#include "utils/path_root.h"

namespace fs = std::filesystem;

namespace {

class CoreLibraryPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        m_dir = fs::path(hxtest::scratchDir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_dir / "plugins");
        fs::create_directories(m_dir / "configs");
        fs::copy_file(HX_CORE_LIBRARY, m_dir / "plugins" / "libHXCore.so");
        fs::copy_file(fs::path(HX_ENGINE_CONFIGS) / "HalvorixConfig.txt", m_dir / "configs" / "HalvorixConfig.txt");
        fs::copy(HX_ENGINE_COUNTER_LAYOUTS, m_dir / "xml_configs", fs::copy_options::recursive);
    }
    void TearDown() override {
        if (m_controller != nullptr) {
            m_controller->destroy();
        }
        m_controller.reset();
        pwr::HXConfigFileParser::instance()->destroy();
        delete g_pluginEnvironment;
        g_pluginEnvironment = m_saved;
        unsetenv("HX_SIM_PROFILE");
        unsetenv("HX_SIM_DRIVER");
    }

    // Loads the library, then reads the system information from the engine's configuration.
    int getSystemInfo() {
        m_controller = std::make_unique<Controller>();
        m_controller->initEnv(&m_log, nullptr, nullptr, m_dir.string());
        g_pluginEnvironment->debugLevel = m_debugLevel;
        if (m_controller->init() != 0) {
            ADD_FAILURE() << "init failed\n" << m_log.all();
            return -2;
        }
        return querySystemAgain();
    }
    // The system information read with the loaded controller; once more, as a collection's
    // configuration and start do, into the same system record.
    int querySystemAgain() {
        std::vector<std::string> outputConfigs;
        std::vector<std::string> configs;
        std::vector<std::string> paths;
        m_controller->getConfigFiles(outputConfigs, configs, paths);
        return m_controller->getSystemInfo(m_info, m_system, configs, true, nullptr);
    }
    // What a session's end releases; the next getSystemInfo starts a new one.
    void endSession() {
        m_controller->destroy();
        m_controller.reset();
        pwr::HXConfigFileParser::instance()->destroy();
        delete g_pluginEnvironment;
        g_pluginEnvironment = nullptr;
        m_system = pwr::SystemMetadata();
        m_info.clear();
    }
    std::string log() const { return m_log.all(); }

    hxtest::RecordingLogger m_log;
    int m_debugLevel = 1;
    PluginEnvironment* m_saved = nullptr;
    fs::path m_dir;
    std::unique_ptr<Controller> m_controller;
    pwr::SystemMetadata m_system;
    std::string m_info;
};

TEST_F(CoreLibraryPlatform, IdentifiesTheReferenceSimulatedMachine) {
    fs::copy(HX_REFERENCE_SYSROOT, pwr::sysRoot(), fs::copy_options::recursive | fs::copy_options::skip_existing);
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    ASSERT_EQ(getSystemInfo(), 0) << log();
    EXPECT_NE(log().find("\nPlatform specification: CPU=0x6.0xaa.0x4 PCH=0x7a84 Vexiq(R) PMT=0x3072005\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
    EXPECT_EQ(m_system.platformName, "FMS=MARBLE,PCH=MARPCHLP,PMT=AST");
    const pwr::CPUMetadata* cpu = m_system.getCPUMetadata();
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->getCPUTopology().getNumThreads(), 4u);
    for (const char* line : {"FMS: 0x6.0xaa.0x4\n", "Platform name: FMS=MARBLE,PCH=MARPCHLP,PMT=AST\n",
                             "OS name: Linux\n", "\tCPU => 0x6.0xaa.0x4\n", "\tVexiq(R) PMT => 0x3072005\n",
                             "Package Type: EXTERNAL\n"}) {
        EXPECT_NE(m_info.find(line), std::string::npos) << line << "\n" << m_info;
    }
    // The report header names the telemetry platform whose metrics the reports hold.
    const std::string header = m_system.getSystemHWHeader();
    EXPECT_NE(header.find("\nVexiq(R) PMT: Aster SoCN (0x03072005, 0x03072105)"), std::string::npos) << header;
    EXPECT_EQ(header.find("Unsupported"), std::string::npos) << header;
    // A run on the simulated machine says so on standard error and in the header.
    const std::string simulated =
        std::string("Simulated platform: kernel driver and processor from the platform profile ") + HX_REFERENCE_PROFILE;
    EXPECT_EQ(header.rfind("\n" + simulated + "\n", 0), 0u) << header;
    EXPECT_NE(log().find("Note: this run measures the simulated platform: kernel driver and processor from the "
                         "platform profile " +
                         std::string(HX_REFERENCE_PROFILE)),
              std::string::npos)
        << log();
}

// The machine is queried again at each configuration and start of a collection,
// and again in every later session of a host that keeps the engine loaded: every
// query names the telemetry platform, by which its capabilities are offered.
TEST_F(CoreLibraryPlatform, EveryQueryNamesTheTelemetryPlatform) {
    fs::copy(HX_REFERENCE_SYSROOT, pwr::sysRoot(), fs::copy_options::recursive | fs::copy_options::skip_existing);
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    const std::string specification = "\nPlatform specification: CPU=0x6.0xaa.0x4 PCH=0x7a84 Vexiq(R) PMT=0x3072005\n";
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        for (int query = 1; query <= 2; ++query) {
            SCOPED_TRACE("query " + std::to_string(query));
            const size_t from = log().size();
            ASSERT_EQ(query == 1 ? getSystemInfo() : querySystemAgain(), 0) << log();
            EXPECT_NE(log().find(specification, from), std::string::npos) << log().substr(from);
            EXPECT_EQ(m_system.platformName, "FMS=MARBLE,PCH=MARPCHLP,PMT=AST");
            EXPECT_NE(m_info.find("\tVexiq(R) PMT => 0x3072005\n"), std::string::npos) << m_info;
        }
        endSession();
    }
}

// Without the driver no chipset can be read, so identification stops there.
TEST_F(CoreLibraryPlatform, ThisMachineWithoutStandInsFailsCleanly) {
    m_debugLevel = 2;
    ASSERT_EQ(getSystemInfo(), -1) << log();
    const size_t reason = log().find("WARNING: PCH specifier couldn't retrieve PCH device ID\n");
    ASSERT_NE(reason, std::string::npos) << log();
    EXPECT_NE(log().find("WARNING: ERROR retrieving arch details!\n", reason), std::string::npos) << log();
    EXPECT_EQ(log().find("Platform specification:"), std::string::npos) << log();
    EXPECT_TRUE(m_system.platformName.empty());
}

}  // namespace
