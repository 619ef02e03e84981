#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <memory>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "managers/testing/fake_discovery.h"
#include "plugins/emulation_specifiers.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"

namespace fs = std::filesystem;

namespace {

using hxtest::FakeDiscovery;

std::string uuid(int n) {
    const std::string digits = std::to_string(n);
    return "5e7a2c10-3b44-4d1e-8f90-" + std::string(12 - digits.size(), '0') + digits;
}

constexpr const char* c_platforms =
    "ALL_MODEL_SKU_CONSTANT_VALUE=0x10\n"
    "KESTRA_MODEL_FMS_CONSTANT_VALUE=6.140\n"
    "NIMBUS_MODEL_FMS_CONSTANT_VALUE=6.122\n"
    "KESTRA-P_MODEL_PCH_CONSTANT_VALUE=0x1234\n"
    "KESTRA-Q_MODEL_PCH_CONSTANT_VALUE=0x5678\n"
    "KESTRA-Z_MODEL_EXTRA_CONSTANT_VALUE=zed\n";

// An INIT message of the CPU-DETAILS tag whose read answers (name, value).
std::string detail(const std::string& platform, const std::string& name, const std::string& value) {
    const std::string prefix = platform + "_CPU-DETAILS_" + name;
    return prefix + "_FAKE_ADDRESS=" + value + "\n" + prefix + "_MSG_READ-WHEN=INIT\n";
}

// An entry whose platform names come from a fixed answer rather than the configuration.
class ScriptedEntry : public pwr::PlatformMetadata {
public:
    ScriptedEntry(const std::string& key, const std::string& displayName, bool lookupSucceeds,
                  std::vector<std::string> names, std::vector<std::string> valuesAfterLookup)
        : PlatformMetadata(key, displayName, ""),
          m_lookupSucceeds(lookupSucceeds),
          m_names(std::move(names)),
          m_valuesAfterLookup(std::move(valuesAfterLookup)) {}
    std::unique_ptr<pwr::PlatformMetadata> clone() const override { return std::make_unique<ScriptedEntry>(*this); }
    bool getPlatformNames(pwr::HXConfigFileParser*, std::vector<std::string>& names, pwr::SystemMetadata&) override {
        values() = m_valuesAfterLookup;
        names.insert(names.end(), m_names.begin(), m_names.end());
        return m_lookupSucceeds;
    }

private:
    bool m_lookupSucceeds;
    std::vector<std::string> m_names;
    std::vector<std::string> m_valuesAfterLookup;
};

// Publishes a scripted entry of type 4 during identification (after the manager's pruning it has no values).
class ScriptedDiscovery : public FakeDiscovery {
public:
    ScriptedDiscovery(const std::string& id, std::vector<std::string>& log, ScriptedEntry entry)
        : FakeDiscovery(id, "scripted", log), m_entry(std::move(entry)) {}
    int discoverPlatformDetails(pwr::SystemMetadata& system, const pwr::EmulationSpecifiers& emulation) override {
        system.setPlatformMetadata(static_cast<pwr::PlatformMetadataType>(4), m_entry.clone());
        return FakeDiscovery::discoverPlatformDetails(system, emulation);
    }

private:
    ScriptedEntry m_entry;
};

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        m_dir = fs::path(hxtest::scratchDir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_dir / "plugins");
        m_controller = std::make_unique<Controller>();
        m_controller->initEnv(&m_log, nullptr, nullptr, m_dir.string());
        ASSERT_EQ(m_controller->init(), 0);
        g_pluginEnvironment->debugLevel = 1;
        m_controller->registerPlugin(&m_collector);
        m_cpu.publishCpu(6, 0x8c, 1, "0x6.0x8c.0x1");
        m_pch.publish(pwr::PLATFORM_PCH, "PCH", "PCH", {"4660", "0x5678"}, false);
        m_controller->registerPlugin(&m_cpu);
        m_controller->registerPlugin(&m_pch);
    }
    void TearDown() override {
        m_controller->destroy();
        m_controller.reset();
        pwr::HXConfigFileParser::instance()->destroy();
        delete g_pluginEnvironment;
        g_pluginEnvironment = m_saved;
    }

    int run(const std::string& extraConfig, const pwr::EmulationSpecifiers* emulation = nullptr) {
        const fs::path path = m_dir / "HalvorixConfig.txt";
        std::ofstream(path) << c_platforms << extraConfig;
        m_files = {path.string()};
        return m_controller->getSystemInfo(m_info, m_system, m_files, true, emulation);
    }
    std::string log() const { return m_log.all(); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    hxtest::RecordingLogger m_log;
    std::vector<std::string> m_steps;
    hxtest::FakeReadCollector m_collector{uuid(1)};
    FakeDiscovery m_cpu{uuid(2), "cpu", m_steps, "CPU-DETAILS"};
    FakeDiscovery m_pch{uuid(3), "pch", m_steps, "PCH-DETAILS"};
    PluginEnvironment* m_saved = nullptr;
    fs::path m_dir;
    std::unique_ptr<Controller> m_controller;
    pwr::SystemMetadata m_system;
    std::vector<std::string> m_files;
    std::string m_info;
};

TEST_F(SystemInfoTest, IdentifiesThePlatformAndDescribesTheSystem) {
    ASSERT_EQ(run(detail("KESTRA", "GT-ID", "0x59120000")), 0) << log();
    EXPECT_TRUE(logged("\nPlatform specification: CPU=0x6.0x8c.0x1 PCH=0x1234,0x5678\n")) << log();
    EXPECT_TRUE(logged("Vexiq(R) Halvorix for Linux* OS Version ")) << log();
    EXPECT_LT(log().find("Vexiq(R) Halvorix for Linux"), log().find("Platform specification:"));
    EXPECT_FALSE(logged("NOTE:")) << log();
    EXPECT_EQ(m_system.platformName, "FMS=KESTRA,PCH=KESTRA-P,PCH=KESTRA-Q");
    EXPECT_EQ(m_system.platformSpecifiers,
              (std::vector<std::pair<std::string, std::string>>{{"CPU", "0x6.0x8c.0x1"}, {"PCH", "4660"},
                                                                {"PCH", "0x5678"}}));
    EXPECT_EQ(m_system.osName, "Linux");
    EXPECT_FALSE(m_system.hostName.empty());
    EXPECT_EQ(m_system.packageType, "EXTERNAL");
    EXPECT_EQ(m_system.appVersion >> 16, 2025u);
    EXPECT_EQ(m_system.igfxId, 0x5912u);
    EXPECT_EQ(m_controller->getPlatformStatus(), 0u);
    EXPECT_EQ(g_pluginEnvironment->cpuTopology, &m_system.getCPUMetadata()->getCPUTopology());
    ASSERT_NE(g_pluginEnvironment->referenceClock, nullptr);
    for (const char* line : {"FMS: 0x6.0x8c.0x1\n", "Platform name: FMS=KESTRA,PCH=KESTRA-P,PCH=KESTRA-Q\n",
                             "OS name: Linux\n", "Package Type: EXTERNAL\n", "\tCPU => 0x6.0x8c.0x1\n",
                             "\tPCH => 4660\n", "Host name: "}) {
        EXPECT_NE(m_info.find(line), std::string::npos) << line << "\n" << m_info;
    }
    // The discovery steps ran in the controller's order.
    std::vector<std::string> steps = m_steps;
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].substr(steps[0].find(' ')), " identify");
    EXPECT_EQ(steps[1].substr(steps[1].find(' ')), " identify");
    EXPECT_EQ(steps[2], "cpu advanced");  // no PCH-DETAILS message: the chipset plug-in is skipped
    EXPECT_EQ(steps[3].substr(steps[3].find(' ')), " topology");
    EXPECT_EQ(steps[4].substr(steps[4].find(' ')), " topology");
    // The INIT message that all three platform items share is read for each of them.
    EXPECT_EQ(m_cpu.received,
              (hxtest::Pairs{{"GT-ID", "0x59120000"}, {"GT-ID", "0x59120000"}, {"GT-ID", "0x59120000"}}));

    // A second run rebuilds the identification rather than adding to it.
    const std::string first = m_info;
    ASSERT_EQ(run(detail("KESTRA", "GT-ID", "0x59120000")), 0) << log();
    EXPECT_EQ(m_system.platformName, "FMS=KESTRA,PCH=KESTRA-P,PCH=KESTRA-Q");
    EXPECT_EQ(m_system.platformSpecifiers.size(), 3u);
    EXPECT_EQ(m_info, first);
}

TEST_F(SystemInfoTest, EmulationNotesComeInTheOrderFmsPchPmt) {
    const pwr::EmulationSpecifiers none;
    ASSERT_EQ(run("", &none), 0) << log();
    EXPECT_FALSE(logged("NOTE:")) << log();
    const pwr::EmulationSpecifiers all{"6.140", "0x1a=0x2b", "0x1234"};
    ASSERT_EQ(run("", &all), 0) << log();
    const size_t fms = log().find("NOTE: Emulating FMS with value 6.140\n");
    const size_t pch = log().find("NOTE: Emulating PCH with value 0x1234\n");
    const size_t pmt = log().find("NOTE: Emulating PMT with value 0x1a=0x2b\n");
    ASSERT_NE(pmt, std::string::npos) << log();
    EXPECT_LT(fms, pch);
    EXPECT_LT(pch, pmt);
    const auto& queued = g_pluginEnvironment->queuedTextMessages;
    EXPECT_NE(std::find(queued.begin(), queued.end(), "NOTE: Emulating PMT with value 0x1a=0x2b"), queued.end());
}

struct FailureCase {
    const char* label;
    int cpuIdentify;
    const char* cpuFms;
    const char* emulatedPmt;
    std::vector<std::string> lines;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class SystemInfoFailure : public SystemInfoTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SystemInfoFailure, IsReportedAndAnswersMinusOne) {
    const FailureCase& c = GetParam();
    g_pluginEnvironment->debugLevel = 2;
    m_cpu.answers["identify"] = c.cpuIdentify;
    m_cpu.publishCpu(0x1a, 2, 0, c.cpuFms);
    const pwr::EmulationSpecifiers emulation{"", c.emulatedPmt, ""};
    EXPECT_EQ(run("", &emulation), -1) << log();
    size_t position = 0;
    for (const std::string& line : c.lines) {
        const size_t found = log().find(line, position);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log();
        position = found + line.size();
    }
    EXPECT_FALSE(logged("Platform specification:")) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemInfoFailure,
    ::testing::Values(
        FailureCase{"UnsupportedCpu",
                    0,
                    "0x1a.0x2.0x0",
                    "",
                    {"WARNING: Unsupported CPU specifier detected: 0x1a.0x2.0x0\n",
                     "FATAL: Collections are not possible because a required platform component is not supported.\n",
                     "WARNING: ERROR retrieving arch details!\n"}},
        FailureCase{"FailingPlugin", -1, "0x6.0x8c.0x1", "", {"WARNING: ERROR retrieving arch details!\n"}},
        FailureCase{"InvalidEmulatedPmt",
                    0,
                    "0x6.0x8c.0x1",
                    "nonsense",
                    {"FATAL: told to emulate invalid PMT nonsense\n", "WARNING: ERROR retrieving arch details!\n"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

TEST_F(SystemInfoTest, UnparsableConfigurationIsFatal) {
    EXPECT_EQ(run("KESTRA_MODEL_FMS_CONSTANT_VALUE=not-an-fms\n"), -1);
    EXPECT_TRUE(logged("FATAL: ERROR parsing config files\n")) << log();
    EXPECT_TRUE(m_steps.empty());
}

struct ComponentCase {
    const char* label;
    const char* displayName;
    bool lookupSucceeds;
    std::vector<std::string> names;
    std::vector<std::string> values;
    int result;
    uint32_t status;
    const char* platformName;
    const char* notice;  // expected text, or empty for none
};

void PrintTo(const ComponentCase& c, std::ostream* out) { *out << c.label; }

class FurtherComponents : public SystemInfoTest, public ::testing::WithParamInterface<ComponentCase> {};

TEST_P(FurtherComponents, AreNamedAfterTheDiscoveredOnesOrReported) {
    const ComponentCase& c = GetParam();
    g_pluginEnvironment->debugLevel = 2;
    ScriptedDiscovery scripted(uuid(9), m_steps, ScriptedEntry("EXTRA", c.displayName, c.lookupSucceeds, c.names,
                                                                c.values));
    m_controller->registerPlugin(&scripted);
    EXPECT_EQ(run(""), c.result) << log();
    m_controller->unregisterPlugin(&scripted);
    EXPECT_EQ(m_controller->getPlatformStatus(), c.status);
    EXPECT_EQ(m_system.platformName, c.platformName);
    if (*c.notice != '\0') {
        EXPECT_TRUE(logged(std::string(c.notice) + "\n")) << log();
    } else {
        EXPECT_FALSE(logged("WARNING: unsupported ")) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FurtherComponents,
    ::testing::Values(
        ComponentCase{"TwoNamesTwoItems", "EXTRA", true, {"KESTRA-Z", "KESTRA-Y"}, {"7"}, 0, 0,
                      "FMS=KESTRA,PCH=KESTRA-P,PCH=KESTRA-Q,EXTRA=KESTRA-Z,EXTRA=KESTRA-Y", ""},
        ComponentCase{"UnsupportedDecimalValueInHex", "PMT", true, {}, {"4660", "5"}, 0, 0x2,
                      "FMS=KESTRA,PCH=KESTRA-P,PCH=KESTRA-Q", "WARNING: unsupported PMT detected: 0x1234"},
        ComponentCase{"UnsupportedChipsetIsSilent", "PCH", true, {}, {"0x99"}, 0, 0x2,
                      "FMS=KESTRA,PCH=KESTRA-P,PCH=KESTRA-Q", ""},
        ComponentCase{"UnsupportedWithoutValues", "PMT", true, {}, {}, 0, 0x2,
                      "FMS=KESTRA,PCH=KESTRA-P,PCH=KESTRA-Q", ""}),
    [](const ::testing::TestParamInfo<ComponentCase>& info) { return std::string(info.param.label); });

TEST_F(SystemInfoTest, FurtherEntryIsNamedWhenThereIsNoChipsetEntry) {
    m_controller->unregisterPlugin(&m_pch);
    ScriptedDiscovery scripted(uuid(9), m_steps, ScriptedEntry("EXTRA", "EXTRA", true, {"KESTRA-Z"}, {"7"}));
    m_controller->registerPlugin(&scripted);
    EXPECT_EQ(run(""), 0) << log();
    m_controller->unregisterPlugin(&scripted);
    EXPECT_EQ(m_system.platformName, "FMS=KESTRA,EXTRA=KESTRA-Z");
    EXPECT_TRUE(logged("\nPlatform specification: CPU=0x6.0x8c.0x1 EXTRA=0x7\n")) << log();
}

TEST_F(SystemInfoTest, FailedLookupIsFatal) {
    ScriptedDiscovery scripted(uuid(9), m_steps, ScriptedEntry("EXTRA", "EXTRA", false, {}, {}));
    m_controller->registerPlugin(&scripted);
    g_pluginEnvironment->debugLevel = 2;
    EXPECT_EQ(run(""), -1);
    m_controller->unregisterPlugin(&scripted);
    const size_t warning = log().find("WARNING: ERROR retrieving platform name\n");
    ASSERT_NE(warning, std::string::npos) << log();
    EXPECT_NE(log().find("FATAL: Error retrieving platform specifiers\n", warning), std::string::npos) << log();
}

struct DetailCase {
    const char* label;
    std::string details;
    const char* cpuFms;  // for the CPU entry, "6.140" or "6.122"
    uint32_t igfxId;
    uint8_t igfxCapable;
    uint8_t edram;
    const char* driverVersion;
    std::vector<std::string> writes;
    std::vector<std::string> lines;    // expected in the log
    std::vector<std::string> absent;   // never in the log
};

void PrintTo(const DetailCase& c, std::ostream* out) { *out << c.label; }

class AdvancedDetails : public SystemInfoTest, public ::testing::WithParamInterface<DetailCase> {};

TEST_P(AdvancedDetails, ComeFromTheInitResults) {
    const DetailCase& c = GetParam();
    g_pluginEnvironment->debugLevel = 2;
    if (std::string(c.cpuFms) == "6.122") {
        m_cpu.publishCpu(6, 122, 0, "0x6.0x7a.0x0");
    }
    m_collector.driverVersion = c.driverVersion;
    ASSERT_EQ(run(c.details), 0) << log();
    EXPECT_EQ(m_system.igfxId, c.igfxId);
    EXPECT_EQ(m_system.igfxCapable, c.igfxCapable);
    EXPECT_EQ(m_system.edramState, c.edram);
    EXPECT_EQ(m_collector.writes, c.writes);
    for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line << "\n" << log();
    for (const std::string& line : c.absent) EXPECT_FALSE(logged(line)) << line << "\n" << log();
}

const char* const c_noEdram = "WARNING: could not retrieve EDRAM-CAP parameters, assuming no EDRAM present!\n";
const char* const c_noBars = "WARNING: Either driver not present or driver does not support setting TELEM BARS\n";
const char* const c_barsFailed = "WARNING: Failed to copy telem bar config to driver.";
const std::string c_edramPresent = detail("KESTRA", "EDRAM-CAP", "0x3");
const std::string c_threeBars = detail("KESTRA", "TELEM-MCHBAR", "0x10") + detail("KESTRA", "TELEM-IPC1BAR", "32") +
                                detail("KESTRA", "TELEM-SSRAMBAR", "0xfee00000");
const char* const c_v2_9 = "8590524416";   // 2.9.0
const char* const c_v2_10 = "8590589952";  // 2.10.0

INSTANTIATE_TEST_SUITE_P(
    Cases, AdvancedDetails,
    ::testing::Values(
        DetailCase{"LowGraphicsIdMeansNone", detail("KESTRA", "GT-ID", "0xFFFF") + c_edramPresent, "6.140", 0, 0, 0,
                   "", {}, {}, {c_noEdram}},
        DetailCase{"GraphicsIdInUpperHalf", detail("KESTRA", "GT-ID", "0x59120007") + c_edramPresent, "6.140",
                   0x5912, 1, 0, "", {}, {}, {}},
        DetailCase{"EnableBitTakenModulo32",
                   detail("KESTRA", "IGFX-ENABLE-CHECK-READ", "0x100") +
                       detail("KESTRA", "IGFX-ENABLE-CHECK-BIT-POSITION", "40"),
                   "6.140", 0, 1, 1, "", {}, {c_noEdram}, {}},
        DetailCase{"EnableBitClearOverridesGraphicsId",
                   detail("KESTRA", "GT-ID", "0x59120000") + detail("KESTRA", "IGFX-ENABLE-CHECK-READ", "0x100") +
                       detail("KESTRA", "IGFX-ENABLE-CHECK-BIT-POSITION", "7"),
                   "6.140", 0x5912, 0, 1, "", {}, {}, {}},
        DetailCase{"EdramCapabilityBitClear", detail("KESTRA", "EDRAM-CAP", "2"), "6.140", 0, 0, 1, "", {}, {},
                   {c_noEdram}},
        DetailCase{"EdramUnreadable", detail("KESTRA", "EDRAM-CAP", "0xFFFFFFFF"), "6.140", 0, 0, 1, "", {},
                   {c_noEdram}, {}},
        DetailCase{"SmallCoreEdramUndetermined", detail("NIMBUS", "GT-ID", "0"), "6.122", 0, 0, 2, "", {}, {},
                   {c_noEdram}},
        DetailCase{"TwoBarsSendNothing",
                   detail("KESTRA", "TELEM-MCHBAR", "1") + detail("KESTRA", "TELEM-IPC1BAR", "2") + c_edramPresent,
                   "6.140", 0, 0, 0, c_v2_10, {}, {}, {c_noBars, c_barsFailed}},
        DetailCase{"RepeatedBarIsNotThreeBars",
                   detail("KESTRA", "TELEM-MCHBAR", "1") + detail("KESTRA", "TELEM-MCHBAR-2", "2") +
                       detail("KESTRA", "TELEM-IPC1BAR", "3") + c_edramPresent,
                   "6.140", 0, 0, 0, c_v2_10, {}, {}, {c_noBars, c_barsFailed}},
        DetailCase{"OldDriverKeepsTheBars", c_threeBars + c_edramPresent, "6.140", 0, 0, 0, c_v2_9, {}, {c_noBars},
                   {}},
        DetailCase{"NoDriverKeepsTheBars", c_threeBars + c_edramPresent, "6.140", 0, 0, 0, "", {}, {c_noBars}, {}},
        DetailCase{"BarsWrittenToTheDriver", c_threeBars + c_edramPresent, "6.140", 0, 0, 0, c_v2_10,
                   {"IMMEDIATE IOCTL 1074291726 W 16,32,4276092928"}, {}, {c_noBars, c_barsFailed}},
        DetailCase{"FailingReadLeavesTheOthers",
                   detail("KESTRA", "BROKEN", "fail") + detail("KESTRA", "GT-ID", "0x12340000") + c_edramPresent,
                   "6.140", 0x1234, 1, 0, "", {},
                   {"2WARNING: ERROR retrieving init values from message BROKEN for advanced arch detail retrieval!\n"},
                   {}}),
    [](const ::testing::TestParamInfo<DetailCase>& info) { return std::string(info.param.label); });

TEST_F(SystemInfoTest, AdvancedDetailsAnswerWhatWentWrong) {
    ASSERT_EQ(run(detail("KESTRA", "GT-ID", "0x59120000") + detail("KESTRA", "BROKEN", "fail")), 0) << log();
    pwr::HXConfigFileParser* parser = pwr::HXConfigFileParser::instance();
    EXPECT_EQ(m_controller->retrieveAdvancedArchDetails_i(parser, m_system), -2);  // one INIT read failed

    m_cpu.answers["topology"] = 1;
    EXPECT_EQ(m_controller->retrieveAdvancedArchDetails_i(parser, m_system), -2);
    EXPECT_TRUE(logged("FATAL: couldn't retrieve CPU topology!\n")) << log();

    m_system.setPlatformMetadata(pwr::PLATFORM_CPU, nullptr);
    EXPECT_EQ(m_controller->retrieveAdvancedArchDetails_i(parser, m_system), 1);
    EXPECT_TRUE(logged("ERROR: Couldn't obtain CPU Metadata!\n")) << log();

    m_system.platformName = "FMS=NIMBUS";  // no CPU-DETAILS messages
    EXPECT_EQ(m_controller->retrieveAdvancedArchDetails_i(parser, m_system), -1);
}

TEST_F(SystemInfoTest, DriverVersionIsRecordedFromTheDriver) {
    const struct {
        const char* answer;  // the driver's version read, "" when no driver answers
        uint32_t recorded;
    } cases[] = {
        {"", 0},
        {c_v2_10, 0x20A00},
        {"8609595393", 0x2FF01},  // 2.300.1: a minor number beyond one byte is not wrapped
    };
    for (const auto& c : cases) {
        m_collector.driverVersion = c.answer;
        m_system.driverVersion = 0x10101;
        ASSERT_EQ(run(""), 0) << log();
        EXPECT_EQ(m_system.driverVersion, c.recorded) << c.answer;
    }
}

TEST_F(SystemInfoTest, FailedBarWriteIsReportedWithoutFailing) {
    m_collector.driverVersion = c_v2_10;
    m_collector.writeAnswer = -1;
    ASSERT_EQ(run(c_threeBars), 0) << log();
    EXPECT_EQ(m_collector.writes.size(), 1u);
    EXPECT_TRUE(logged("WARNING: Failed to copy telem bar config to driver. Telemetry data collection will not work "
                       "properly.\n"))
        << log();
}

TEST_F(SystemInfoTest, DiscontinuedTelemetryIsReportedOncePerDevice) {
    g_pluginEnvironment->loadedPMTGUIDs = {0x03072005, 0x03072105, 0x77, 0x03086100};
    g_pluginEnvironment->discontinuedPMTGUIDs["AST"] = {0x03072005, 0x03072105};
    g_pluginEnvironment->discontinuedPMTGUIDs["ZED"] = {0x77};
    g_pluginEnvironment->addSupportedPMTPlatformGUID("AST", 0x1a2bface);
    g_pluginEnvironment->addSupportedPMTPlatformGUID("AST", 0xbeef);
    m_controller->reportDiscontinuedPMTGUIDs_i();
    const std::string expected =
        "WARNING: Discontinued Vexiq(R) PMT GUID detected: 'Unsupported'. Features reliant on this PMT endpoint will "
        "not be collected. Supported GUID(s) for this PMT endpoint: \n"
        "WARNING: Discontinued Vexiq(R) PMT GUID detected: 'Aster SoCN (0x03072005, 0x03072105)'. Features reliant "
        "on this PMT endpoint will not be collected. Supported GUID(s) for this PMT endpoint: 0x1A2BFACE 0xBEEF \n";
    EXPECT_EQ(log(), expected + "\n");
    EXPECT_EQ(g_pluginEnvironment->queuedTextMessages.back(), expected);
}

}  // namespace
