#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "collectors/constant_collector.h"
#include "cpuid/cpuid_table.h"
#include "driver/driver_transport.h"
#include "environment/plugin_environment.h"
#include "hx_configfile_parser/config_cap.h"
#include "hx_configfile_parser/parser.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "operations/input_msg.h"
#include "simdriver/simulated_driver.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"

namespace {

// The reference simulated machine's identity as discovery reports it: the FMS
// text of CPUID leaf 1 and the chipset device id behind PCI 0:31.0.
struct ReferenceIdentity {
    std::string fms;
    std::string chipset;
};

ReferenceIdentity referenceIdentity() {
    std::string error;
    const auto cpuid = hxsim::CpuidTable::fromProfileFile(HX_REFERENCE_PROFILE, error);
    const auto driver = hxsim::SimulatedDriver::fromProfileFile(HX_REFERENCE_PROFILE, error);
    if (cpuid == nullptr || driver == nullptr) {
        ADD_FAILURE() << error;
        return {};
    }
    pwr::CpuidRegisters leaf1;
    cpuid->query(0, 1, 0, leaf1);
    unsigned family = (leaf1.eax >> 8) & 0xF;
    unsigned model = (leaf1.eax >> 4) & 0xF;
    if (family == 6 || family == 15) {
        model |= ((leaf1.eax >> 16) & 0xF) << 4;
    }
    char fms[32];
    std::snprintf(fms, sizeof(fms), "0x%x.0x%x.0x%x", family, model, leaf1.eax & 0xF);
    char chipset[16];
    std::snprintf(chipset, sizeof(chipset), "0x%x",
                  static_cast<unsigned>(driver->registerValue("PCI:0.31.0.0x0") >> 16));
    return {fms, chipset};
}

// The prefixes (second field of <platform>_<prefix>_<tag>_...) that the
// platform definitions' lines name.
std::set<std::string> definedPrefixes() {
    std::set<std::string> prefixes;
    std::ifstream file(HX_ENGINE_CONFIG);
    for (std::string line; std::getline(file, line);) {
        const size_t first = line.find('_');
        if (line.empty() || line[0] == '#' || first == std::string::npos) {
            continue;
        }
        prefixes.insert(line.substr(first + 1, line.find('_', first + 1) - first - 1));
    }
    return prefixes;
}

// Parses the shipped platform definitions with the kernel collector's
// operation kinds, suitable as the reference machine's simulated driver
// answers, and the shipped report layout; the telemetry counter layouts are
// read from the engine's source folder, laid out like the staged engine.
class ShippedConfigs : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        g_pluginEnvironment = &m_environment;
        m_environment.baseDirectory = HX_ENGINE_SOURCE_DIR;
        std::string error;
        auto driver = hxsim::SimulatedDriver::fromProfileFile(HX_REFERENCE_PROFILE, error);
        ASSERT_NE(driver, nullptr) << error;
        pwr::installDriverTransport(driver);
        driverConnection().finalize();
    }
    void TearDown() override {
        pwr::HXConfigFileParser::instance()->destroy();
        pwr::WriterInterfaceConfigFileParser::instance()->destroy();
        driverConnection().finalize();
        pwr::installDriverTransport(nullptr);
        g_pluginEnvironment = m_saved;
    }
    int parse() {
        return pwr::HXConfigFileParser::instance()->parse({HX_ENGINE_CONFIG}, {&m_kernel, &m_constant}, m_system, "");
    }
    std::string platformOf(const std::string& key, const std::string& value) const {
        std::string name;
        pwr::HXConfigFileParser::instance()->getPlatformName(name, {key, value});
        return name;
    }

    PluginEnvironment m_environment;
    PluginEnvironment* m_saved = nullptr;
    HXKernelCollector m_kernel;
    CONSTANTCollector m_constant;
    pwr::SystemMetadata m_system;
};

TEST_F(ShippedConfigs, PlatformDefinitionsRecogniseTheReferenceMachine) {
    ASSERT_EQ(parse(), 0);
    const ReferenceIdentity identity = referenceIdentity();
    EXPECT_EQ(identity.fms, "0x6.0xaa.0x4");
    EXPECT_EQ(platformOf("FMS", identity.fms), "MARBLE");
    EXPECT_EQ(platformOf("PCH", identity.chipset), "MARPCHLP");
    EXPECT_EQ(platformOf("FMS", "0x6.0xab.0x4"), "");
    EXPECT_EQ(platformOf("PCH", "0x7a85"), "");
}

TEST_F(ShippedConfigs, ReferencePlatformOffersDiscoveryDetailsAndFeatures) {
    ASSERT_EQ(parse(), 0);
    const std::string platform = "FMS=MARBLE,PCH=MARPCHLP";
    const auto* parser = pwr::HXConfigFileParser::instance();

    std::vector<pwr::InputMsg*> details;
    ASSERT_EQ(parser->getMessagesFor(details, platform, "CPU-DETAILS", {"INIT"}, 2), 0);
    std::set<std::string> detailNames;
    for (const pwr::InputMsg* message : details) {
        detailNames.insert(message->getName());
    }
    EXPECT_EQ(detailNames, (std::set<std::string>{"FSB-FREQ", "LFM", "HFM"}));

    std::vector<pwr::ConfigCap*> capabilities;
    ASSERT_EQ(parser->getCapabilitiesFor(capabilities, platform), 0);
    std::set<std::string> features;
    for (const pwr::ConfigCap* capability : capabilities) {
        features.insert(capability->m_cmdlineName + ":" + capability->m_configPrefix);
        SCOPED_TRACE(capability->m_cmdlineName);
        std::vector<pwr::InputMsg*> init;
        EXPECT_EQ(parser->getMessagesFor(init, platform, capability->m_configPrefix, {"INIT"}, 2), 0);
        std::vector<pwr::InputMsg*> collected;
        EXPECT_EQ(parser->getMessagesFor(collected, platform, capability->m_configPrefix, {"BEGIN", "POLL", "END"}, 0),
                  0);
        EXPECT_FALSE(collected.empty());
    }
    EXPECT_EQ(features, (std::set<std::string>{"tsc:TSC", "pkg-energy:PKG-ENERGY"}));
}

// A maximum-detail collection reads each message on its maximum-detail
// triggers only: every message a normal collection reads over time is read by a
// maximum-detail one too, at the start, at every poll and at the end.
TEST_F(ShippedConfigs, MaximumDetailReadsEveryCollectedMessageAtEveryPoll) {
    ASSERT_EQ(parse(), 0);
    const std::string platform = "FMS=MARBLE,PCH=MARPCHLP,PMT=AST";
    const auto* parser = pwr::HXConfigFileParser::instance();
    const std::vector<std::string> collected = {"BEGIN", "END", "POLL", "NOTIFIER", "TRACEPOINT", "FINI"};
    const pwr::PWSet<std::string> overTime = {"BEGIN", "END", "POLL"};
    const std::set<std::string> prefixes = definedPrefixes();
    EXPECT_EQ(prefixes.size(), 19u);
    size_t messages = 0;
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        std::vector<pwr::InputMsg*> regular;
        parser->getMessagesFor(regular, platform, prefix, collected, pwr::COLLECTION_REGULAR);
        std::vector<pwr::InputMsg*> detailed;
        parser->getMessagesFor(detailed, platform, prefix, collected, pwr::COLLECTION_MAX_DETAIL);
        EXPECT_EQ(detailed, regular);
        for (const pwr::InputMsg* message : detailed) {
            EXPECT_EQ(message->getTrigger().triggerNames, overTime) << message->getName();
            EXPECT_EQ(message->getMaxDetailTrigger().triggerNames, overTime) << message->getName();
        }
        messages += regular.size();
    }
    // The time-stamp counters of 16 processors, the package energy, the C-state
    // group, the two frequency groups (one for continuous collections), the
    // package and core residencies of continuous collections, the thermal
    // status, the two throttling-reason statuses and the two telemetry counters.
    EXPECT_EQ(messages, 27u);
}

TEST_F(ShippedConfigs, ReportLayoutOrdersTheShippedFeatures) {
    ASSERT_EQ(parse(), 0);
    auto* layouts = pwr::WriterInterfaceConfigFileParser::instance();
    ASSERT_EQ(layouts->parse({HX_ENGINE_OUTPUT_CONFIG}, m_system), 0);
    std::deque<std::string> order;
    ASSERT_TRUE(layouts->getFeatureOrder(order));

    const std::string platform = "FMS=MARBLE,PCH=MARPCHLP,PMT=AST";
    auto* parser = pwr::HXConfigFileParser::instance();
    std::vector<pwr::ConfigCap*> capabilities;
    ASSERT_EQ(parser->getCapabilitiesFor(capabilities, platform), 0);
    std::set<std::string> prefixes;
    for (const pwr::ConfigCap* capability : capabilities) {
        prefixes.insert(capability->m_configPrefix);
    }
    // The telemetry features are offered by the core library's telemetry plug-ins,
    // from the counters the platform definitions give the telemetry endpoint.
    for (const char* telemetry : {"PMT-HIDDEN-PKG-PWR", "PMT-SOC-TEMP"}) {
        std::vector<pwr::InputMsg*> collected;
        EXPECT_EQ(parser->getMessagesFor(collected, platform, telemetry, {"BEGIN", "POLL", "END"}, 0), 0);
        EXPECT_FALSE(collected.empty()) << telemetry;
        prefixes.insert(telemetry);
    }
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), prefixes);
    for (const std::string& feature : order) {
        std::deque<std::string> metrics;
        EXPECT_TRUE(layouts->getMetricOrderForFeature(metrics, feature)) << feature;
    }
}

}  // namespace
