/*
 * Tests the manager with fake plug-ins that publish chosen platform values and log each call,
 * against a small configuration written to a scratch file. The fixture parses that file into the
 * shared parser, add() registers plug-ins, and the tests then run the steps on one SystemMetadata.
 * What identification leaves in platformName decides what the advanced step finds, so tests of
 * that step either identify first or set the name by hand. Checks cover return codes, the names
 * and values left behind, the order of calls and the logged text.
 */
#include "managers/platform_discovery_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "base/test_loggers.h"
#include "fake_tree.h"
#include "managers/testing/fake_discovery.h"
#include "plugins/emulation_specifiers.h"
#include "plugins/platform_discovery_plugin_capability.h"
#include "utils/hx_config_file_parser.h"

namespace {

using hxtest::FakeDiscovery;
using hxtest::Pairs;

// Pads the number with zeros to the 12 digits of a UUID's last group: 7 becomes 000000000007. Each
// plug-in and the collector need a number of their own.
std::string uuid(int n) {
    const std::string digits = std::to_string(n);
    return "3c1d6e0a-7a55-4f0e-9c2b-" + std::string(12 - digits.size(), '0') + digits;
}

// Platforms KESTRA (6.140) and its chipsets, with INIT messages under FAKE-DETAILS.
constexpr const char* c_config =
    "ALL_MODEL_SKU_CONSTANT_VALUE=0x10\n"
    "KESTRA_MODEL_FMS_CONSTANT_VALUE=6.140\n"
    "KESTRA-P_MODEL_PCH_CONSTANT_VALUE=0xb2\n"
    "KESTRA-Q_MODEL_PCH_CONSTANT_VALUE=0xc3\n"
    "KESTRA_FAKE-DETAILS_BUS_FAKE_ADDRESS=100\n"
    "KESTRA_FAKE-DETAILS_BUS_MSG_READ-WHEN=INIT\n"
    "KESTRA_FAKE-DETAILS_BROKEN_FAKE_ADDRESS=fail\n"
    "KESTRA_FAKE-DETAILS_BROKEN_MSG_READ-WHEN=INIT\n"
    "KESTRA_FAKE-DETAILS_HFM_FAKE_ADDRESS=0x20\n"
    "KESTRA_FAKE-DETAILS_HFM_MSG_READ-WHEN=INIT\n"
    "KESTRA_FAKE-DETAILS_LATER_FAKE_ADDRESS=7\n"
    "KESTRA_FAKE-DETAILS_LATER_MSG_READ-WHEN=POLL\n";

// Fixture with one parsed configuration, one manager and the plug-ins a test adds. m_steps is
// shared by all fakes, so it shows the order of calls across plug-ins.
class DiscoveryManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = hxtest::scratchDir() + "/discovery.txt";
        std::ofstream(path) << c_config;
        // The collector is passed in so that the parser can build messages from the FAKE_ADDRESS
        // lines. If parsing fails, the assertion keeps the test body from running.
        ASSERT_EQ(m_parser->parse({path}, {&m_collector}, m_system, ""), 0) << log();
    }
    // The parser is a single shared instance; destroying it keeps this configuration from reaching
    // the next test, whose fixture asks for the instance anew.
    void TearDown() override { m_parser->destroy(); }

    FakeDiscovery& add(const std::string& name, const std::string& tag = "FAKE-DETAILS") {
        // The number is taken before the element is added, so ids run 1, 2, 3. Plug-ins are held
        // by pointer because the manager and the returned reference must stay valid when the
        // vector grows.
        m_plugins.push_back(std::make_unique<FakeDiscovery>(uuid(static_cast<int>(m_plugins.size()) + 1), name,
                                                            m_steps, tag));
        m_manager.registerPlugin(m_plugins.back().get());
        return *m_plugins.back();
    }
    int identify() { return m_manager.discoverPlatformDetails(m_parser, m_system, m_emulation); }
    std::string log() const { return m_env.error.all() + m_env.output.all(); }
    // The names of the plug-ins in the order their capabilities' addresses give.
    std::vector<std::string> addressOrder() const {
        std::vector<const FakeDiscovery*> plugins;
        for (const auto& p : m_plugins) plugins.push_back(p.get());
        // The manager visits capabilities by address, which depends on the allocator and not on
        // the order of add(). The expected order is therefore worked out at run time, with
        // std::less because a plain < on unrelated pointers gives no guaranteed order.
        std::sort(plugins.begin(), plugins.end(), [](const FakeDiscovery* a, const FakeDiscovery* b) {
            return std::less<const pwr::PluginCapability*>()(a->capability(), b->capability());
        });
        std::vector<std::string> names;
        for (const FakeDiscovery* p : plugins) names.push_back(p->name());
        return names;
    }
    std::vector<std::string> valuesOf(pwr::PlatformMetadataType type) const {
        const pwr::PlatformMetadata* entry = m_system.getPlatformMetadata(type);
        // The marker tells a missing entry from one whose values were all dropped, which gives an
        // empty list.
        return entry == nullptr ? std::vector<std::string>{"<none>"} : entry->values();
    }

    hxtest::ScopedEnvironment m_env{2};
    pwr::HXConfigFileParser* m_parser = pwr::HXConfigFileParser::instance();
    hxtest::FakeReadCollector m_collector{uuid(99)};
    pwr::SystemMetadata m_system;
    pwr::EmulationSpecifiers m_emulation;
    PlatformDiscoveryManager m_manager;
    std::vector<std::string> m_steps;
    std::vector<std::unique_ptr<FakeDiscovery>> m_plugins;
};

// The generic entry is left out of naming, so platformName stays empty, and a walk over no
// capabilities counts as success.
TEST_F(DiscoveryManagerTest, WithoutPluginsEveryStepSucceedsWithTheGenericEntryOnly) {
    EXPECT_EQ(identify(), 0);
    const pwr::PlatformMetadata* generic = m_system.getPlatformMetadata(pwr::PLATFORM_GENERIC);
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->getSpecifierKey(), "GenericPlatformMetadata");
    EXPECT_EQ(generic->getDisplayName(), "GenericPlatformMetadata");
    EXPECT_EQ(generic->values(), std::vector<std::string>{"GenericPlatformMetadata"});
    EXPECT_EQ(m_system.getPlatformMetadataMap().size(), 1u);
    EXPECT_EQ(m_system.platformName, "");
    EXPECT_EQ(m_manager.discoverAdvancedPlatformDetails(m_parser, m_system), 0);
    EXPECT_EQ(m_manager.discoverTopology(m_system), 0);
    EXPECT_EQ(m_manager.discoverTopologyPostCollection({}), 0);
}

// One CPU value and a list of chipset values, with what must be left of them after naming. The
// warnings hold only the part after "WARNING: Unsupported ", in the order they are logged.
struct NamingCase {
    const char* label;
    const char* fms;
    std::vector<std::string> chipsetIds;
    int result;
    const char* platformName;
    std::vector<std::string> cpuValuesAfter;
    std::vector<std::string> chipsetValuesAfter;
    std::vector<std::string> warnings;
    bool fatal;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// NamingCase; failure messages then show the label.
void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.label; }

class PlatformNaming : public DiscoveryManagerTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(PlatformNaming, SupportedValuesBecomeItemsAndTheOthersAreDropped) {
    const NamingCase& c = GetParam();
    add("cpu").publishCpu(6, 0x8c, 1, c.fms);
    // The final false makes the chipset optional: with none supported the run still succeeds,
    // whereas an unsupported CPU ends it with 1.
    add("pch").publish(pwr::PLATFORM_PCH, "PCH", "PCH", c.chipsetIds, false);
    EXPECT_EQ(identify(), c.result) << log();
    // FMS comes before PCH whichever plug-in was called first, because naming follows the metadata
    // map. The CPU value 0x6.0x8c.0x1 matches the configured 6.140, as 0x8c is 140.
    EXPECT_EQ(m_system.platformName, c.platformName);
    EXPECT_EQ(valuesOf(pwr::PLATFORM_CPU), c.cpuValuesAfter);
    EXPECT_EQ(valuesOf(pwr::PLATFORM_PCH), c.chipsetValuesAfter);
    std::string expected;
    for (const std::string& w : c.warnings) expected += "WARNING: Unsupported " + w + "\n";
    // Compared as a whole, so an extra or repeated warning fails the case too.
    EXPECT_EQ(m_env.output.all(), expected);
    EXPECT_EQ(m_env.error.all(),
              c.fatal ? "FATAL: Collections are not possible because a required platform component is not supported.\n"
                      : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformNaming,
    ::testing::Values(
        NamingCase{"AllSupported", "0x6.0x8c.0x1", {"0xb2"}, 0, "FMS=KESTRA,PCH=KESTRA-P", {"0x6.0x8c.0x1"}, {"0xb2"},
                   {}, false},
        NamingCase{"MiddleChipsetsKeptInOrder",
                   "0x6.0x8c.0x1",
                   {"0xa1", "0xc3", "0xb2"},
                   0,
                   "FMS=KESTRA,PCH=KESTRA-Q,PCH=KESTRA-P",
                   {"0x6.0x8c.0x1"},
                   {"0xc3", "0xb2"},
                   {"PCH specifier detected: 0xa1"},
                   false},
        NamingCase{"NoChipsetSupportedIsNotFatal",
                   "0x6.0x8c.0x1",
                   {"0xa1", "0xa2"},
                   0,
                   "FMS=KESTRA",
                   {"0x6.0x8c.0x1"},
                   {},
                   {"PCH specifier detected: 0xa1", "PCH specifier detected: 0xa2"},
                   false},
        NamingCase{"UnsupportedCpuIsFatal",
                   "0x1a.0x2.0x0",
                   {"0xb2"},
                   1,
                   "PCH=KESTRA-P",
                   {},
                   {"0xb2"},
                   {"CPU specifier detected: 0x1a.0x2.0x0"},
                   true},
        NamingCase{"EmptyChipsetList", "0x6.0x8c.0x1", {}, 0, "FMS=KESTRA", {"0x6.0x8c.0x1"}, {}, {}, false}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.label); });

TEST_F(DiscoveryManagerTest, EveryStepVisitsThePluginsInCapabilityOrderAndStopsAtAFailure) {
    add("a");
    add("b");
    add("c");
    const std::vector<std::string> order = addressOrder();
    // Runs one step and expects each plug-in to be called once, in address order. The log is
    // cleared first, as it still holds the calls of the step before.
    const auto run = [&](const char* step, auto call) {
        m_steps.clear();
        EXPECT_EQ(call(), 0) << step;
        std::vector<std::string> expected;
        for (const std::string& name : order) expected.push_back(name + " " + step);
        EXPECT_EQ(m_steps, expected) << step;
    };
    run("identify", [&] { return identify(); });
    // These plug-ins publish no values, so identification leaves the name empty. The advanced step
    // needs a platform with FAKE-DETAILS messages, or it would skip all three plug-ins.
    m_system.platformName = "FMS=KESTRA";
    run("advanced", [&] { return m_manager.discoverAdvancedPlatformDetails(m_parser, m_system); });
    run("topology", [&] { return m_manager.discoverTopology(m_system); });
    run("post", [&] { return m_manager.discoverTopologyPostCollection({}); });

    // The second plug-in of the order fails each step: the third is not called.
    for (auto& plugin : m_plugins) {
        if (plugin->name() == order[1]) {
            // Negative and positive answers are mixed on purpose: the manager has to turn each of
            // them into 1.
            plugin->answers = {{"identify", -1}, {"advanced", -2}, {"topology", 3}, {"post", -1}};
        }
    }
    const std::vector<std::string> stopped = {order[0], order[1]};
    const auto fail = [&](const char* step, auto call) {
        m_steps.clear();
        EXPECT_EQ(call(), 1) << step;
        EXPECT_EQ(m_steps, (std::vector<std::string>{stopped[0] + " " + step, stopped[1] + " " + step})) << step;
    };
    fail("identify", [&] { return identify(); });
    EXPECT_EQ(m_system.platformName, "FMS=KESTRA");  // nothing named after a failed identification
    fail("advanced", [&] { return m_manager.discoverAdvancedPlatformDetails(m_parser, m_system); });
    fail("topology", [&] { return m_manager.discoverTopology(m_system); });
    fail("post", [&] { return m_manager.discoverTopologyPostCollection({}); });
}

TEST_F(DiscoveryManagerTest, AdvancedStepHandsEachPluginTheInitValuesOfItsTag) {
    FakeDiscovery& cpu = add("cpu");
    FakeDiscovery& pch = add("pch", "PCH-DETAILS");
    cpu.publishCpu(6, 0x8c, 1, "0x6.0x8c.0x1");
    pch.publish(pwr::PLATFORM_PCH, "PCH", "PCH", {"0xb2"}, false);
    ASSERT_EQ(identify(), 0) << log();
    ASSERT_EQ(m_system.platformName, "FMS=KESTRA,PCH=KESTRA-P");
    // Identification has logged calls of both plug-ins; dropping them leaves only those of the
    // advanced step.
    m_steps.clear();
    EXPECT_EQ(m_manager.discoverAdvancedPlatformDetails(m_parser, m_system), 0);
    // No message under PCH-DETAILS: that plug-in is never called.
    EXPECT_EQ(m_steps, std::vector<std::string>{"cpu advanced"});
    EXPECT_TRUE(pch.received.empty());
    // Both items lead to KESTRA's messages, performed for each item. The failing
    // read is reported each time and the other INIT messages still count; POLL
    // messages do not.
    EXPECT_EQ(cpu.received, (Pairs{{"BUS", "100"}, {"HFM", "0x20"}, {"BUS", "100"}, {"HFM", "0x20"}}));
    const std::string broken =
        "2WARNING: ERROR retrieving init values from message BROKEN for advanced arch detail retrieval!\n";
    const std::string told = m_env.output.all();
    // The second search starts behind the first hit, so the warning must appear twice, once for
    // each platform item.
    const size_t first = told.find(broken);
    ASSERT_NE(first, std::string::npos) << log();
    EXPECT_NE(told.find(broken, first + broken.size()), std::string::npos) << log();
}

// Guards the reset of the match flag at the start of naming. The first run marks the CPU entry as
// matched; if that mark survived, the second run would pass the check for required entries and
// return 0.
TEST_F(DiscoveryManagerTest, AnEntryMatchedInAnEarlierRunMustMatchAgain) {
    add("cpu").publishCpu(6, 0x8c, 1, "0x6.0x8c.0x1");
    ASSERT_EQ(identify(), 0);
    // The entry stays in the system metadata with a value no platform supports;
    // a manager without plug-ins names it again.
    m_system.getPlatformMetadata(pwr::PLATFORM_CPU)->values() = {"0x6.0x99.0x1"};
    // Naming appends to this text, so it is emptied to show that the second run adds nothing.
    m_system.platformName.clear();
    PlatformDiscoveryManager again;
    EXPECT_EQ(again.discoverPlatformDetails(m_parser, m_system, m_emulation), 1);
    EXPECT_EQ(m_system.platformName, "");
}

// Calls getUsage without identifying first, so the listing does not depend on a platform name. The
// last check also fixes the order: "shown", registered first, is listed before "hidden".
TEST_F(DiscoveryManagerTest, UsageListsVisibleCapabilitiesAndHiddenOnesOnRequest) {
    add("shown");
    FakeDiscovery& hidden = add("hidden");
    // Set after registration and still effective, because the manager reads the flags each time it
    // writes the usage text.
    hidden.capability()->setFlags(pwr::PluginCapability::c_flagHidden);
    const auto usage = [&](bool showHidden) {
        std::ostringstream out;
        m_manager.getUsage(out, m_parser, m_system, "", showHidden, nullptr);
        return out.str();
    };
    const std::string visible = usage(false);
    EXPECT_NE(visible.find("shown discovery"), std::string::npos) << visible;
    EXPECT_EQ(visible.find("hidden"), std::string::npos) << visible;
    const std::string all = usage(true);
    EXPECT_NE(all.find("shown discovery"), std::string::npos) << all;
    EXPECT_NE(all.find("hidden discovery"), std::string::npos) << all;
    EXPECT_LT(all.find("shown discovery"), all.find("hidden discovery"));
}

}  // namespace
