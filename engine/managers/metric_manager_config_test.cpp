/*
 * Checks MetricManager from configuration text to results: which capabilities a feature name
 * selects, what a collection is configured with, how failures are logged and what the usage
 * listing prints. A test offers capabilities on two fake plug-ins, then parse() writes the text to
 * a scratch file and feeds it to the parser singleton, and the manager is asked through select(),
 * configure() or getUsage(). The fakes record what the manager hands them, so a test can check
 * both the manager's answer and what reached the plug-in. The parser is shared by the whole
 * process and is therefore destroyed after each test, while the manager, the fakes and the
 * captured logs belong to one test's fixture.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/test_loggers.h"
#include "fake_tree.h"
#include "generic_metric/generic_metric_plugin.h"
#include "managers/metric_manager.h"
#include "managers/testing/config_doubles.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "usage/usage_option.h"
#include "utils/hx_config_file_parser.h"
#include "log_expectation.h"

namespace {

using hxtest::FeatureMetric;
using hxtest::KeyValues;
using Names = std::vector<std::string>;

// The two fakes need different UUIDs: the manager's dispatch table looks plug-ins up by UUID and
// keeps the first one it meets, so a shared value would hide the second plug-in.
const char* const c_uuidA = "11111111-1111-4111-8111-111111111111";
const char* const c_uuidB = "22222222-2222-4222-8222-222222222222";

// A feature prefix with one polled register message.
std::string polled(const std::string& prefix, const std::string& tag = "P", const std::string& trigger = "READ-WHEN") {
    // For example, polled("CPU") gives KESTRA_CPU_P_MSR_ADDRESS=0x10 and
    // KESTRA_CPU_P_MSG_READ-WHEN=POLL, one line each. The final newline lets calls be joined with
    // + and followed by further lines.
    return "KESTRA_" + prefix + "_" + tag + "_MSR_ADDRESS=0x10\nKESTRA_" + prefix + "_" + tag + "_MSG_" + trigger +
           "=POLL\n";
}

// Common ground of the tests below: one manager with two fake plug-ins, fed from configuration
// text. Expected strings throughout rely on the ids given here: 1 for the generic plug-in, 2 for
// m_a and 3 for m_b.
class MetricConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before parse(), which hands m_system to the parser. The part after "=" is
        // the platform that begins the configuration keys, as in KESTRA_CPU_P_MSR_ADDRESS.
        m_system.platformName = "CPU=KESTRA";
        // The order of these two calls decides the ids; swapping them would break each expectation
        // written as "name@2" or "name@3".
        m_manager.registerPlugin(&m_a);
        m_manager.registerPlugin(&m_b);
    }
    // Runs before the fixture's members are destroyed, so the singleton goes while m_collector,
    // whose address it was given, still exists. It also keeps one test's configuration from
    // reaching the next.
    void TearDown() override { pwr::HXConfigFileParser::instance()->destroy(); }

    // Replaces the scratch file and parses it. A failed ASSERT leaves this helper but not the
    // calling test, which carries on with whatever was parsed; the log is printed to explain the
    // failure.
    void parse(const std::string& text) {
        const std::string path = hxtest::scratchDir() + "/config.txt";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the parser opens the file.
        std::ofstream(path, std::ios::binary) << "ALL_MODEL_SKU_CONSTANT_VALUE=1\n" << text;
        ASSERT_EQ(pwr::HXConfigFileParser::instance()->parse({path}, {&m_collector}, m_system, ""), 0) << log();
    }
    const pwr::HXConfigFileParser* parser() const { return pwr::HXConfigFileParser::instance(); }
    // Joins both captured streams, errors first, for tests that don't care which stream a line
    // went to. Tests that do care read m_env.error or m_env.output directly.
    std::string log() const { return m_env.error.all() + m_env.output.all(); }
    // The selected capabilities as "name@plug-in id", sorted.
    std::set<std::string> select(const std::string& feature) {
        // The manager reports its result twice, as a count and as a filled set, and the two must
        // agree. The names go into a std::set, so two capabilities with the same name on the same
        // plug-in would show as one entry here.
        MetricManager::CapabilitySet out;
        const std::size_t count = m_manager.getCapabilities_i(out, parser(), m_system, m_system.platformName, feature);
        EXPECT_EQ(count, out.size());
        std::set<std::string> names;
        for (const pwr::MetricPluginCapability* capability : out) {
            names.insert(capability->getName() + "@" + std::to_string(capability->getPlugin()->getId()));
        }
        return names;
    }
    // Starts from empty output containers, so what a test reads afterwards comes from the latest
    // call alone. The metadata records of the call before are deleted here because the fixture
    // owns them; the message pointers are just dropped. The return value is the manager's own: 0,
    // -1 or 1 in the tests below.
    int configure(const Names& features, const Names& dryRunSwitches = {}) {
        m_messages.clear();
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
        m_metadata.clear();
        m_dryRun.clear();
        return m_manager.configureCollection(m_messages, m_metadata, m_polling, m_dryRun, dryRunSwitches, features,
                                             m_system, parser());
    }
    // Gives each message as "full name/plug-in id.metric id.message id", in the order the manager
    // produced them. KESTRA_CPU_P/2.9.4 is message 4 of metric 9 of plug-in 2.
    Names messageNames() const {
        Names names;
        for (const pwr::InputMsg* message : m_messages) {
            names.push_back(message->getFullName() + "/" + std::to_string(message->getPluginId()) + "." +
                            std::to_string(message->getMetricId()) + "." + std::to_string(message->getMsgId()));
        }
        return names;
    }
    // Frees the records of the last configure(); those of earlier calls were already freed at the
    // start of the next one.
    ~MetricConfig() override {
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
    }

    // Declared first and therefore destroyed last, so the captured environment outlives the
    // manager and the plug-ins.
    hxtest::ScopedEnvironment m_env;
    pwr::SystemMetadata m_system;
    hxtest::SettingsCollector m_collector;
    // Declared before m_manager, which holds plain pointers to both fakes: members are destroyed
    // in reverse order, so the manager goes first.
    FeatureMetric m_a{c_uuidA};
    FeatureMetric m_b{c_uuidB};
    MetricManager m_manager;
    std::vector<pwr::InputMsg*> m_messages;
    std::vector<pwr::Metadata*> m_metadata;
    bool m_polling = false;
    // Maps plug-in id << 16 | metric id << 8 | message id to the feature name the message was
    // collected for.
    std::map<int, std::string> m_dryRun;
};

// The fixture registers just its two fakes, yet they get ids 2 and 3, because the manager has
// already given id 1 to its own generic plug-in.
TEST_F(MetricConfig, TheGenericPluginIsRegisteredFirst) {
    ASSERT_NE(m_manager.getGenericPlugin(), nullptr);
    EXPECT_EQ(m_manager.getGenericPlugin()->getId(), 1);
    EXPECT_EQ(m_manager.getPlugins().at(1), m_manager.getGenericPlugin());
    EXPECT_EQ(m_a.getId(), 2);
    EXPECT_EQ(m_b.getId(), 3);
}

// How a capability's requirements come out: none, met or not met by the REQUIREMENTS values.
enum class Needs { none, met, unmet };

// One pairing of two capabilities that compete for the same name and prefix. An empty `selected`
// means that neither may be chosen.
struct PrecedenceCase {
    Needs a;  // capability of plug-in 2
    Needs b;  // capability of plug-in 3, same name and prefix
    const char* selected;
};

class SelectionPrecedence : public MetricConfig, public ::testing::WithParamInterface<PrecedenceCase> {};

// Both capabilities read the same prefix, so both have a message and the requirements alone decide
// between them.
TEST_P(SelectionPrecedence, OneCapabilityPerNameAndPrefix) {
    const auto offer = [](FeatureMetric& plugin, Needs needs) {
        pwr::MetricPluginCapability* capability = plugin.offer("feat", "CPU", 1);
        if (needs != Needs::none) {
            // The text parsed below sets the constant CPU_R_FLAG to "on", so asking for "on" is
            // met and asking for "off" is not.
            capability->addRequirement(
                std::make_shared<hxtest::ValueRequirement>("CPU_R_FLAG", needs == Needs::met ? "on" : "off"));
        }
    };
    offer(m_a, GetParam().a);
    offer(m_b, GetParam().b);
    parse(polled("CPU") + "KESTRA_CPU_R_CONSTANT_FLAG=on\nKESTRA_CPU_R_MSG_READ-WHEN=REQUIREMENTS\n");
    const std::string expected = GetParam().selected;
    // An empty expected name has to become an empty set, not a set that holds one empty string.
    EXPECT_EQ(select("feat"), expected.empty() ? std::set<std::string>{} : std::set<std::string>{expected});
}

// The rules behind the cases: a capability with unmet requirements drops out; one whose
// requirements are met replaces an earlier one, even an earlier one that was met too (met, met
// gives plug-in 3); one without requirements does not replace an earlier usable one (none, none
// gives plug-in 2) but does step in when the earlier one is unmet.
INSTANTIATE_TEST_SUITE_P(Cases, SelectionPrecedence,
                         ::testing::Values(PrecedenceCase{Needs::none, Needs::none, "feat@2"},
                                           PrecedenceCase{Needs::met, Needs::met, "feat@3"},
                                           PrecedenceCase{Needs::none, Needs::met, "feat@3"},
                                           PrecedenceCase{Needs::met, Needs::none, "feat@2"},
                                           PrecedenceCase{Needs::unmet, Needs::none, "feat@3"},
                                           PrecedenceCase{Needs::unmet, Needs::unmet, ""}));

// Here "grp" is both a group and the name of a capability, so asking for it must return the
// members of the group and the capability itself, across plug-ins 1, 2 and 3.
TEST_F(MetricConfig, NamesSelectCapabilitiesAndGroupsOfEveryPluginWhoseMessagesExist) {
    m_a.offer("alpha", "CPU", 1, 0, "grp");
    m_b.offer("beta", "GPU", 2, 0, "grp");
    m_b.offer("grp", "NET", 3);
    m_b.offer("absent", "DISK", 4, 0, "grp");  // no messages on this platform
    // GEN, STILL and CFGHIDE are capabilities declared by the configuration itself and belong to
    // the generic plug-in, hence "@1". The empty feature name selects everything that has
    // messages, the hidden "shy" included.
    parse(polled("CPU") + polled("GPU") + polled("NET") + polled("GEN") + polled("CFGHIDE") +
          "KESTRA_GEN_CAPABILITY_COMMAND-LINE_VALUE=gen\n"
          "KESTRA_GEN_CAPABILITY_HELP-STRING_VALUE=generic help\n"
          "KESTRA_GEN_CAPABILITY_GROUP_VALUE=grp\n"
          "KESTRA_STILL_CAPABILITY_COMMAND-LINE_VALUE=still\n"
          "KESTRA_STILL_C_CONSTANT_SPEED=100\n"
          "KESTRA_CFGHIDE_CAPABILITY_COMMAND-LINE_VALUE=shy\n"
          "KESTRA_CFGHIDE_CAPABILITY_HIDDEN_VALUE=TRUE\n");
    const struct {
        const char* feature;
        std::set<std::string> selected;
    } cases[] = {
        {"grp", {"alpha@2", "beta@3", "grp@3", "gen@1"}},
        {"alpha", {"alpha@2"}},
        {"gen", {"gen@1"}},
        {"still", {}},  // declared with constants only: no capability at all
        {"nope", {}},
        {"", {"alpha@2", "beta@3", "grp@3", "gen@1", "shy@1"}},
    };
    // The repeated selects matter for the check that follows: capabilities made from the
    // configuration must be created once, not once per call.
    for (const auto& c : cases) {
        EXPECT_EQ(select(c.feature), c.selected) << c.feature;
    }
    // Selecting again makes no further configuration capabilities; the plug-in's
    // own capability comes first.
    EXPECT_EQ(m_manager.getGenericPlugin()->getCapabilities().size(), 3u);
    // CFGHIDE sorts before GEN, so "shy" gets metric id 0 and "gen" gets 1. STILL has no messages
    // and uses up no number. "generic", the plug-in's own capability, shares id 0 with "shy".
    std::map<std::string, std::pair<int, uint64_t>> declared;  // name -> metric id, hidden flag
    for (const pwr::PluginCapability* capability : m_manager.getGenericPlugin()->getCapabilities()) {
        const auto* metric = dynamic_cast<const pwr::MetricPluginCapability*>(capability);
        ASSERT_NE(metric, nullptr);
        declared[metric->getName()] = {metric->getMetricId(), metric->getFlags() & pwr::PluginCapability::c_flagHidden};
    }
    // The kept declarations are numbered in the parser's order (by prefix here).
    EXPECT_EQ(declared, (std::map<std::string, std::pair<int, uint64_t>>{
                            {"generic", {0, 0}}, {"shy", {0, pwr::PluginCapability::c_flagHidden}}, {"gen", {1, 0}}}));
}

// A feature whose polled message reads nothing but a constant. `initAnswer` and `addsMessage` set
// how the fake plug-in responds when it is handed the INIT values; `kept` tells whether the
// capability must survive selection.
struct ConstantCase {
    const char* name;
    uint64_t flags;
    int initAnswer;
    bool addsMessage;
    const char* initAddress;
    bool kept;
    const char* line;
};

class ConstantOnly : public MetricConfig, public ::testing::WithParamInterface<ConstantCase> {};

// The polled message CPU_C yields just a constant, so the manager has to ask the plug-in, with the
// values read from the INIT message CPU_I, whether the feature is worth collecting.
TEST_P(ConstantOnly, KeptOnlyWhenItsPluginMakesMessagesFromTheInitValues) {
    const ConstantCase& c = GetParam();
    m_a.offer("const", "CPU", 1, c.flags);
    m_a.initAnswer = c.initAnswer;
    m_a.addsMessage = c.addsMessage;
    parse("KESTRA_CPU_C_CONSTANT_SPEED=100\nKESTRA_CPU_C_MSG_READ-WHEN=POLL\n"
          "KESTRA_CPU_I_MSR_ADDRESS=" +
          std::string(c.initAddress) + "\nKESTRA_CPU_I_MSG_READ-WHEN=INIT\n");
    EXPECT_EQ(select("const").size(), c.kept ? 1u : 0u);
    EXPECT_TRUE(hxtest::logShows(log(), c.line));
    // Leaves out "exempt", whose flag turns the check off, and "initFails", whose INIT address
    // cannot be used. In the other three cases the plug-in is asked exactly once and gets the
    // register value under its key without the platform, CPU_I_MSR.
    if (c.flags == 0 && std::string(c.initAddress) != "bad") {
        ASSERT_EQ(m_a.initialized.size(), 1u);
        EXPECT_EQ(m_a.initialized[0].values, (KeyValues{{"CPU_I_MSR", "0x10"}}));
        EXPECT_EQ(m_a.initialized[0].platform, "KESTRA");
    }
}

// A plug-in must both answer 0 and add a message to keep the feature: "noMessages" answers 0 but
// adds none, "refused" adds one but answers 1, and both are left out, with different warnings.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstantOnly,
    ::testing::Values(ConstantCase{"exempt", pwr::PluginCapability::c_flagNoConstantCheck, 0, false, "0x10", true, ""},
                      ConstantCase{"noMessages", 0, 0, false, "0x10", false,
                                   "WARNING: Capability const should not be collected\n"},
                      ConstantCase{"makesMessages", 0, 0, true, "0x10", true, ""},
                      ConstantCase{"refused", 0, 1, true, "0x10", false,
                                   "WARNING: Error calling getDynamicHelp for Capability const\n"},
                      ConstantCase{"initFails", 0, 0, true, "bad", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct JudgedCase {
    const char* name;
    int initAnswer;
    bool addsMessage;
    uint32_t continuousQuantumUs;  // 0: the file-mode listing
};

class UsageJudgement : public MetricConfig, public ::testing::WithParamInterface<JudgedCase> {};

// The usage listing asks the plug-in of a feature that reads only constants whether it
// can be collected once, whatever it answers: a note the plug-in prints while it
// answers (that HWP is not enabled, say) appears once.
TEST_P(UsageJudgement, AsksThePluginOfEachFeatureOnce) {
    const JudgedCase& c = GetParam();
    m_a.offer("const", "CPU", 1);
    m_a.initAnswer = c.initAnswer;
    m_a.addsMessage = c.addsMessage;
    m_system.continuousQuantumUs = c.continuousQuantumUs;
    // The same constant-only feature with an INIT register as in ConstantOnly, so the listing
    // cannot decide without asking the plug-in.
    parse("KESTRA_CPU_C_CONSTANT_SPEED=100\nKESTRA_CPU_C_MSG_READ-WHEN=POLL\n"
          "KESTRA_CPU_I_MSR_ADDRESS=0x10\nKESTRA_CPU_I_MSG_READ-WHEN=INIT\n");
    std::ostringstream out;
    nlohmann::json json;
    // Text and JSON are requested in one call, so the single question counted below has to serve
    // both forms of the listing.
    m_manager.getUsage(out, parser(), m_system, m_system.platformName, false, &json);
    EXPECT_EQ(m_a.initialized.size(), 1u) << log();
}

INSTANTIATE_TEST_SUITE_P(Answers, UsageJudgement,
                         ::testing::Values(JudgedCase{"refused_file_mode", 1, false, 0},
                                           JudgedCase{"kept_file_mode", 0, true, 0},
                                           JudgedCase{"without_messages_file_mode", 0, false, 0},
                                           JudgedCase{"refused_continuous", 1, false, 200000},
                                           JudgedCase{"kept_continuous", 0, true, 200000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows one collection from its active ids through configuration to finalization, then checks
// that nothing of it leaks into the next one.
TEST_F(MetricConfig, ConfiguresMessagesMetadataAndFinalMessagesOfOneCollectionAtATime) {
    m_a.offer("alpha", "CPU", 9, 0, "grp");
    m_a.addsMessage = true;
    // One message for each stage: the constant CPU_I_SCALE goes to the plug-in at initialization,
    // B and P are collected, and F is read at the end. B has id 5 and P has id 4, so that order of
    // configuration and order of id can be told apart.
    parse("KESTRA_CPU_I_CONSTANT_SCALE=3\n"
          "KESTRA_CPU_B_MSR_ADDRESS=0x20\nKESTRA_CPU_B_MSG_READ-WHEN=BEGIN\nKESTRA_CPU_B_MSG_ID=5\n"
          "KESTRA_CPU_P_MSR_ADDRESS=0x10\nKESTRA_CPU_P_MSG_READ-WHEN=POLL\nKESTRA_CPU_P_MSG_ID=4\n"
          "KESTRA_CPU_F_MSR_ADDRESS=0x30\nKESTRA_CPU_F_MSG_READ-WHEN=FINI\n");
    m_system.activeMetricPluginIds = {0x305};  // left from an earlier collection
    m_manager.setActiveFeaturesIds({"alpha"}, parser(), m_system);
    // An active id is plug-in id << 8 | metric id, here 2 << 8 | 9 = 0x209. The set is replaced,
    // not added to: 0x305, plug-in 3 and metric 5, must be gone.
    EXPECT_EQ(m_system.activeMetricPluginIds, (std::unordered_set<uint32_t>{2u << 8 | 9u}));

    // The dry run is asked for by group name, but the entries it produces carry the name of the
    // feature, "alpha".
    ASSERT_EQ(configure({"alpha"}, {"grp"}), 0) << log();
    // The message the plug-in made comes first, under its own metric id 7, followed by the
    // configured ones in the order of the text: id 5 before id 4. The FINI message is kept back
    // for finalizeCollection().
    EXPECT_EQ(messageNames(),
              (Names{"CPU=KESTRA_CPU_MADE/2.7.1", "KESTRA_CPU_B/2.9.5", "KESTRA_CPU_P/2.9.4"}));
    for (const pwr::InputMsg* message : m_messages) {
        EXPECT_EQ(message->getSwitchName(), "alpha");
    }
    ASSERT_EQ(m_a.initialized.size(), 1u);
    EXPECT_EQ(m_a.initialized[0].feature, "alpha");
    EXPECT_EQ(m_a.initialized[0].values, (KeyValues{{"CPU_I_SCALE", "3"}}));
    EXPECT_TRUE(m_polling);
    EXPECT_EQ(m_dryRun, (std::map<int, std::string>{
                            {2 << 16 | 7 << 8 | 1, "alpha"}, {2 << 16 | 9 << 8 | 5, "alpha"}, {2 << 16 | 9 << 8 | 4, "alpha"}}));
    // The plug-in's own record, then one per collected message; the FINI message has none.
    ASSERT_EQ(m_metadata.size(), 4u);
    // Index 3 is the record of KESTRA_CPU_P: the plug-in's own record is at 0, then come the
    // records of the made message, of B and of P, in the order of the messages.
    const auto* polledRecord = dynamic_cast<const pwr::MsgMetadata*>(m_metadata[3]);
    ASSERT_NE(polledRecord, nullptr);
    EXPECT_EQ(polledRecord->getSwitchName(), "alpha");
    EXPECT_EQ(polledRecord->groupNames(), (pwr::PWSet<std::string>{"grp"}));
    EXPECT_EQ(polledRecord->triggerNames(), (pwr::PWSet<std::string>{"POLL"}));
    EXPECT_EQ(m_env.env.selectedFeatures, (std::set<std::string>{"alpha"}));

    // Finalizing reads the FINI message and hands its value to the plug-in. It also uses up the
    // pending work, so the second call must not notify the plug-in again.
    ASSERT_EQ(m_manager.finalizeCollection({}, m_system, parser()), 0);
    EXPECT_EQ(m_a.finalized, (std::vector<std::pair<std::string, KeyValues>>{{"alpha", {{"CPU_F_MSR", "0x30"}}}}));
    ASSERT_EQ(m_manager.finalizeCollection({}, m_system, parser()), 0);
    EXPECT_EQ(m_a.finalized.size(), 1u);

    // The next collection of the process starts afresh.
    m_a.finalized.clear();
    // Configured twice without finalizing in between: the second configuration replaces the
    // pending FINI work of the first, so the plug-in is finalized once and not twice.
    ASSERT_EQ(configure({"alpha"}), 0);
    ASSERT_EQ(configure({"alpha"}), 0);
    ASSERT_EQ(m_manager.finalizeCollection({}, m_system, parser()), 0);
    EXPECT_EQ(m_a.finalized.size(), 1u);
    EXPECT_TRUE(m_dryRun.empty());
}

// `result` is the return value expected from configure(), and `lines` are pieces of text that must
// appear somewhere in the joined log.
struct FailureCase {
    const char* name;
    Names features;
    Names dryRun;
    uint64_t flags;
    int initAnswer;
    uint8_t maxDetail;
    int result;
    std::vector<const char*> lines;
};

class ConfigureFailure : public MetricConfig, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConfigureFailure, IsReportedAndLeavesTheFeatureOut) {
    const FailureCase& c = GetParam();
    m_a.offer("alpha", "CPU", 1, c.flags);
    m_a.initAnswer = c.initAnswer;
    m_system.maxDetail = c.maxDetail;
    parse(polled("CPU"));
    EXPECT_EQ(configure(c.features, c.dryRun), c.result);
    // Holds for the cases that return 0 as well: a return of 0 does not mean that anything will be
    // collected.
    EXPECT_TRUE(m_messages.empty());
    for (const char* line : c.lines) {
        EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
    }
}

// An unknown feature or a dry run that matches nothing fails the call with -1, while a refusal by
// the plug-in drops that feature and still returns 0. "ALL" is not a wildcard among dry-run
// switches, unlike in the raw-record dump. With c_flagNotListed the same refusal is logged as a
// warning instead of an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureFailure,
    ::testing::Values(
        FailureCase{"unknown", {"nope"}, {}, 0, 0, 0, -1,
                    {"ERROR: Unknown feature name \"nope\" specified \n", "WARNING: No collection to configure?!\n"}},
        FailureCase{"dryRunMatchesNothing", {"alpha"}, {"beta", "ALL"}, 0, 0, 0, -1,
                    {"WARNING: Told to do a dry run, but no valid dry-run metric switches specified?!\n"}},
        FailureCase{"refused", {"alpha"}, {}, 0, 1, 0, 0, {"1ERROR: Cannot collect feature: alpha\n"}},
        FailureCase{"refusedQuietly", {"alpha"}, {}, pwr::PluginCapability::c_flagNotListed, 1, 0, 0,
                    {"2WARNING: Cannot collect feature: alpha\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DetailCase {
    const char* name;
    const char* trigger;  // the one message's trigger line
    uint8_t maxDetail;
    std::vector<std::string> collected;
    const char* line;  // on the error log
};

class DetailMode : public MetricConfig, public ::testing::WithParamInterface<DetailCase> {};

// A maximum-detail collection reads the messages on their maximum-detail triggers only,
// any other on their regular ones; a feature left without messages is told which.
TEST_P(DetailMode, ReadsTheTriggersOfItsModeOnly) {
    const DetailCase& c = GetParam();
    m_a.offer("alpha", "CPU", 1);
    parse(polled("CPU", "P", c.trigger));
    // Set after parsing on purpose: the parsed message keeps its triggers, and the mode is applied
    // when the collection is configured.
    m_system.maxDetail = c.maxDetail;
    EXPECT_EQ(configure({"alpha"}), 0);
    EXPECT_EQ(messageNames(), c.collected);
    // The advice must go to the error log; the next check makes sure that it is not printed on the
    // output log too.
    EXPECT_TRUE(hxtest::logShows(m_env.error.all(), c.line, "ERROR"));
    EXPECT_EQ(m_env.output.all().find("CANNOT be collected"), std::string::npos) << m_env.output.all();
}

// The last two cases mirror each other: a message with triggers for the other mode alone leaves
// the feature empty, and the text says "without" or "with" the switch according to the mode of the
// run.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetailMode,
    ::testing::Values(
        DetailCase{"regularInRegular", "READ-WHEN", 0, {"KESTRA_CPU_P/2.1.1"}, ""},
        DetailCase{"maxDetailInMaxDetail", "READ-WHEN-MAX-DETAIL", 1, {"KESTRA_CPU_P/2.1.1"}, ""},
        DetailCase{"maxDetailOnlyInRegular", "READ-WHEN-MAX-DETAIL", 0, {},
                   "1ERROR: WARNING: feature alpha CANNOT be collected without \"-m, --max-detail\" switch!\n"},
        DetailCase{"regularOnlyInMaxDetail", "READ-WHEN", 1, {},
                   "1ERROR: WARNING: feature alpha CANNOT be collected with \"-m, --max-detail\" switch!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class TriggerSetOfTheRun : public MetricConfig, public ::testing::WithParamInterface<bool> {};

// Each collected message is left on the trigger set of the run (what the
// collectors read it on), and its metadata names that same set.
TEST_P(TriggerSetOfTheRun, IsTheMessagesActiveSetAndItsMetadata) {
    m_a.offer("alpha", "CPU", 1);
    // BOTH has a trigger set for either mode, REG a regular one alone and MAX a maximum-detail one
    // alone. None sets an id, so they are numbered 1, 2 and 3 as they come.
    parse(polled("CPU", "BOTH", "READ-WHEN") + "KESTRA_CPU_BOTH_MSG_READ-WHEN-MAX-DETAIL=BEGIN,END\n" +
          "KESTRA_CPU_REG_MSR_ADDRESS=0x10\nKESTRA_CPU_REG_MSG_READ-WHEN=END\n" +
          "KESTRA_CPU_MAX_MSR_ADDRESS=0x10\nKESTRA_CPU_MAX_MSG_READ-WHEN-MAX-DETAIL=BEGIN\n");
    m_system.maxDetail = GetParam() ? 1 : 0;
    ASSERT_EQ(configure({"alpha"}), 0) << log();
    const auto joined = [](const pwr::PWSet<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
        return text;
    };
    // Keyed by message id, which makes a message left out visible: in a maximum-detail run MAX
    // keeps id 3 although REG, id 2, is not collected.
    std::map<int, std::string> active;
    for (const pwr::InputMsg* message : m_messages) {
        active[message->getMsgId()] = message->getName() + "=" + joined(message->getActiveTrigger().triggerNames);
    }
    std::map<int, std::string> recorded;
    for (const pwr::Metadata* record : m_metadata) {
        const auto* message = dynamic_cast<const pwr::MsgMetadata*>(record);
        ASSERT_NE(message, nullptr);
        recorded[message->getMsgID()] = message->getMsgName() + "=" + joined(message->triggerNames());
    }
    // BOTH changes from POLL to BEGIN,END with the mode. The messages and the metadata are
    // compared with the same map, so the two cannot drift apart.
    const std::map<int, std::string> expected =
        GetParam() ? std::map<int, std::string>{{1, "BOTH=BEGIN,END"}, {3, "MAX=BEGIN"}}
                   : std::map<int, std::string>{{1, "BOTH=POLL"}, {2, "REG=END"}};
    EXPECT_EQ(active, expected);
    EXPECT_EQ(recorded, expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, TriggerSetOfTheRun, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "maxDetail" : "regular"); });

// The values handed to a plug-in at initialization must come from one platform. For CPU, constant
// X comes from KESTRA-M and Y from KESTRA, which differ, so "alpha" is dropped; for GPU they come
// from KESTRA-M and ALL, so "beta" stays.
TEST_F(MetricConfig, InitMessagesOfDifferentPlatformsLeaveTheFeatureOut) {
    m_a.offer("alpha", "CPU", 1);
    m_a.offer("beta", "GPU", 2);
    // Has to precede parse(), as it makes the parser start from KESTRA-M. The INHERIT_MODE lines
    // then extend that with the KESTRA entries and, for GPU, with the ALL entries too.
    m_system.platformName = "CPU=KESTRA-M";
    parse(polled("CPU") + polled("GPU") +
          "KESTRA-M_CPU_INHERIT_MODE_VALUE=EXTEND\nKESTRA-M_CPU_A_CONSTANT_X=1\nKESTRA_CPU_B_CONSTANT_Y=2\n"
          "KESTRA-M_GPU_INHERIT_MODE_VALUE=EXTEND\nKESTRA_GPU_INHERIT_MODE_VALUE=EXTEND\nKESTRA-M_GPU_A_CONSTANT_X=1\n"
          "ALL_GPU_B_CONSTANT_Y=2\n");
    ASSERT_EQ(configure({"alpha", "beta"}), 0);
    EXPECT_NE(log().find("2WARNING: ERROR differing platform names accross messages for same feature!\n"),
              std::string::npos);
    EXPECT_NE(log().find("1ERROR: Cannot collect feature: alpha\n"), std::string::npos);
    // "ALL" agrees with any platform.
    EXPECT_EQ(messageNames(), (Names{"KESTRA_GPU_P/2.2.1"}));
    // The one entry is for "beta": the platform conflict is found before the plug-in is asked
    // about "alpha". Beta's polled message comes from KESTRA, which shows that the collected
    // messages are not part of the comparison.
    ASSERT_EQ(m_a.initialized.size(), 1u);
    EXPECT_EQ(m_a.initialized[0].platform, "KESTRA-M");
    EXPECT_EQ(m_a.initialized[0].values, (KeyValues{{"GPU_A_X", "1"}, {"GPU_B_Y", "2"}}));
}

// A capability that has lost its plug-in stops the whole call with 1, unlike an unknown feature
// (-1) or a refused one (0).
TEST_F(MetricConfig, CapabilityWithoutMetricPluginEndsTheConfiguration) {
    m_a.offer("alpha", "CPU", 1)->setPlugin(nullptr);
    parse(polled("CPU"));
    EXPECT_EQ(configure({"alpha"}), 1);
    EXPECT_NE(log().find("WARNING: Metric Manager failed to retrieve metricPlugin\n"), std::string::npos);
}

// Fills the 28 counters of one unit exactly, then checks a repeated id, two ids too many and
// another unit.
TEST_F(MetricConfig, TelemetryCountersHaveTwentyEightSlotsPerUnitAndCollection) {
    std::string text;
    const auto telem = [&](const std::string& prefix, const std::string& tag, const std::string& unit, int id) {
        const std::string base = "KESTRA_" + prefix + "_" + tag;
        text += base + "_TELEM_UNIT=" + unit + "\n" + base + "_TELEM_ID=" + std::to_string(id) + "\n" + base +
                "_MSG_READ-WHEN=POLL\n";
    };
    // Ids 0 to 27 take all 28 PUNIT slots, so any further new id on that unit exceeds the limit.
    for (int id = 0; id < 28; ++id) {
        telem("FULL", "M" + std::to_string(id), "PUNIT", id);
    }
    telem("FULL", "AGAIN", "PUNIT", 5);  // a repeated id takes no second slot
    telem("OVER", "X", "PUNIT", 28);
    telem("OVER", "Y", "PUNIT", 29);
    // Id 28 again, as for OVER, but on another unit with slots of its own, so "pmc" is collected.
    telem("PMC", "Z", "PMC", 28);
    m_a.offer("full", "FULL", 1);
    m_a.offer("over", "OVER", 2);
    m_a.offer("pmc", "PMC", 3);
    parse(text);
    ASSERT_EQ(configure({"full", "over", "pmc"}), 0);
    // 28 messages of the loop, plus AGAIN, plus the PMC one make 30; both messages of "over" are
    // missing.
    EXPECT_EQ(m_messages.size(), 30u);
    EXPECT_NE(log().find("Warning: Exceeded hardware telemetry counter limitation. Will not collect metric \"over\"\n"),
              std::string::npos);
    // The slots are counted afresh for each collection: alone, "over" needs 2 of 28 and gets both
    // its messages.
    ASSERT_EQ(configure({"over"}), 0);
    EXPECT_EQ(m_messages.size(), 2u);
}

// A parameter is matched against feature names and group names. "x=1" for alpha reaches m_a by
// name and m_b through beta's group, "y=2" reaches m_b alone, and "other" matches nothing. m_b is
// notified twice, in the order given, and keeps the later value.
TEST_F(MetricConfig, ParametersReachThePluginsOfTheirFeature) {
    m_a.offer("alpha", "CPU", 1);
    m_b.offer("beta", "GPU", 1, 0, "alpha");
    m_manager.setCommandlineParams({{"alpha", "x=1"}, {"beta", "y=2"}, {"other", "z"}});
    EXPECT_EQ(m_a.notified, (Names{"x=1"}));
    EXPECT_EQ(m_b.notified, (Names{"x=1", "y=2"}));
    EXPECT_EQ(m_b.getCommandlineParams(), "y=2");
}

TEST_F(MetricConfig, UsageListsGroupsAndVisibleFeaturesOnce) {
    m_a.offer("alpha", "CPU", 1, 0, "g1");
    // The same name under a second prefix: the listing must merge both into a single "alpha" line.
    m_a.offer("alpha", "CPU2", 2);
    m_b.offer("beta", "GPU", 1, 0, "g1");
    m_b.offer("secret", "HID", 2, pwr::PluginCapability::c_flagHidden);
    // Not listed is stronger than hidden: "quiet" stays out even when hidden features are shown,
    // and its group g2 does not appear in the expected text either.
    m_b.offer("quiet", "QUI", 3, pwr::PluginCapability::c_flagNotListed, "g2");
    parse(polled("CPU") + polled("CPU2") + polled("GPU") + polled("HID") + polled("QUI"));
    const auto usage = [&](bool showHidden, nlohmann::json* json) {
        std::ostringstream out;
        m_manager.getUsage(out, parser(), m_system, m_system.platformName, showHidden, json);
        return out.str();
    };
    const auto feature = [](const std::string& name) {
        std::ostringstream text;
        text << pwr::usage::Option(name, name + " help", 2, true) << '\n';
        return text.str();
    };
    std::ostringstream groups;
    // The line of a group shows its member features, joined by commas, in the place where a
    // feature shows its help text.
    groups << "\n\tFeature Group:\n" << pwr::usage::Option("g1", "alpha, beta", 2, false) << "\n";
    const std::string head = groups.str() + "\n\tIndividual Features: \n";
    EXPECT_EQ(usage(false, nullptr), head + feature("alpha") + feature("beta"));
    nlohmann::json json;
    EXPECT_EQ(usage(true, &json), head + feature("alpha") + feature("beta") + feature("secret"));
    const nlohmann::json& options = json["Collection Options"]["--feature"]["options"];
    EXPECT_TRUE(options["feature groups"].contains("g1"));
    EXPECT_TRUE(options["individual features"].contains("secret"));
    EXPECT_FALSE(options["individual features"].contains("quiet"));
}

// The file-mode listing leaves out no feature; the continuous listing leaves
// out the features of file-mode collections only.
TEST_F(MetricConfig, ContinuousListingLeavesOutFileModeOnlyFeatures) {
    m_a.offer("alpha", "CPU", 1);
    // Without flags the capability is meant for file-mode collections alone, which is what the
    // second listing has to leave out.
    m_b.offer("file", "FIL", 1)->setFlags(0);
    parse(polled("CPU") + polled("FIL"));
    const auto listing = [&] {
        nlohmann::json json;
        std::ostringstream out;
        m_manager.getUsage(out, parser(), m_system, m_system.platformName, false, &json);
        std::set<std::string> names;
        for (const auto& feature : json["Collection Options"]["--feature"]["options"]["individual features"].items()) {
            names.insert(feature.key());
        }
        return names;
    };
    EXPECT_EQ(listing(), (std::set<std::string>{"alpha", "file"}));
    // A quantum other than 0 switches the manager to continuous mode; nothing is parsed again, so
    // the two listings differ by this value alone.
    m_system.continuousQuantumUs = 200000;
    EXPECT_EQ(listing(), (std::set<std::string>{"alpha"}));
}

}  // namespace

namespace {

// A machine whose collectors cannot perform MSR operations (their requirement fails).
void refuseMsrOperations(hxtest::SettingsCollector& collector) {
    // Has to run before parse() is given the collector. The messages made by polled() read an MSR,
    // so the feature loses its one message.
    for (pwr::Operation* op : collector.getOperations()) {
        if (op->getType() == "MSR") op->addRequirement(std::make_shared<hxtest::ValueRequirement>("never", "set"));
    }
}

// One reason why a feature that a plug-in does offer still selects nothing.
struct UnknownCase {
    const char* name;
    bool msrRefused;
    uint64_t flags;  // of the capability "alpha"
    uint32_t continuousQuantumUs;
};

class UnknownFeature : public MetricConfig, public ::testing::WithParamInterface<UnknownCase> {};

// A requested feature that selects nothing, whatever the reason, is an unknown
// feature: said at level 1 by each step of a collection's configuration (the
// active ids, then the configuration itself), and nothing else is said of it.
TEST_P(UnknownFeature, IsToldAsUnknownByEachStepAndNothingElse) {
    const UnknownCase& c = GetParam();
    if (c.msrRefused) {
        refuseMsrOperations(m_collector);
    }
    m_a.offer("alpha", "CPU", 1)->setFlags(c.flags);
    m_system.continuousQuantumUs = c.continuousQuantumUs;
    parse(polled("CPU"));
    const std::string unknown = "ERROR: Unknown feature name \"alpha\" specified \n";
    m_manager.setActiveFeaturesIds({"alpha"}, parser(), m_system);
    // Compares the whole error log, not a part of it, so that any extra line about the feature
    // would fail the test.
    EXPECT_EQ(m_env.error.all(), unknown);
    EXPECT_TRUE(m_system.activeMetricPluginIds.empty());
    EXPECT_EQ(configure({"alpha"}), -1);
    // configure() adds the same line a second time and nothing more.
    EXPECT_EQ(m_env.error.all(), unknown + unknown);
    EXPECT_EQ(m_env.output.all().find("alpha"), std::string::npos) << m_env.output.all();
    EXPECT_NE(m_env.output.all().find("WARNING: No collection to configure?!\n"), std::string::npos);
}

// In the first case the capability suits the run but its operations cannot be performed; in the
// second the operations work but the capability has no continuous flag while the quantum is
// 200000.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownFeature,
    ::testing::Values(UnknownCase{"machineCannotPerformItsOperations", true, pwr::PluginCapability::c_flagContinuous, 0},
                      UnknownCase{"fileModeOnlyInAContinuousCollection", false, 0, 200000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
