// The core library's discovery plug-ins identify the reference simulated machine
// through the controller: CPUID table and simulated driver of its profile, the
// engine's shipped platform definitions.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "collectors/constant_collector.h"
#include "controller/controller.h"
#include "cpuid/cpuid_table.h"
#include "driver/driver_transport.h"
#include "fake_tree.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "linux_cpu_discovery_plugin/linux_cpu_discovery_plugin.h"
#include "pch_discovery_plugin/pch_discovery_plugin.h"
#include "plugins/emulation_specifiers.h"
#include "simdriver/simulated_driver.h"
#include "system/pch_metadata.h"
#include "system/system_metadata.h"
#include "topology_test_util.h"
#include "utils/hx_config_file_parser.h"

namespace {

namespace fs = std::filesystem;

// Sets up one simulated machine for each test: driver and CPUID table come from the same profile,
// so the two agree, and four plug-ins are registered with a real controller. The transport, the
// CPUID source and the plug-in environment are global, so TearDown has to put them back for the
// tests that follow.
class ReferencePlatform : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_driver = hxsim::SimulatedDriver::fromProfileFile(HX_REFERENCE_PROFILE, error);
        ASSERT_TRUE(m_driver) << error;
        // Ends any connection left from before, so that this test's first use of the driver goes
        // through the transport installed next.
        driverConnection().finalize();
        pwr::installDriverTransport(m_driver);
        auto table = hxsim::CpuidTable::fromProfileFile(HX_REFERENCE_PROFILE, error);
        ASSERT_TRUE(table) << error;
        m_cpuid = std::make_unique<ScopedCpuidTable>(table);

        // Must be saved before the controller sets up its environment: TearDown deletes the one
        // then in place and puts this pointer back.
        m_saved = g_pluginEnvironment;
        const fs::path dir = fs::path(hxtest::scratchDir()) / "reference-platform";
        fs::create_directories(dir / "plugins");
        m_controller = std::make_unique<Controller>();
        m_controller->initEnv(&m_log, nullptr, nullptr, dir.string());
        ASSERT_EQ(m_controller->init(), 0);
        // Level 2 lets warnings through to m_log, where the refusal test looks for them.
        g_pluginEnvironment->debugLevel = 2;
        m_collector = std::make_unique<HXKernelCollector>();
        // The processor plug-in takes the collector by reference, so the collector is made first.
        // Its member is also declared first and is therefore destroyed later.
        m_cpu = std::make_unique<LinuxCPUDiscoveryPlugin>(*m_collector);
        m_pch = std::make_unique<PCHDiscoveryPlugin>();
        m_constant = std::make_unique<CONSTANTCollector>();
        // The casts give the braced list one element type, without which the loop would not
        // compile. The controller gets plain pointers; the fixture keeps ownership.
        for (Plugin* plugin : {static_cast<Plugin*>(m_constant.get()), static_cast<Plugin*>(m_collector.get()),
                               static_cast<Plugin*>(m_cpu.get()), static_cast<Plugin*>(m_pch.get())}) {
            ASSERT_EQ(m_controller->registerPlugin(plugin), 0);
        }
    }
    void TearDown() override {
        // The controller goes first, while the plug-ins registered with it still exist; they are
        // destroyed with the fixture, after TearDown. The environment is deleted only once
        // controller and parser are done with it.
        m_controller->destroy();
        m_controller.reset();
        pwr::HXConfigFileParser::instance()->destroy();
        delete g_pluginEnvironment;
        g_pluginEnvironment = m_saved;
        // The connection is closed while its transport is still installed; the other order would
        // leave it open across the change.
        driverConnection().finalize();
        pwr::installDriverTransport(nullptr);
    }
    // Identifies the machine once. Without emulation the processor is the one of the profile.
    // Results go into m_system, which lives for the whole test, so a second call works on the
    // entries of the first.
    int run(const pwr::EmulationSpecifiers* emulation = nullptr) {
        std::vector<std::string> files = {HX_ENGINE_CONFIG};
        return m_controller->getSystemInfo(m_info, m_system, files, true, emulation);
    }
    bool logged(const std::string& text) const { return m_log.all().find(text) != std::string::npos; }

    std::shared_ptr<hxsim::SimulatedDriver> m_driver;
    std::unique_ptr<ScopedCpuidTable> m_cpuid;
    hxtest::RecordingLogger m_log;
    PluginEnvironment* m_saved = nullptr;
    std::unique_ptr<Controller> m_controller;
    std::unique_ptr<HXKernelCollector> m_collector;
    std::unique_ptr<LinuxCPUDiscoveryPlugin> m_cpu;
    std::unique_ptr<PCHDiscoveryPlugin> m_pch;
    std::unique_ptr<CONSTANTCollector> m_constant;
    pwr::SystemMetadata m_system;
    std::string m_info;
};

// The processor's frequencies come from the INIT readings of the shipped
// definitions and the crystal clock leaf; a second identification (before the
// next collection) replaces every entry rather than adding to it.
TEST_F(ReferencePlatform, DetailsComeFromInitReadingsAndEntriesAreReplaced) {
    // Both rounds share m_system. If the second one added entries, the values would hold two
    // specifiers and the PCH two components, and the exact comparisons would fail.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(run(), 0) << m_log.all();
        const pwr::CPUMetadata* cpu = m_system.getCPUMetadata();
        ASSERT_NE(cpu, nullptr);
        // Family, model and stepping in hexadecimal, joined by points.
        EXPECT_EQ(cpu->values(), std::vector<std::string>{"0x6.0xaa.0x4"});
        EXPECT_FLOAT_EQ(cpu->busFreqMHz, 100.0f);
        // The figures fit together: 400 and 2400 are 4 and 24 times the bus clock of 100 MHz.
        EXPECT_FLOAT_EQ(cpu->lfmFreqMHz, 400.0f);
        EXPECT_FLOAT_EQ(cpu->hfmFreqMHz, 2400.0f);
        EXPECT_FLOAT_EQ(cpu->baseOperatingFreqMHz, 2400.0f);
        EXPECT_EQ(cpu->getCPUTopology().getNumThreads(), 4u);
        // The cast gives null both when no PCH was found and when the entry has another type, so
        // the check below covers both.
        const auto* pch = dynamic_cast<const pwr::PCHMetadata*>(m_system.getPlatformMetadata(pwr::PLATFORM_PCH));
        ASSERT_NE(pch, nullptr);
        EXPECT_EQ(pch->values(), std::vector<std::string>{"0x7a84"});
        EXPECT_EQ(pch->components().size(), 1u);
    }
}

TEST_F(ReferencePlatform, UnknownEmulatedProcessorRefusesCollections) {
    // Only family and model are given; the warning prints the absent stepping as 0x0.
    const pwr::EmulationSpecifiers emulation{"0x1a.0x2", "", ""};
    EXPECT_EQ(run(&emulation), -1);
    EXPECT_TRUE(logged("WARNING: Unsupported CPU specifier detected: 0x1a.0x2.0x0\n")) << m_log.all();
    // The warning names the processor, while this second message gives the reason for the -1. Both
    // have to appear.
    EXPECT_TRUE(logged("FATAL: Collections are not possible because a required platform component is not "
                       "supported.\n"))
        << m_log.all();
}

}  // namespace
