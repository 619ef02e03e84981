// Message lines, operations and constants: triggers, ids, CPU choice, groups,
// sources and operation settings; and the trigger helpers of the collectors.
#include "hx_configfile_parser/msg_triggers.h"
#include "hx_configfile_parser/parser_test_support.h"
#include "log_expectation.h"

namespace pwr {
namespace {

using testing_support::ParserFixture;
using testing_support::TestOperation;

// Checks what message, operation and constant lines leave behind in the parser. Most tests parse a
// short text, look a message up by platform and full name, and compare its triggers, CPU choice or
// operations; this helper flattens a name set to comma-separated text in the set's own order for
// that purpose. Parsed state carries over from one parseText call to the next, so tests either
// build on earlier lines or put a new Parser in m_parser first. The last test calls the trigger
// helpers directly, without a parser.
std::string joined(const PWSet<std::string>& set) {
    std::string text;
    for (const auto& s : set) text += (text.empty() ? "" : ",") + s;
    return text;
}

// The lines are the parts after KESTRA_CPU_T_MSG_. In command, 0 stands for a reading message, 1
// for a writing one and 2 for a message that no trigger has settled yet.
struct TriggerCase {
    std::vector<const char*> lines;  // message lines of KESTRA_CPU_T, in order
    bool accepted;
    const char* regular;       // regular trigger names after the lines
    const char* maxDetail;     // max-detail trigger names
    const char* notifiers;     // regular notifier names, then "|" and max-detail tracepoints
    int command;
};

class TriggerLineTest : public ParserFixture, public ::testing::WithParamInterface<TriggerCase> {};

// The MMIO line comes first for two reasons: it creates the message, so there is something to
// inspect even when the first trigger line is refused, and it supplies an operation that accepts a
// write trigger. The sets are compared for refused rows too, which pins down what a failing line
// leaves behind.
TEST_P(TriggerLineTest, FillsTheTriggerSets) {
    const TriggerCase& c = GetParam();
    std::string text = "KESTRA_CPU_T_MMIO_ADDRESS=1\n";
    for (const char* line : c.lines) text += std::string("KESTRA_CPU_T_MSG_") + line + "\n";
    EXPECT_EQ(parseText(text) == 0, c.accepted) << log();
    const InputMsg* m = message("KESTRA", "KESTRA_CPU_T");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(joined(m->getTrigger().triggerNames), c.regular);
    EXPECT_EQ(joined(m->getMaxDetailTrigger().triggerNames), c.maxDetail);
    EXPECT_EQ(joined(m->getTrigger().notifierNames) + "|" + joined(m->getMaxDetailTrigger().tracepointNames), c.notifiers);
    EXPECT_EQ(static_cast<int>(m->getCommand()), c.command);
}

// READ and WRITE cannot be mixed on one message, not even between the regular and the max-detail
// set. Repeating INIT is accepted, but a different second list is refused and INIT stays. Names
// are added one by one: BEGIN,REQUIREMENTS fails, yet BEGIN is kept and the command is already 0.
// For NOTIFIER=a=b the text is split at the first equals sign, giving the notifier a=b. An empty
// list and a trailing comma are both accepted.
const TriggerCase c_triggers[] = {
    {{"READ-WHEN="}, true, "", "", "|", 2},
    {{"READ-WHEN=BEGIN,END,POLL,"}, true, "BEGIN,END,POLL", "", "|", 0},
    {{"READ-WHEN=BEGIN", "WRITE-WHEN=POLL"}, false, "BEGIN", "", "|", 0},
    {{"WRITE-WHEN=POLL", "READ-WHEN-MAX-DETAIL=POLL"}, false, "POLL", "", "|", 1},
    {{"READ-WHEN=NOTIFIER=a=b"}, true, "NOTIFIER", "", "a=b|", 0},
    {{"READ-WHEN-MAX-DETAIL=TRACEPOINT=x"}, true, "", "TRACEPOINT", "|x", 0},
    {{"READ-WHEN=INIT", "READ-WHEN=INIT"}, true, "INIT", "", "|", 0},
    {{"READ-WHEN=INIT", "READ-WHEN=BEGIN"}, false, "INIT", "", "|", 0},
    {{"READ-WHEN=FINI", "READ-WHEN-MAX-DETAIL=BEGIN"}, true, "FINI", "BEGIN", "|", 0},
    {{"READ-WHEN=BEGIN,REQUIREMENTS"}, false, "BEGIN", "", "|", 0},
    {{"READ-WHEN=begin"}, false, "", "", "|", 2},
};

INSTANTIATE_TEST_SUITE_P(Triggers, TriggerLineTest, ::testing::ValuesIn(c_triggers));

// An MSR operation makes the write trigger fail, while an MMIO operation allows it. The operation
// lines must come before the trigger line, as the trigger is judged against the operations the
// message has by then. The second text runs on the same parser after the first one failed.
TEST_F(ParserFixture, WriteTriggerNeedsOperationsThatWrite) {
    EXPECT_NE(parseText("KESTRA_CPU_T_MSR_ADDRESS=1\nKESTRA_CPU_T_MSG_WRITE-WHEN=POLL\n"), 0);
    EXPECT_EQ(parseText("KESTRA_CPU_U_MMIO_VALUE=1\nKESTRA_CPU_U_MSG_WRITE-WHEN=POLL\n"), 0);
    EXPECT_EQ(static_cast<int>(message("KESTRA", "KESTRA_CPU_U")->getCommand()), 1);
}

// Ids are read as hexadecimal or decimal, so 0x10 becomes 16. The CPU choice stays as the text
// that was written. A message holds one choice for reading and writing together: B first gets 5,
// and the later ALL replaces it. The value 0xfffc is 65532, the last number accepted, because
// 65533 is refused in the line tests.
TEST_F(ParserFixture, IdsAndCpuChoices) {
    ASSERT_EQ(parseText("KESTRA_CPU_A_MSG_ID=0x10\n"
                        "KESTRA_CPU_B_MSG_ID=12\n"
                        "KESTRA_CPU_C_MSG_ID=255\n"
                        "KESTRA_CPU_A_MSG_READ-WHICH-CPU=3\n"
                        "KESTRA_CPU_B_MSG_READ-WHICH-CPU=5\n"
                        "KESTRA_CPU_B_MSG_WRITE-WHICH-CPU=ALL\n"
                        "KESTRA_CPU_C_MSG_READ-WHICH-CPU=0xfffc\n"),
              0)
        << log();
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_A")->getMsgId(), 16u);
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_B")->getMsgId(), 12u);
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_C")->getMsgId(), 255u);
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_A")->getCPU(), "3");
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_B")->getCPU(), "ALL");
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_C")->getCPU(), "0xfffc");
}

// The group list tolerates spaces around names, the name of the group's own message and a name
// without any lines so far, here LATER. Notifier and tracepoint names must move along with the
// trigger names, or the merged message would have the trigger NOTIFIER without knowing which one.
TEST_F(ParserFixture, GroupMergeKeepsCommandsAndTriggerNames) {
    ASSERT_EQ(parseText("KESTRA_CPU_W1_MMIO_VALUE=1\n"
                        "KESTRA_CPU_W1_MSG_WRITE-WHEN=NOTIFIER=wake\n"
                        "KESTRA_CPU_W1_MSG_WRITE-WHEN-MAX-DETAIL=TRACEPOINT=tp\n"
                        "KESTRA_CPU_W2_MMIO_ADDRESS=2\n"
                        "KESTRA_CPU_W2_MSG_WRITE-WHEN=POLL\n"
                        "KESTRA_CPU_MAIN_MMIO_ADDRESS=3\n"
                        "KESTRA_CPU_MAIN_MSG_GROUP= W1 , W2,MAIN,LATER\n"),
              0)
        << log();
    const InputMsg* main = message("KESTRA", "KESTRA_CPU_MAIN");
    // MAIN has no trigger line of its own, so its write command comes from the merged messages.
    EXPECT_EQ(static_cast<int>(main->getCommand()), 1);
    EXPECT_EQ(joined(main->getTrigger().triggerNames), "NOTIFIER,POLL");
    EXPECT_EQ(joined(main->getTrigger().notifierNames), "wake");
    EXPECT_EQ(joined(main->getMaxDetailTrigger().triggerNames), "TRACEPOINT");
    EXPECT_EQ(joined(main->getMaxDetailTrigger().tracepointNames), "tp");
    // One operation each from W1, W2 and MAIN; LATER adds none.
    EXPECT_EQ(main->getOperations().size(), 3u);
    // Every merged name now designates the group's message.
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_W1"), main);
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_W2"), main);
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_LATER"), main);
    std::vector<InputMsg*> out;
    // Four names lead to this message, yet the query must list it once, or its data would be
    // collected repeatedly.
    ASSERT_EQ(m_parser->getMessagesFor(out, "CPU=KESTRA", "CPU"), 0);
    EXPECT_EQ(out, std::vector<InputMsg*>{const_cast<InputMsg*>(main)});
}

// The first case joins a reading message with a writing one, the second joins operations of two
// different collectors, and the third has a list entry that is not a valid name.
TEST_F(ParserFixture, GroupRefusals) {
    struct Case {
        const char* text;
        const char* report;
    } cases[] = {
        {"KESTRA_CPU_R_MMIO_ADDRESS=1\nKESTRA_CPU_R_MSG_READ-WHEN=POLL\n"
         "KESTRA_CPU_W_MMIO_ADDRESS=1\nKESTRA_CPU_W_MSG_WRITE-WHEN=POLL\nKESTRA_CPU_R_MSG_GROUP=W\n",
         "1ERROR: Msg KESTRA_CPU_R and KESTRA_CPU_W have incompatible read capabilities!\n"},
        {"KESTRA_CPU_A_MMIO_ADDRESS=1\nKESTRA_CPU_B_CONSTANT_X=1\nKESTRA_CPU_A_MSG_GROUP=B\n",
         "1ERROR: ERROR appending messages KESTRA_CPU_A and KESTRA_CPU_B; CANNOT append messages if collectors are different!\n"},
        {"KESTRA_CPU_A_MSG_GROUP=B,9C\n", "WARNING: ERROR calling function \"name\"\n"},
    };
    for (const auto& c : cases) {
        // The cases reuse names such as KESTRA_CPU_A, so each needs a parser without the messages
        // of the case before.
        m_parser = std::make_unique<Parser>();
        m_parser->init({&m_hw, &m_const}, m_system);
        EXPECT_NE(parseText(c.text), 0) << c.text;
        EXPECT_TRUE(hxtest::logShows(log(), c.report));
    }
}

// The parser keeps the latest line's platform and message: a later line of a
// tag must still reach the message its name designates, whatever came between.
TEST_F(ParserFixture, LaterLinesOfATagReachItsMessage) {
    // The second and third rows parse the same text and look at it from both platforms: KESTRA
    // gets the choice 3, while the message of KESTRA-M keeps the default ANY. In the last two rows
    // W has been merged into M, so a line for either name changes the one shared message; the last
    // row also shows the later 7 replacing the 4 that W had before the merge.
    struct Case {
        const char* text;
        const char* platform;
        const char* name;
        const char* cpu;  // the CPU choice the last line set on the message
        const char* designated;  // the message the name designates: the own name or a merge target's
    } cases[] = {
        {"KESTRA_CPU_A_MSG_ID=5\nKESTRA_CPU_B_MSG_ID=6\nKESTRA_CPU_A_MSG_READ-WHICH-CPU=3\n", "KESTRA",
         "KESTRA_CPU_A", "3", "KESTRA_CPU_A"},
        {"KESTRA_CPU_A_MSG_ID=5\nKESTRA-M_CPU_A_MSG_ID=6\nKESTRA_CPU_A_MSG_READ-WHICH-CPU=3\n", "KESTRA",
         "KESTRA_CPU_A", "3", "KESTRA_CPU_A"},
        {"KESTRA_CPU_A_MSG_ID=5\nKESTRA-M_CPU_A_MSG_ID=6\nKESTRA_CPU_A_MSG_READ-WHICH-CPU=3\n", "KESTRA-M",
         "KESTRA-M_CPU_A", "ANY", "KESTRA-M_CPU_A"},
        {"KESTRA_CPU_A_MSG_ID=5\nKESTRA_GPU_A_MSG_ID=6\nKESTRA_CPU_A_MSG_READ-WHICH-CPU=3\n", "KESTRA",
         "KESTRA_GPU_A", "ANY", "KESTRA_GPU_A"},
        {"KESTRA_CPU_W_MMIO_ADDRESS=1\nKESTRA_CPU_M_MMIO_ADDRESS=2\nKESTRA_CPU_M_MSG_GROUP=W\n"
         "KESTRA_CPU_W_MSG_READ-WHICH-CPU=7\n",
         "KESTRA", "KESTRA_CPU_W", "7", "KESTRA_CPU_M"},
        {"KESTRA_CPU_W_MMIO_ADDRESS=1\nKESTRA_CPU_W_MSG_READ-WHICH-CPU=4\nKESTRA_CPU_M_MMIO_ADDRESS=2\n"
         "KESTRA_CPU_M_MSG_GROUP=W\nKESTRA_CPU_M_MSG_READ-WHICH-CPU=7\n",
         "KESTRA", "KESTRA_CPU_W", "7", "KESTRA_CPU_M"},
    };
    for (const auto& c : cases) {
        m_parser = std::make_unique<Parser>();
        m_parser->init({&m_hw, &m_const}, m_system);
        ASSERT_EQ(parseText(c.text), 0) << c.text << log();
        const InputMsg* found = message(c.platform, c.name);
        ASSERT_NE(found, nullptr) << c.text;
        // Comparing pointers proves that both names lead to the same object and not to two
        // messages with equal contents.
        EXPECT_EQ(found, message(c.platform, c.designated)) << c.text;
        EXPECT_EQ(found->getCPU(), c.cpu) << c.text;
    }
    // A second file goes on with the messages of the first.
    m_parser = std::make_unique<Parser>();
    // One init serves both files; another init or a new Parser between them would defeat the
    // purpose of the check.
    m_parser->init({&m_hw, &m_const}, m_system);
    ASSERT_EQ(parseText("KESTRA_CPU_A_MSG_ID=5\n", "first.txt"), 0) << log();
    ASSERT_EQ(parseText("KESTRA_CPU_B_MSG_ID=6\nKESTRA_CPU_A_MSG_READ-WHICH-CPU=3\n", "second.txt"), 0) << log();
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_A")->getMsgId(), 5);
    EXPECT_EQ(message("KESTRA", "KESTRA_CPU_A")->getCPU(), "3");
    // Tags are listed once each, in the order they first appeared, even though A has lines in both
    // files. The entries are string views, so the strings they refer to must outlive this list.
    EXPECT_EQ(m_parser->m_platforms.at("KESTRA")->m_tagsByPrefix.at("KESTRA_CPU"),
              (std::vector<std::string_view>{"KESTRA_CPU_A", "KESTRA_CPU_B"}));
}

// BASE is defined for ALL and still found from KESTRA. The copy is an operation of its own,
// renamed to CPU_COPY_MSR after the receiving message. Sourcing from an empty message or from
// itself merely warns and leaves the message without operations, so the whole text still parses.
TEST_F(ParserFixture, SourceCopiesASingleOperation) {
    ASSERT_EQ(parseText("ALL_CPU_BASE_MSR_ADDRESS=0x30\n"
                        "KESTRA_CPU_COPY_MSG_SOURCE=BASE\n"
                        "KESTRA_CPU_EMPTY_MSG_ID=1\n"
                        "KESTRA_CPU_NONE_MSG_SOURCE=EMPTY\n"
                        "KESTRA_CPU_SELF_MSG_SOURCE=SELF\n"),
              0)
        << log();
    const InputMsg* copy = message("KESTRA", "KESTRA_CPU_COPY");
    ASSERT_EQ(copy->getOperations().size(), 1u);
    EXPECT_EQ(copy->getOperations()[0]->getName(), "CPU_COPY_MSR");
    EXPECT_EQ(static_cast<TestOperation*>(copy->getOperations()[0])->settingOf("ADDRESS"), "0x30");
    EXPECT_TRUE(message("KESTRA", "KESTRA_CPU_NONE")->getOperations().empty());
    EXPECT_NE(log().find("WARNING: message EMPTY cannot be sourced since it doesn't contain any supported operations!\n"),
              std::string::npos);
    EXPECT_NE(log().find("WARNING: CANNOT self-source for message SELF!\n"), std::string::npos);

    // These three refusals fail the parse, unlike the warnings above. They rely on the same
    // parser: COPY already holds its operation from the first text, which makes it a non-empty
    // target. G counts as a group because it has two operations, MSR and MMIO.
    EXPECT_NE(parseText("KESTRA_CPU_X_MSG_SOURCE=MISSING\n"), 0);
    EXPECT_NE(log().find("WARNING: CANNOT source from non-existant msg MISSING!\n"), std::string::npos);
    EXPECT_NE(parseText("KESTRA_CPU_COPY_MSG_SOURCE=BASE\n"), 0);
    EXPECT_NE(log().find("WARNING: CANNOT source to non-empty message KESTRA_CPU_COPY!\n"), std::string::npos);
    EXPECT_NE(parseText("KESTRA_CPU_G_MSR_ADDRESS=1\nKESTRA_CPU_G_MMIO_ADDRESS=1\nKESTRA_CPU_Y_MSG_SOURCE=G\n"), 0);
    EXPECT_NE(log().find("WARNING: message G cannot be sourced since it is part of a group!\n"), std::string::npos);
}

// Two MMIO lines fill one operation, and operations are kept in the order their types first
// appear. SLOW is accepted but not attached, so T ends up with two operations from three types.
TEST_F(ParserFixture, OperationLinesBuildOneOperationPerType) {
    ASSERT_EQ(parseText("KESTRA_CPU_T_MMIO_ADDRESS= 0x10 \n"
                        "KESTRA_CPU_T_MMIO_VALUE=\n"
                        "KESTRA_CPU_T_MSR_ADDRESS=5\n"
                        "KESTRA_CPU_T_SLOW_ADDRESS=1\n"
                        "KESTRA_CPU_K_CONSTANT_SPEED= 100\n"
                        "KESTRA_CPU_K_CONSTANT_UNIT=MHz\n"),
              0)
        << log();
    const InputMsg* t = message("KESTRA", "KESTRA_CPU_T");
    ASSERT_EQ(t->getOperations().size(), 2u);
    const auto* mmio = static_cast<TestOperation*>(t->getOperations()[0]);
    EXPECT_EQ(mmio->getName(), "CPU_T_MMIO");
    EXPECT_EQ(mmio->settingOf("ADDRESS"), "0x10");
    EXPECT_EQ(mmio->settingOf("VALUE"), "");
    EXPECT_EQ(t->getOperations()[1]->getName(), "CPU_T_MSR");
    const InputMsg* k = message("KESTRA", "KESTRA_CPU_K");
    ASSERT_EQ(k->getOperations().size(), 1u);
    // CONSTANT operations are expected to be the real class, not the test double, so the cast is
    // checked before getPairs() is used.
    const auto* constant = dynamic_cast<const CONSTANTOperation*>(k->getOperations()[0]);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->getName(), "CPU_K_CONSTANT");
    const std::vector<std::pair<std::string, std::string>> pairs = {{"CPU_K_SPEED", "100"}, {"CPU_K_UNIT", "MHz"}};
    EXPECT_EQ(constant->getPairs(), pairs);

    // CPU_K_SPEED already has the value 100, and set() refuses a second value for the same key
    // instead of replacing it.
    EXPECT_NE(parseText("KESTRA_CPU_K_CONSTANT_SPEED=200\n"), 0);
    // T already holds hardware operations, so a CONSTANT one cannot join it. Two errors follow
    // directly after each other: the reason first, then the report of attachLineOperation_i with
    // the prefix path.
    EXPECT_NE(parseText("KESTRA_CPU_T_CONSTANT_SPEED=1\n"), 0);
    EXPECT_NE(log().find("1ERROR: Cannot add operation CONSTANT to message KESTRA_CPU_T because the collectors are different!\n"
                         "1ERROR: ERROR creating packet with key = KESTRA_CPU_T_CONSTANT\n"),
              std::string::npos)
        << log();
}

// The when types 0 to 3 are BEGIN, POLL, NOTIFIER and TRACEPOINT, and any other text gives 4. The
// mask sets the bit of each type: BEGIN and POLL give 1 + 2 = 0x03, NOTIFIER and TRACEPOINT give 4
// + 8 = 0x0C, and END gives 1 << 4 = 0x10. Names of type 4 therefore cannot be told apart in a
// mask.
TEST(MsgTriggersTest, MasksWhenTypesAndCpuValues) {
    EXPECT_EQ(getWhenTypeForTrigger("BEGIN"), 0);
    EXPECT_EQ(getWhenTypeForTrigger("TRACEPOINT"), 3);
    for (const char* four : {"END", "INIT", "begin", ""}) EXPECT_EQ(getWhenTypeForTrigger(four), 4) << four;
    EXPECT_EQ(getTriggerMask({"BEGIN", "POLL"}), 0x03);
    EXPECT_EQ(getTriggerMask({"NOTIFIER", "TRACEPOINT"}), 0x0C);
    EXPECT_EQ(getTriggerMask({"END"}), 0x10);
    EXPECT_EQ(getTriggerMask({"FINI"}), 0x10);
    EXPECT_EQ(getTriggerMask({}), 0);
    EXPECT_EQ(getCPUMaskFromString("ALL"), 0xFFFFFFFEu);
    EXPECT_EQ(getCPUMaskFromString("ANY"), 0xFFFFFFFFu);
    EXPECT_EQ(getCPUMaskFromString("5"), 5u);
    // Matching is case-sensitive: lower-case all is neither ALL nor a number, so it gets the same
    // fallback value as empty text.
    EXPECT_EQ(getCPUMaskFromString("all"), 0xFFFFFFFDu);
    EXPECT_EQ(getCPUMaskFromString(""), 0xFFFFFFFDu);
}

}  // namespace
}  // namespace pwr
