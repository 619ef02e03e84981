// The platform tree and the queries over it: machine identification, the
// search list of a platform string, messages with EXTEND/OVERRIDE and capabilities.
#include "hx_configfile_parser/parser_test_support.h"

namespace pwr {
namespace {

using testing_support::ParserFixture;

// Sets up platforms that compete for the same machine, so that the choice between them can be
// tested value by value.
class PlatformChoiceTest : public ParserFixture {
protected:
    // The base fixture has to be set up first, since the parser and the log used below belong to
    // it.
    void SetUp() override {
        ParserFixture::SetUp();
        ASSERT_EQ(parseText("ALL_MODEL_SKU_CONSTANT_VALUE=0x10\n"
                            "APEX_MODEL_FMS_CONSTANT_VALUE=6.170\n"      // partial for 6.170.3
                            "BOREAL_MODEL_FMS_CONSTANT_VALUE=6.170.3, 6.171\n"
                            "CEDAR_MODEL_FMS_CONSTANT_VALUE=6.170.3\n"   // exact, but sorts after BOREAL
                            "DUNE_MODEL_FMS_CONSTANT_VALUE=6.180\n"
                            "EMBER_MODEL_FMS_CONSTANT_VALUE=6.180\n"
                            "DUNE-P_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x8086,DEVICE=0x7a0c,VENDOR=0x1,DEVICE=0x2\n"
                            "DUNE-Q_MODEL_PMT_CONSTANT_VALUE=GUID=0x1a,,GUID=0x2b\n"
                            "DUNE-Q_MODEL_REV_CONSTANT_RANGE= 5 , 0xa ,99\n"),
                  0)
            << log();
    }
    // Expects success even when no platform fits, because that result is an empty name and not an
    // error. The starting text "unset" would show up if the parser left the name untouched.
    std::string nameFor(const char* key, const char* value) {
        std::string name = "unset";
        EXPECT_EQ(m_parser->getPlatformName(name, {key, value}), 0);
        return name;
    }
};

// The later rows pin down other specifier kinds. A PCI line counts with its first pair only, so
// 0x1 and 0x2 find nothing. The REV range is 5 to 10, which takes in 7 but not 11. SKU 0x10 equals
// the decimal 16, and a key in lower case does not match.
TEST_F(PlatformChoiceTest, ExactBeatsPartialAndNameOrderBreaksTies) {
    const struct {
        const char* key;
        const char* value;
        const char* platform;
    } cases[] = {
        {"FMS", "6.170.3", "BOREAL"},  // exact on BOREAL and CEDAR, partial on APEX
        {"FMS", "6.170.9", "APEX"},    // only the partial match
        {"FMS", "6.171.2", "BOREAL"},  // partial on BOREAL's second specifier
        {"FMS", "6.180.1", "DUNE"},    // two partial matches: the first name
        {"FMS", "6.190", ""},
        {"PCI", "VENDOR=0x8086,DEVICE=0x7a0c", "DUNE-P"},
        {"PCI", "VENDOR=0x1,DEVICE=0x2", ""},
        {"PMT", "GUID=0x2b", "DUNE-Q"},
        {"REV", "7", "DUNE-Q"},
        {"REV", "11", ""},
        {"SKU", "16", "ALL"},
        {"sku", "16", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameFor(c.key, c.value), c.platform) << c.key << "=" << c.value;
    }
}

// Three levels are in play: KESTRA-M, its parent KESTRA and the root ALL. Each prefix sets up
// another case: CPU has messages of its own, GPU has them on the root only, and NET, MEM and IO
// use EXTEND.
TEST_F(ParserFixture, MessagesFollowInheritanceAndFallBackAlongTheSearchList) {
    ASSERT_EQ(parseText("ALL_CPU_ROOT_MSR_ADDRESS=1\n"
                        "ALL_GPU_G_MSR_ADDRESS=1\n"
                        "KESTRA-M_CPU_CHILD_MSR_ADDRESS=2\n"
                        "KESTRA_CPU_PARENT_MSR_ADDRESS=3\n"
                        "KESTRA_CPU_EMPTY_MSG_ID=9\n"  // no operation: never returned
                        "KESTRA-M_NET_N_MSR_ADDRESS=4\n"
                        "KESTRA-M_NET_INHERIT_MODE_VALUE=EXTEND\n"
                        "KESTRA_NET_N_MSR_ADDRESS=5\n"
                        "KESTRA_NET_OTHER_MSR_ADDRESS=6\n"
                        "KESTRA-M_MEM_INHERIT_MODE_VALUE=EXTEND\n"
                        "KESTRA_MEM_M_MSR_ADDRESS=7\n"
                        "KESTRA-M_IO_A_MSR_ADDRESS=8\n"
                        "KESTRA-M_IO_INHERIT_MODE_VALUE=EXTEND\n"
                        "KESTRA_IO_B_MSR_ADDRESS=9\n"
                        "KESTRA_IO_C_MSR_ADDRESS=9\n"
                        "CHIP_CPU_X_MSR_ADDRESS=1\n"),
              0)
        << log();
    // Puts the return code and the full names into one string, so a single comparison covers the
    // result, the messages found and their order.
    const auto names = [&](const std::string& platformString, const std::string& prefix) {
        std::vector<InputMsg*> out;
        const int result = m_parser->getMessagesFor(out, platformString, prefix);
        std::string text = std::to_string(result);
        for (const InputMsg* m : out) text += " " + m->getFullName();
        return text;
    };
    // OVERRIDE (no line): the child's own messages hide the parent's.
    EXPECT_EQ(names("CPU=KESTRA-M", "CPU"), "0 KESTRA-M_CPU_CHILD");
    // A child without messages falls back to its parent, then to the root.
    EXPECT_EQ(names("CPU=KESTRA-M", "GPU"), "0 ALL_GPU_G");
    // EXTEND adds the parent's level; a clashing tag drops that level's messages.
    EXPECT_EQ(names("CPU=KESTRA-M", "NET"), "0 KESTRA-M_NET_N");
    // Both levels define the tag N, so the parent's messages are left out as a whole:
    // KESTRA_NET_OTHER is missing from the result although its own tag does not clash.
    EXPECT_NE(log().find("WARNING: Parent message (KESTRA_NET_N) clashes with child message (KESTRA-M_NET_N)"),
              std::string::npos);
    // The child has an EXTEND line for MEM but no message there, so the result is the parent's
    // message alone.
    EXPECT_EQ(names("CPU=KESTRA-M", "MEM"), "0 KESTRA_MEM_M");
    // The child's messages come first and the parent's follow, B before C.
    EXPECT_EQ(names("CPU=KESTRA-M", "IO"), "0 KESTRA-M_IO_A KESTRA_IO_B KESTRA_IO_C");
    // The second entry is a fallback only; the root comes last.
    EXPECT_EQ(names("CPU=NONE-X,PCH=CHIP", "CPU"), "-1");
    // The order in the string decides, not the word before the equals sign: CHIP is listed first
    // under PCH and still answers for the prefix CPU, which hides KESTRA's message.
    EXPECT_EQ(names("PCH=CHIP,CPU=KESTRA", "CPU"), "0 CHIP_CPU_X");
    // No platform on the search list has this prefix, so the call fails with -1 instead of
    // returning an empty list.
    EXPECT_EQ(names("CPU=KESTRA", "DISK"), "-1");
    // An entry without TYPE= makes the whole string invalid, even though KESTRA-M is a known
    // platform.
    EXPECT_EQ(names("KESTRA-M", "CPU"), "-1");
    EXPECT_NE(log().find("WARNING: invalid platform name entry KESTRA-M: MUST be of form <TYPE>=<NAME>!\n"),
              std::string::npos);
    // An unknown first platform ends the search: CHIP and ALL both have CPU messages, yet the
    // query for NONE-X above returned -1.
    EXPECT_NE(log().find("1ERROR: ERROR: no platform \"NONE-X\" defined in config file!\n"), std::string::npos);
    EXPECT_NE(log().find("1ERROR: couldn't retrieve valid list of platforms from platform name string = KESTRA-M\n"),
              std::string::npos);
}

// REG is read at POLL on its regular triggers and MAX on its maximum-detail ones, so the names
// returned reveal which set the filter looked at.
TEST_F(ParserFixture, TriggerFilterChoosesTheSetOfTheCollectionType) {
    ASSERT_EQ(parseText("ALL_CPU_REG_MSR_ADDRESS=1\n"
                        "ALL_CPU_REG_MSG_READ-WHEN=POLL\n"
                        "ALL_CPU_MAX_MSR_ADDRESS=1\n"
                        "ALL_CPU_MAX_MSG_READ-WHEN-MAX-DETAIL=POLL\n"
                        "ALL_CPU_START_MSR_ADDRESS=1\n"
                        "ALL_CPU_START_MSG_READ-WHEN=INIT\n"
                        "ALL_CPU_CONST_CONSTANT_SPEED=100\n"),
              0)
        << log();
    // The result must be 0 even when no message passes the filter. That differs from a prefix
    // without messages, which fails.
    const auto names = [&](std::vector<std::string> triggers, int type) {
        std::vector<InputMsg*> out;
        EXPECT_EQ(m_parser->getMessagesFor(out, "CPU=ALL", "CPU", triggers, type), 0);
        std::string text;
        for (const InputMsg* m : out) text += m->getName() + " ";
        return text;
    };
    EXPECT_EQ(names({"POLL"}, COLLECTION_REGULAR), "REG ");
    EXPECT_EQ(names({"POLL"}, COLLECTION_MAX_DETAIL), "MAX ");
    EXPECT_EQ(names({"POLL"}, COLLECTION_ANY), "REG MAX ");
    // 7 is none of the named collection types, and it behaves like the regular one.
    EXPECT_EQ(names({"POLL"}, 7), "REG ");
    // A constant message without triggers is an implicit INIT message.
    EXPECT_EQ(names({"INIT"}, COLLECTION_REGULAR), "START CONST ");
    // The list is empty because no message has this trigger; the constant message counts for INIT
    // only.
    EXPECT_EQ(names({"BEGIN"}, COLLECTION_REGULAR), "");
}

// One call of getMessagesFor. The platform string is part of it so that a case can also name a
// platform that does not exist.
struct TriggerQuery {
    int collectionType;
    std::vector<std::string> triggers;
    const char* platformString;
};

// A sequence of queries and the state they should leave behind. The order matters, since a later
// query overwrites what an earlier one recorded.
struct ActiveSetCase {
    const char* name;
    std::vector<TriggerQuery> queries;  // made in this order
    const char* active;                 // each message's active set afterwards
};

// GoogleTest finds this function through the argument's namespace and prints the case name;
// otherwise it would dump the bytes of the struct.
void PrintTo(const ActiveSetCase& c, std::ostream* os) { *os << c.name; }

class ActiveTriggerSet : public ParserFixture, public ::testing::WithParamInterface<ActiveSetCase> {};

// Every message a trigger query examines keeps the set the query chose for it,
// whether or not the query returns it; the last query decides.
TEST_P(ActiveTriggerSet, IsRecordedByTheLastQueryThatExaminedTheMessage) {
    // The messages differ in the sets they have: BOTH has two, REG only the regular one and MAX
    // only the maximum-detail one. OTHER has two as well but sits under GPU, which the CPU queries
    // do not examine, so it has to stay regular throughout.
    ASSERT_EQ(parseText("ALL_CPU_BOTH_MSR_ADDRESS=1\n"
                        "ALL_CPU_BOTH_MSG_READ-WHEN=BEGIN\n"
                        "ALL_CPU_BOTH_MSG_READ-WHEN-MAX-DETAIL=POLL\n"
                        "ALL_CPU_REG_MSR_ADDRESS=1\n"
                        "ALL_CPU_REG_MSG_READ-WHEN=BEGIN\n"
                        "ALL_CPU_MAX_MSR_ADDRESS=1\n"
                        "ALL_CPU_MAX_MSG_READ-WHEN-MAX-DETAIL=POLL\n"
                        "ALL_GPU_OTHER_MSR_ADDRESS=1\n"
                        "ALL_GPU_OTHER_MSG_READ-WHEN=BEGIN\n"
                        "ALL_GPU_OTHER_MSG_READ-WHEN-MAX-DETAIL=POLL\n"),
              0)
        << log();
    for (const TriggerQuery& query : GetParam().queries) {
        std::vector<InputMsg*> out;
        // The return value is left unchecked on purpose: the query for the platform NONE is meant
        // to find nothing, and the recorded sets are what counts here.
        m_parser->getMessagesFor(out, query.platformString, "CPU", query.triggers, query.collectionType);
    }
    std::string active;
    for (const char* name : {"ALL_CPU_BOTH", "ALL_CPU_REG", "ALL_CPU_MAX", "ALL_GPU_OTHER"}) {
        const InputMsg* m = message("ALL", name);
        ASSERT_NE(m, nullptr) << name;
        // Compares addresses, because the question is which of the message's two sets is active.
        // Comparing contents could not tell two equal sets apart.
        const bool maxDetail = &m->getActiveTrigger() == &m->getMaxDetailTrigger();
        active += m->getName() + (maxDetail ? "=max " : "=regular ");
    }
    EXPECT_EQ(active, GetParam().active);
}

// Also the state before any query, as the case without queries shows.
const char* const c_allRegular = "BOTH=regular REG=regular MAX=regular OTHER=regular ";
// A maximum-detail query switches each message it examines, including REG, which has no trigger in
// that set.
const char* const c_allMaxDetail = "BOTH=max REG=max MAX=max OTHER=regular ";
// Under COLLECTION_ANY a message keeps its regular set if that has triggers and turns to the
// maximum-detail set otherwise, so only MAX switches. The triggers asked for play no part: a query
// for INIT, which none of them has, gives the same picture.
const char* const c_regularFirst = "BOTH=regular REG=regular MAX=max OTHER=regular ";

// The pairs with two queries run the same types in both orders, which shows that nothing of the
// first query survives. The closing lambda names each test after its case; GoogleTest needs these
// names to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Queries, ActiveTriggerSet,
    ::testing::Values(
        ActiveSetCase{"none", {}, c_allRegular},
        ActiveSetCase{"regular", {{COLLECTION_REGULAR, {"BEGIN", "POLL"}, "CPU=ALL"}}, c_allRegular},
        ActiveSetCase{"maxDetail", {{COLLECTION_MAX_DETAIL, {"BEGIN", "POLL"}, "CPU=ALL"}}, c_allMaxDetail},
        ActiveSetCase{"any", {{COLLECTION_ANY, {"BEGIN", "POLL"}, "CPU=ALL"}}, c_regularFirst},
        ActiveSetCase{"typeThreeActsAsRegular", {{3, {"BEGIN", "POLL"}, "CPU=ALL"}}, c_allRegular},
        ActiveSetCase{"unknownType", {{7, {"BEGIN", "POLL"}, "CPU=ALL"}}, c_allRegular},
        // Examined but not returned: no message is read at END.
        ActiveSetCase{"nothingReturned", {{COLLECTION_MAX_DETAIL, {"END"}, "CPU=ALL"}}, c_allMaxDetail},
        ActiveSetCase{"unknownPlatform", {{COLLECTION_MAX_DETAIL, {"POLL"}, "CPU=NONE"}}, c_allRegular},
        ActiveSetCase{"maxDetailThenRegular",
                      {{COLLECTION_MAX_DETAIL, {"POLL"}, "CPU=ALL"}, {COLLECTION_REGULAR, {"BEGIN"}, "CPU=ALL"}},
                      c_allRegular},
        ActiveSetCase{"regularThenMaxDetail",
                      {{COLLECTION_REGULAR, {"BEGIN"}, "CPU=ALL"}, {COLLECTION_MAX_DETAIL, {"POLL"}, "CPU=ALL"}},
                      c_allMaxDetail},
        ActiveSetCase{"maxDetailThenAny",
                      {{COLLECTION_MAX_DETAIL, {"POLL"}, "CPU=ALL"}, {COLLECTION_ANY, {"INIT"}, "CPU=ALL"}},
                      c_regularFirst},
        ActiveSetCase{"anyThenTypeThree",
                      {{COLLECTION_ANY, {"INIT"}, "CPU=ALL"}, {3, {"BEGIN", "POLL"}, "CPU=ALL"}}, c_allRegular}),
    [](const auto& info) { return std::string(info.param.name); });

// What each collection type returns, beside the set it records: a maximum-detail
// query reads every message on its maximum-detail triggers only, and a type of
// 3 (no type of its own) reads them on their regular ones.
TEST_F(ParserFixture, EachCollectionTypeReturnsTheMessagesOfItsChosenSet) {
    // CONST is added here without a trigger line, to see when a constant message turns up by
    // itself.
    ASSERT_EQ(parseText("ALL_CPU_BOTH_MSR_ADDRESS=1\n"
                        "ALL_CPU_BOTH_MSG_READ-WHEN=BEGIN\n"
                        "ALL_CPU_BOTH_MSG_READ-WHEN-MAX-DETAIL=POLL\n"
                        "ALL_CPU_REG_MSR_ADDRESS=1\n"
                        "ALL_CPU_REG_MSG_READ-WHEN=BEGIN\n"
                        "ALL_CPU_MAX_MSR_ADDRESS=1\n"
                        "ALL_CPU_MAX_MSG_READ-WHEN-MAX-DETAIL=POLL\n"
                        "ALL_CPU_CONST_CONSTANT_SPEED=100\n"),
              0)
        << log();
    const auto names = [&](std::vector<std::string> triggers, int type) {
        std::vector<InputMsg*> out;
        EXPECT_EQ(m_parser->getMessagesFor(out, "CPU=ALL", "CPU", triggers, type), 0);
        std::string text;
        for (const InputMsg* m : out) text += m->getName() + " ";
        return text;
    };
    // BOTH and REG do have BEGIN, but only in their regular sets, which this query ignores.
    EXPECT_EQ(names({"BEGIN"}, COLLECTION_MAX_DETAIL), "");
    // POLL brings in BOTH and MAX through their maximum-detail sets; REG has nothing there and
    // drops out although its regular set contains BEGIN.
    EXPECT_EQ(names({"BEGIN", "POLL"}, COLLECTION_MAX_DETAIL), "BOTH MAX ");
    EXPECT_EQ(names({"BEGIN", "POLL"}, 3), "BOTH REG ");
    // POLL is found only in maximum-detail sets, so a query on the regular ones returns nothing
    // and still succeeds.
    EXPECT_EQ(names({"POLL"}, 3), "");
    EXPECT_EQ(names({"INIT"}, 3), "CONST ");
}

// The lines repeat some keys on purpose, to show for each field whether a second value replaces
// the first, adds to it or is ignored.
TEST_F(ParserFixture, CapabilitiesComeFromEveryPlatformOfTheListInKeyOrder) {
    ASSERT_EQ(parseText("ALL_CPU_CAPABILITY_COMMAND-LINE_VALUE=cpu\n"
                        "KESTRA_ZED_CAPABILITY_HELP-STRING_VALUE=  zed help  \n"
                        "KESTRA_CPU_CAPABILITY_GROUP_VALUE=a,b\n"
                        "KESTRA_CPU_CAPABILITY_GROUP_VALUE=a,b\n"
                        "KESTRA_CPU_CAPABILITY_GROUP_VALUE=c\n"
                        "KESTRA_CPU_CAPABILITY_HIDDEN_VALUE=True\n"
                        "KESTRA_CPU_CAPABILITY_HIDDEN_VALUE=FALSE\n"
                        "KESTRA-M_CPU_CAPABILITY_COMMAND-LINE_VALUE=first\n"
                        "KESTRA-M_CPU_CAPABILITY_COMMAND-LINE_VALUE=second\n"),
              0)
        << log();
    std::vector<ConfigCap*> caps;
    ASSERT_EQ(m_parser->getCapabilitiesFor(caps, "CPU=KESTRA-M"), 0);
    // One from KESTRA-M, two from KESTRA and one from ALL, in the order of the search list. A
    // child's capability does not hide one with the same prefix further up.
    ASSERT_EQ(caps.size(), 4u);
    // For the command-line name the later line wins.
    EXPECT_EQ(caps[0]->m_cmdlineName, "second");
    // Within KESTRA, CPU comes before ZED although the ZED line was read first: the prefixes are
    // sorted.
    EXPECT_EQ(caps[1]->m_configPrefix, "CPU");
    // Groups add up, and a repeated one counts once. The value is not split at its comma, so "a,b"
    // is a single group.
    EXPECT_EQ(caps[1]->m_groups, (std::set<std::string>{"a,b", "c"}));
    // The later FALSE does not take back an earlier True.
    EXPECT_TRUE(caps[1]->m_isHidden);
    // Help text loses the blanks around it, unlike a plain model value, which keeps them.
    EXPECT_EQ(caps[2]->m_helpText, "zed help");
    EXPECT_EQ(caps[3]->m_cmdlineName, "cpu");
    EXPECT_EQ(m_parser->getCapabilitiesFor(caps, "CPU"), -1);
}

TEST_F(ParserFixture, ModelLinesFillSpecifiersAndDiscontinuedGuids) {
    // The FMS list has blanks around its items and a trailing comma, and the NAME value begins
    // with a blank, to show that the first is trimmed and the second is not.
    ASSERT_EQ(parseText("KESTRA_MODEL_FMS_CONSTANT_VALUE= 6.170 , 6.172.4 ,\n"
                        "KESTRA-M_MODEL_PMT_CONSTANT_VALUE=GUID=0x1a,GUID=0x2b\n"
                        "KESTRA-M_MODEL_DISCONTINUED-GUIDS_CONSTANT_VALUE=0x1a,0x2b\n"
                        "KESTRA-P_MODEL_DISCONTINUED-GUIDS_CONSTANT_VALUE=0x3c\n"
                        "KESTRA_MODEL_NAME_CONSTANT_VALUE= spaced\n"
                        "ALL_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x8086,DEVICE=0x1\n"),
              0)
        << log();
    std::string specifiers;
    for (const auto& name : {"KESTRA", "KESTRA-M", "ALL"}) {
        for (const auto& s : m_parser->m_platforms.at(name)->m_specifiers) specifiers += s->toString() + ";";
    }
    // The two FMS versions are separate specifiers, while both PMT GUIDs share one. The PCI
    // numbers print in decimal, so 0x8086 appears as 32902.
    EXPECT_EQ(specifiers, "FMS=6.170;FMS=6.172.4;NAME= spaced;PMT=0x1a ,0x2b;PCI=32902,1;");
    EXPECT_TRUE(m_parser->m_platforms.at("KESTRA-M")->m_hasPMTSpecifier);
    // Sibling platforms record under their parent's name: the later line's set replaces the earlier one.
    EXPECT_EQ(m_env.discontinuedPMTGUIDs.at("KESTRA"), (std::unordered_set<uint32_t>{0x3c}));
}

// Discontinued GUIDs and range bounds are read as the configuration's numbers are:
// a GUID keeps its low 32 bits, a negative bound counts modulo 2^64 and a bound
// past 64 bits is the largest value; an empty list stores an empty set.
TEST_F(ParserFixture, ModelNumbersKeepWhatTheirFieldHolds) {
    // ZED gets two lines for the same key: the first stores 0x1 and the second has an empty list.
    ASSERT_EQ(parseText("KESTRA-M_MODEL_DISCONTINUED-GUIDS_CONSTANT_VALUE=0x1000000ab,0x2b\n"
                        "ZED_MODEL_DISCONTINUED-GUIDS_CONSTANT_VALUE=0x1\n"
                        "ZED_MODEL_DISCONTINUED-GUIDS_CONSTANT_VALUE=\n"
                        "KESTRA_MODEL_REV_CONSTANT_RANGE=-5,99999999999999999999\n"
                        "KESTRA_MODEL_STEP_CONSTANT_RANGE=1.9,0x1F\n"),
              0)
        << log();
    EXPECT_EQ(m_env.discontinuedPMTGUIDs.at("KESTRA"), (std::unordered_set<uint32_t>{0xab, 0x2b}));
    // The entry still exists but is empty: the second line replaced the set and did not merely
    // leave it alone.
    EXPECT_TRUE(m_env.discontinuedPMTGUIDs.at("ZED").empty());
    std::string specifiers;
    for (const auto& s : m_parser->m_platforms.at("KESTRA")->m_specifiers) specifiers += s->toString() + ";";
    // -5 is stored as 2^64 - 5, the number ending in 611, and the twenty-digit bound stops at 2^64
    // - 1, ending in 615. The fraction of 1.9 is cut off, and 0x1F is 31.
    EXPECT_EQ(specifiers, "REV=18446744073709551611,18446744073709551615;STEP=1,31;");
    // None of these unusual numbers is reported as an error; they are taken over silently.
    EXPECT_EQ(m_errors.all(), "");
}

// Every number of a configuration file is hexadecimal when it begins with "0"
// (010 is sixteen): model specifiers, range bounds, discontinued GUIDs and message ids.
TEST_F(ParserFixture, NumbersWithALeadingZeroAreHexadecimal) {
    // Plain and prefixed numbers are mixed within a single version and a single list, so the base
    // has to be decided number by number. In the GUID list 010 is sixteen while 30 stays thirty.
    ASSERT_EQ(parseText("KESTRA_MODEL_FMS_CONSTANT_VALUE=6.010,010.0x10.010,6.170.1.2\n"
                        "KESTRA_MODEL_REV_CONSTANT_RANGE=010,020\n"
                        "KESTRA_MODEL_DISCONTINUED-GUIDS_CONSTANT_VALUE=010,0x20,30\n"
                        "KESTRA_CPU_A_MSG_ID=010\n"),
              0)
        << log();
    std::string specifiers;
    for (const auto& s : m_parser->m_platforms.at("KESTRA")->m_specifiers) specifiers += s->toString() + ";";
    EXPECT_EQ(specifiers, "FMS=6.16;FMS=16.16.16;FMS=6.170.1;REV=16,32;");
    EXPECT_EQ(m_env.discontinuedPMTGUIDs.at("KESTRA"), (std::unordered_set<uint32_t>{0x10, 0x20, 30}));
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_A")->getMsgId(), 16u);
}

// A model value written with a leading "0" is hexadecimal too: ID=010 identifies
// the machine whose ID is sixteen, in any notation, and not the one whose ID is ten.
TEST_F(ParserFixture, ModelValueWithALeadingZeroMatchesItsHexadecimalValue) {
    // The rows that match spell sixteen in four ways. The others are ten, eight in two notations,
    // and "010 ", whose trailing blank keeps it from matching.
    ASSERT_EQ(parseText("KESTRA_MODEL_ID_CONSTANT_VALUE=010\n"), 0) << log();
    const struct {
        const char* machine;
        const char* platform;
    } cases[] = {
        {"16", "KESTRA"}, {"0x10", "KESTRA"}, {"010", "KESTRA"}, {"0010", "KESTRA"},
        {"10", ""},       {"8", ""},          {"0x8", ""},       {"010 ", ""},
    };
    for (const auto& c : cases) {
        std::string name = "unset";
        // A machine that fits no platform is not an error: the call returns 0 and sets an empty
        // name.
        EXPECT_EQ(m_parser->getPlatformName(name, {"ID", c.machine}), 0);
        EXPECT_EQ(name, c.platform) << "ID=" << c.machine;
    }
}

// The last line names KESTRA_CPU_A a second time, after other messages have been created. It must
// find the existing message, neither listing it again nor giving it a new number.
TEST_F(ParserFixture, MessagesAreNumberedPerPrefixAndListedOnce) {
    ASSERT_EQ(parseText("KESTRA_CPU_A_MSG_READ-WHEN=POLL\n"
                        "KESTRA_CPU_B_MSG_READ-WHEN=POLL\n"
                        "KESTRA_GPU_C_MSG_READ-WHEN=POLL\n"
                        "KESTRA_CPU_A_MSG_READ-WHICH-CPU=3\n"),
              0)
        << log();
    const Platform* kestra = m_parser->m_platforms.at("KESTRA").get();
    // The index is keyed by platform and prefix together and holds full names in the order in
    // which they were first seen.
    EXPECT_EQ(kestra->m_tagsByPrefix.at("KESTRA_CPU"), (std::vector<std::string_view>{"KESTRA_CPU_A", "KESTRA_CPU_B"}));
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_A")->getMsgId(), 1u);
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_B")->getMsgId(), 2u);
    // Counting starts again at 1 for each prefix, so GPU_C has the same id as CPU_A although it
    // was created third.
    EXPECT_EQ(message("KESTRA", "KESTRA_GPU_C")->getMsgId(), 1u);
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_A")->getPlatformName(), "KESTRA");
}

}  // namespace
}  // namespace pwr
