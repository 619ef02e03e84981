// Whole configuration lines through the grammar: which are accepted, and the
// report of each one that is refused.
#include <cstdio>

#include "hx_configfile_parser/parser_test_support.h"
#include "utils/hx_config_file_parser.h"
#include "log_expectation.h"

namespace pwr {
namespace {

using testing_support::ParserFixture;

// Runs configuration text through the parser and compares the result, the log and the stored
// messages. The table test puts each line between this preamble, which gives the platforms ALL and
// KESTRA a model line, and a closing line whose message shows whether parsing got that far. Two
// fixture tests then look at the order and the visibility of the rule warnings. The facade tests
// write or name whole files, parse them in the given order through the singleton and inspect
// g_parser or ask the facade's queries.
const char* const c_preamble =
    "ALL_MODEL_SKU_CONSTANT_VALUE=1\n"
    "KESTRA_MODEL_FMS_CONSTANT_VALUE=6.170\n";

// One middle line of the parsed text; accepted sets both the expected result and whether the
// message of the closing line must exist.
struct LineCase {
    const char* line;
    bool accepted;
    const char* report;  // a text the log must hold; empty: none asked
};

class ParserLineTest : public ParserFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ParserLineTest, AcceptsOrRefusesWithItsReport) {
    const LineCase& c = GetParam();
    const int result = parseText(std::string(c_preamble) + c.line + "\nKESTRA_CPU_LAST_MSG_ID=1\n");
    EXPECT_EQ(result == 0, c.accepted) << log();
    EXPECT_TRUE(hxtest::logShows(log(), c.report));
    // Parsing stops at a refused line: the line after it is never read.
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_LAST") != nullptr, c.accepted);
}

// Reports that begin with a digit carry the log level in front, as in "1ERROR: "; rule warnings
// have no digit. KESTRA_CPU_A_SLOW_WHATEVER=1 passes although WHATEVER is no known category,
// because SLOW gives no operation and hwCatRule then skips its check; the same kind of category on
// MSR is refused. Names such as KESTRA-M pass without their parent platform, since that is left to
// the final check. Message ids end at 255, so 256 and -1 are the nearest refused values on either
// side.
const LineCase c_lines[] = {
    {"KESTRA_CPU_A_MSR_ADDRESS=0x10", true, ""},
    {"   KESTRA_CPU_A_MSG_ID=3   # trailing comment", true, ""},
    {"# a comment line", true, ""},
    {" \t ", true, ""},
    {"KESTRA-M_CPU_A_MSG_ID=3", true, ""},
    {"KESTRA-_CPU_A_MSG_ID=3", true, ""},
    {"KESTRA_model_X_CONSTANT_VALUE=1", true, ""},
    {"KESTRA_CPU_A_MSG_READ-WHEN=", true, ""},
    {"KESTRA_CPU_A_SLOW_WHATEVER=1", true, ""},
    {"A_B_C_D=E", false, "1ERROR: EXCEPTION CAUGHT: ERROR parsing line A_B_C_D=E\n"},
    {"A_B=C_D_E_F", false, "EXCEPTION CAUGHT: ERROR parsing line A_B=C_D_E_F"},
    {"no separators at all", false, "EXCEPTION CAUGHT: ERROR parsing line no separators at all"},
    {"-A_CPU_T_MSG_ID=1", false, "WARNING: ERROR calling function \"platformHead\"\n"},
    {"KESTRA_CPU_1T_MSG_ID=1", false, "1ERROR: ERROR parsing line KESTRA_CPU_1T_MSG_ID=1\n"},
    {"KESTRA_CPU_A_MSG_ID =3", false, "WARNING: ERROR calling function \"msgSub\"\n"},
    {"KESTRA_CPU_A_MSG_BOGUS=1", false, "WARNING: ERROR calling function \"msgSub\"\n"},
    {"KESTRA_CPU_A_NOPE_X=1", false, "1ERROR: ERROR: unknown collector type NOPE\n"},
    {"KESTRA_CPU_A_MSR_VALUE=1", false, "ERROR: unknown hardware category VALUE for operation MSR"},
    {"KESTRA_CPU_A_MSG_ID=x1", false, "WARNING: ERROR calling function \"msgIDValue\"\n"},
    {"KESTRA_CPU_A_MSG_ID=256", false, "message id 256 of message KESTRA_CPU_A is not a whole number from 0 to 255"},
    {"KESTRA_CPU_A_MSG_ID=-1", false, "message id -1 of message KESTRA_CPU_A"},
    {"KESTRA_CPU_A_MSG_READ-WHICH-CPU=-1", false, "CPU choice -1 of message KESTRA_CPU_A is not ALL, ANY"},
    {"KESTRA_CPU_A_MSG_READ-WHICH-CPU=65533", false, "CPU choice 65533"},
    {"KESTRA_CPU_A_MSG_READ-WHICH-CPU=0.9", false, "CPU choice 0.9"},
    {"KESTRA_CPU_A_MSG_WRITE-WHICH-CPU=all", false, "WARNING: ERROR calling function \"readWriteCPU\"\n"},
    {"KESTRA_CPU_A_MSG_READ-WHEN=BEGIN, END", false, "WARNING: ERROR calling function \"trigger\"\n"},
    {"KESTRA_CPU_A_MSG_READ-WHEN=BEGIN,,END", false, "WARNING: ERROR calling function \"triggers\"\n"},
    {"KESTRA_CPU_A_MSG_READ-WHEN=NOTIFIER=", false, "WARNING: ERROR calling function \"notifierTrigger\"\n"},
    {"KESTRA_CPU_A_MSG_READ-WHEN=TRACEPOINTS=x", false, "WARNING: ERROR calling function \"traceTrigger\"\n"},
    {"ALL_MODEL_FMS_CONSTANT_VALUE=6.1", false,
     "1ERROR: ERROR: \"ALL\" is NOT allowed to have \"FMS\" as a model specifier!\n"},
    {"KESTRA_MODEL_FMS_CONSTANT_VALUE=6.300", true, ""},
    {"KESTRA_MODEL_FMS_CONSTANT_VALUE=6.x1", false, "1ERROR: ERROR: 6.x1 is NOT a valid FMS specifier!\n"},
    {"KESTRA_MODEL_FMS_CONSTANT_RANGE=6.1", false, "WARNING: ERROR calling function \"modelFMSRule\"\n"},
    {"KESTRA_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x1", false, "ERROR: Invalid syntax for \"PCI\" model specifier\n"},
    {"KESTRA_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x0,DEVICE=0x1", false,
     "1ERROR: Invalid version and/or device passed to PCI specifier\n"},
    {"KESTRA_MODEL_PMT_CONSTANT_VALUE=", false, "ERROR: No GUIDs specified for \"PMT\" GUID specifier\n"},
    {"KESTRA_MODEL_PMT_CONSTANT_VALUE=GUID=0x1, GUID=0x2", false, "ERROR: Invalid syntax for \"PMT\" GUID specifier\n"},
    {"KESTRA_MODEL_DISCONTINUED-GUIDS_CONSTANT_VALUE=0x1,zz", false,
     "WARNING: ERROR calling function \"PMTDiscontinuedGUIDs\"\n"},
    {"KESTRA_MODEL_REV_CONSTANT_RANGE=5", false, "WARNING: ERROR calling function \"modelRangeSub\"\n"},
    {"KESTRA_MODEL_REV_CONSTANT_RANGE=1,99999999999999999999", true, ""},
    {"KESTRA_MODEL_REV_CONSTANT_RANGE=-1,5", true, ""},
    {"KESTRA_MODEL_REV_CONSTANT_RANGE=1,x", false, "WARNING: ERROR calling function \"modelRangeSub\"\n"},
    {"KESTRA_MODEL_DISCONTINUED-GUIDS_CONSTANT_VALUE=0x100000000", true, ""},
    {"KESTRA_MODEL_REV_CONSTANT_SPAN=5", false, "WARNING: ERROR calling function \"modelSpec\"\n"},
    {"KESTRA_MODEL_9REV_CONSTANT_VALUE=5", false, "WARNING: ERROR calling function \"tag\"\n"},
    {"KESTRA_CPU_INHERIT_MODE_VALUE=extend", false,
     "ERROR: Invalid \"inherit\" value extend -- MUST be one of \"OVERRIDE\" or \"EXTEND\"\n"},
    {"KESTRA_CPU_INHERIT_KIND_VALUE=EXTEND", false, "WARNING: ERROR calling function \"inheritSub\"\n"},
    {"KESTRA_CPU_CAPABILITY_HIDDEN_VALUE=yes", false,
     "WARNING: invalid value yes passed to \"HIDDEN\" attribute; must be one of \"TRUE\" or \"FALSE\"\n"},
    {"KESTRA_CPU_CAPABILITY_GROUP_VAL=x", false, "WARNING: invalid token VAL; expected \"VALUE\"\n"},
    {"KESTRA_CPU_CAPABILITY_group_VALUE=x", false, "WARNING: ERROR calling function \"capSub\"\n"},
};

INSTANTIATE_TEST_SUITE_P(Lines, ParserLineTest, ::testing::ValuesIn(c_lines));

// The tag 9 is refused in the innermost rule, and each enclosing rule adds its own warning as the
// failure passes outward: tag, metricRule, platformSub. The error logger gets a single report for
// the whole line. Comparing the complete output also proves that no further rule warns.
TEST_F(ParserFixture, FailingRuleWarnsAlongTheChainInnermostFirst) {
    EXPECT_NE(parseText("KESTRA_CPU_9_MSG_ID=1\n"), 0);
    const std::string expected =
        "WARNING: ERROR calling function \"tag\"\n"
        "WARNING: ERROR calling function \"metricRule\"\n"
        "WARNING: ERROR calling function \"platformSub\"\n";
    EXPECT_EQ(m_output.all(), expected);
    EXPECT_EQ(m_errors.all(), "1ERROR: ERROR parsing line KESTRA_CPU_9_MSG_ID=1\n");
}

TEST_F(ParserFixture, WarningsAreShownOnlyAtLevelTwoOrWithTheTag) {
    m_env.debugLevel = 1;
    EXPECT_NE(parseText("KESTRA_CPU_9_MSG_ID=1\n"), 0);
    EXPECT_EQ(m_output.all(), "");
    // The tag is the same text as c_logTag in parser_hw_rules.cpp. Enabling it lets the warnings
    // through while the level stays at 1.
    m_env.enabledLogTags.insert("config-parser");
    EXPECT_NE(parseText("KESTRA_CPU_9_MSG_ID=1\n"), 0);
    EXPECT_NE(m_output.all().find("\"platformSub\""), std::string::npos);
}

// Goes through the singleton instead of the fixture's own parser. The instance outlives a single
// test unless it is destroyed, so TearDown destroys it first and then lets the fixture clean up
// its own state.
class FacadeTest : public ParserFixture {
protected:
    void TearDown() override {
        HXConfigFileParser::instance()->destroy();
        ParserFixture::TearDown();
    }
    int parseFiles(const std::vector<std::string>& files) {
        return HXConfigFileParser::instance()->parse(files, {&m_hw, &m_const}, m_system, "");
    }
};

// The first file fails on its third line, so the messages A and B read before it remain and can
// still be inspected through g_parser. The second file is never opened for parsing, which is why D
// is absent although its line is valid.
TEST_F(FacadeTest, StopsAtTheFirstBadFileAndKeepsWhatWasRead) {
    const std::string bad = writeFile("f1.txt", "ALL_CPU_A_MSG_ID=1\nALL_CPU_B_MSG_ID=2\nALL_CPU_C_MSG_BAD=3\n");
    const std::string good = writeFile("f2.txt", "ALL_CPU_D_MSG_ID=4\n");
    EXPECT_EQ(parseFiles({bad, good}), -1);
    EXPECT_NE(m_errors.all().find("0FATAL: ERROR parsing config file " + bad + "!\n"), std::string::npos);
    const auto& messages = g_parser->m_platforms.at("ALL")->m_messages;
    EXPECT_EQ(messages.count("ALL_CPU_B"), 1u);
    EXPECT_EQ(messages.count("ALL_CPU_D"), 0u);
}

// A platform's parent is its name without the last dash part: KESTRA-M needs KESTRA and ZED-X-Y
// needs ZED-X. The lines themselves parse; the failure comes from the check after the last file.
// ZED is not reported in the first run, because ZED-X, which would need it, is itself undefined.
TEST_F(FacadeTest, MissingParentsFailTheFinalCheck) {
    const std::string child = writeFile("child.txt", "ALL_CPU_A_MSG_ID=1\nKESTRA-M_CPU_A_MSG_ID=1\nZED-X-Y_CPU_A_MSG_ID=1\n");
    EXPECT_EQ(parseFiles({child}), -1);
    EXPECT_NE(m_errors.all().find("1ERROR: the following \"parent\" platforms have not been defined: KESTRA ZED-X\n"),
              std::string::npos);
    EXPECT_NE(m_errors.all().find("0FATAL: config file parser sanity checks did NOT pass -- config files are invalid!\n"),
              std::string::npos);
    // The parent defined in a later file adopts the waiting child.
    const std::string parent = writeFile("parent.txt", "KESTRA_CPU_A_MSG_ID=1\nZED-X_CPU_A_MSG_ID=1\nZED_CPU_A_MSG_ID=1\n");
    // The parent file also defines ZED, since ZED-X now exists and needs a parent of its own. The
    // child file still comes first, so the children have to wait for their parents.
    EXPECT_EQ(parseFiles({child, parent}), 0) << m_errors.all();
    const Platform* kestra = g_parser->m_platforms.at("KESTRA").get();
    ASSERT_EQ(kestra->m_children.size(), 1u);
    EXPECT_EQ(kestra->m_children[0]->m_name, "KESTRA-M");
    EXPECT_EQ(g_parser->m_platforms.at("KESTRA-M")->m_parent, kestra);
    EXPECT_EQ(g_parser->m_platforms.at("ZED-X-Y")->m_parent->m_name, "ZED-X");
}

// The files are given child first and ALL last, so the answers below also depend on parents being
// linked after their children were read.
TEST_F(FacadeTest, FixtureDirectoryAnswersTheQueries) {
    const std::string dir = HX_CONFIG_TESTDATA "/config/";
    ASSERT_EQ(parseFiles({dir + "10_kestra_m.txt", dir + "20_kestra.txt", dir + "30_all.txt"}), 0) << log();
    HXConfigFileParser* facade = HXConfigFileParser::instance();
    std::string name;
    // The two look-ups differ in the last number alone: 6.172.4 belongs to the child KESTRA-M,
    // while 6.172.9 falls to its parent KESTRA.
    facade->getPlatformName(name, {"FMS", "6.172.4"});
    EXPECT_EQ(name, "KESTRA-M");
    facade->getPlatformName(name, {"FMS", "6.172.9"});
    EXPECT_EQ(name, "KESTRA");
    const std::string machine = "CPU=KESTRA-M";
    std::vector<InputMsg*> messages;
    // A query for the child machine also returns messages of its parent, the child's own message
    // first. The size is asserted before indexing, so a short result ends the test instead of
    // reading past the vector.
    ASSERT_EQ(facade->getMessagesFor(messages, machine, "CPU", {"BEGIN"}, COLLECTION_REGULAR), 0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->getFullName(), "KESTRA-M_CPU_CORE");
    EXPECT_EQ(messages[1]->getFullName(), "KESTRA_CPU_PKG");
    // Emptied before reuse, so that the count below can come from the INIT query alone.
    messages.clear();
    ASSERT_EQ(facade->getMessagesFor(messages, machine, "CPU", {"INIT"}, COLLECTION_REGULAR), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->getName(), "INFO");
    EXPECT_TRUE(facade->isPlatformPrefixSupported(machine, "GPU"));
    EXPECT_FALSE(facade->isPlatformPrefixSupported(machine, "NET"));
    std::vector<ConfigCap*> caps;
    ASSERT_EQ(facade->getCapabilitiesFor(caps, machine), 0);
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[0]->m_cmdlineName, "cpu-m");
    EXPECT_EQ(caps[1]->m_groups, std::set<std::string>{"power"});
}

// A file that cannot be read gives the same fatal report and the same -1 as a file with a bad
// line, so callers cannot tell the two apart by the result.
TEST_F(FacadeTest, UnreadableFileIsReported) {
    EXPECT_EQ(parseFiles({hxtest::scratchDir() + "/no-such-file.txt"}), -1);
    EXPECT_NE(m_errors.all().find("0FATAL: ERROR parsing config file "), std::string::npos);
}

}  // namespace
}  // namespace pwr
