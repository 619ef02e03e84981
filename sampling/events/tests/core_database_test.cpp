// The core event database reader through the loaded library: a plain event
// line (code, unit mask, counters), counter lists, lists without values, help
// ids, and lines of outside input that are skipped with a message.
#include "core_fixture.h"
#include "log_expectation.h"

using namespace evtest;

namespace {


// Feeds small hand-written databases to a loaded core library and checks which lines become events
// and what is printed about the others. load() writes reader_db.txt, opens a library into m_lib
// and makes one query under Capture; later queries name the platform "reader" to reach the same
// file. exists() needs m_lib, so it comes after load(), or after open() in the guest test, which
// has records to hand over first. BadLineTest runs the same steps over a table of malformed lines,
// each followed by a good one.
class CoreDatabaseTest : public CoreLibraryTest {
protected:
    // Loads "reader_db.txt" with the given body; what the load printed.
    std::string load(const std::string& body) {
        addFile("reader_db.txt", body);
        m_lib = open();
        Capture out;
        // The result is dropped: the query is made because the database is read by then, and the
        // reader's messages land in the capture.
        m_lib->need<decltype(&DLL_Event_Exists)>("DLL_Event_Exists")(m_dir.c_str(), "", "reader");
        return out.text();
    }
    // The entry point answers 0 for a known event and a nonzero code otherwise, hence the
    // comparison with 0.
    bool exists(const char* name) {
        return m_lib->need<decltype(&DLL_Event_Exists)>("DLL_Event_Exists")(m_dir.c_str(), name, "reader") == 0;
    }
    // As a member of the derived class it is destroyed before the base's records, so the library's
    // clean-up runs while the records lent by open() still exist.
    std::unique_ptr<EventLibrary> m_lib;
};

TEST_F(CoreDatabaseTest, ExampleLineGivesCodeUnitMaskAndCounters) {
    load("NAME\tCODE\tUMASK\tCOUNTER\tMSR_INDEX\nEVT1\t0x3c\t0x00\t0,1\t0\n");
    Event ev("EVT1");
    ASSERT_EQ(m_lib->need<decltype(&DLL_Populate_Drv_Event)>("DLL_Populate_Drv_Event")(0, &ev.r, m_dir.c_str(), nullptr, "reader", 0), 0u);
    // Event presets event_select to -1 and umask to 0xFFFFFFFF, so the 0 expected for the mask
    // shows that the line was really applied.
    EXPECT_EQ(ev.r.event_select, 0x3C);
    EXPECT_EQ(ev.r.umask, 0u);
    // Two general-purpose counters: the description offers the "LBR" modifier.
    uint32_t count = 0;
    ASSERT_EQ(m_lib->need<decltype(&DLL_Get_Event_Modifier_List)>(
                  "DLL_Get_Event_Modifier_List")(m_dir.c_str(), "EVT1", &count, nullptr, "reader"),
              0u);
    EXPECT_EQ(count, 11u);
}

TEST_F(CoreDatabaseTest, CounterListsSelectFixedOrGeneralCounters) {
    // Counter numbers from 32 up are fixed counters: 33 is fixed counter 1, the index asked for
    // below. The fixture has ten general counters, 0 to 9, so 9 is accepted and 10 drops its event
    // with a warning.
    const std::string text = load("NAME\tCODE\tUMASK\tCOUNTER\tMSR_INDEX\nFIXED1\t0x00\t0x02\t33\t0\n"
                                  "TOO_HIGH\t0x10\t0x00\t10\t0\nNEXT\t0x11\t0x00\t9\t0\n");
    char name[1024] = {};
    ASSERT_EQ(m_lib->need<decltype(&DLL_Get_Fixed_Counter_Name)>("DLL_Get_Fixed_Counter_Name")(
                  m_dir.c_str(), 1, name, "reader"),
              0u);
    EXPECT_STREQ(name, "FIXED1");
    EXPECT_FALSE(exists("TOO_HIGH"));
    EXPECT_TRUE(exists("NEXT"));
    EXPECT_NE(text.find("WARNING: Counter list is not processed correctly for TOO_HIGH\n"), std::string::npos);
}

TEST_F(CoreDatabaseTest, ListWithoutValuesEndsTheFile) {
    // The CODE of EMPTY is a lone comma, a list with no value. Unlike the bad values in
    // BadLineTest, this stops the reading, so AFTER is lost although its own line is well formed.
    load("NAME\tCODE\tUMASK\tCOUNTER\tMSR_INDEX\nBEFORE\t0x10\t0x00\t0\t0\nEMPTY\t,\t0x00\t0\t0\n"
         "AFTER\t0x12\t0x00\t0\t0\n");
    EXPECT_TRUE(exists("BEFORE"));
    EXPECT_FALSE(exists("EMPTY"));
    EXPECT_FALSE(exists("AFTER"));
}

TEST_F(CoreDatabaseTest, EveryHelpIdIsReadInItsOwnBase) {
    // The prefix decides the base line by line: 12 is read as decimal twelve, 0x1f as 31.
    load("NAME\tCODE\tUMASK\tCOUNTER\tMSR_INDEX\tHELP_ID\tHELP_FILE\nA\t0x10\t0x00\t0\t0\t12\ta.chm\n"
         "B\t0x11\t0x00\t0\t0\t0x1f\tb.chm\n");
    auto help = m_lib->need<decltype(&DLL_Get_Help_Info)>(
        "DLL_Get_Help_Info");
    const char* file = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(help(m_dir.c_str(), "A", &file, &id, "reader"), 0u);
    EXPECT_EQ(id, 12u);
    ASSERT_EQ(help(m_dir.c_str(), "B", &file, &id, "reader"), 0u);
    EXPECT_EQ(id, 0x1Fu);
    EXPECT_STREQ(file, "b.chm");
}

struct BadLine {
    const char* label;
    std::string line;
    const char* message;
};

class BadLineTest : public CoreDatabaseTest, public testing::WithParamInterface<BadLine> {};

TEST_P(BadLineTest, IsSkippedWithAMessageAndTheFileGoesOn) {
    const BadLine& c = GetParam();
    const std::string text =
        load("NAME\tCODE\tUMASK\tCOUNTER\tMSR_INDEX\tOVERFLOW\n" + c.line + "GOOD\t0x10\t0x00\t0\t0\t100\n");
    EXPECT_TRUE(exists("GOOD"));
    EXPECT_FALSE(exists("BAD"));
    EXPECT_TRUE(hxtest::logShows(text, c.message));
}

// Each row breaks one limit: 0x1ffffffff needs 33 bits, the extra field makes 7 for 6 columns, and
// 1100 digits exceed the 1023 bytes of a line.
const BadLine c_badLines[] = {
    {"code_not_hex", "BAD\t0xZZ\t0x00\t0\t0\t100\n", "invalid value \"0xZZ\" in column CODE"},
    {"overflow_not_a_number", "BAD\t0x10\t0x00\t0\t0\t12abc\n", "invalid value \"12abc\" in column OVERFLOW"},
    {"umask_too_wide", "BAD\t0x10\t0x1ffffffff\t0\t0\t100\n", "in column UMASK"},
    {"surplus_fields", "BAD\t0x10\t0x00\t0\t0\t100\textra\n", "has 7 fields for 6 columns"},
    {"overlong_line", "BAD\t0x10\t0x00\t0\t0\t" + std::string(1100, '1') + "\n", "is longer than 1023 bytes"},
    {"overlong_name", std::string(600, 'N') + "\t0x10\t0x00\t0\t0\t100\n", "in column NAME"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadLineTest, testing::ValuesIn(c_badLines),
                         [](const testing::TestParamInfo<BadLine>& info) { return info.param.label; });

TEST_F(CoreDatabaseTest, GuestWithoutAFixedCounterDropsItsEvents) {
    m_setup.bits |= DRV_SETUP_VMM_MODE | DRV_SETUP_VMM_GUEST_VM;
    m_sys.type(0)->fixed_counters = 3;
    KAP_CPUID_INFO cpuid{};
    cpuid.words[KAP_CPUID_FIXED_COUNTERS] = 0x7;
    DRV_FEATURE_INFO_NODE_S features{};
    features.setup = m_setup;
    features.cpuid = &cpuid;
    addFile("reader_db.txt", "NAME\tCODE\tUMASK\tCOUNTER\tMSR_INDEX\nF2\t0x00\t0x03\t34\t0\nF3\t0x00\t0x04\t35\t0\n");
    // load() is not used here because it queries at once, and the feature record has to be set
    // before the database is read. The mask 0x7 covers fixed counters 0 to 2, so F2 on 34 (34 - 32
    // = 2) stays and F3 on 35 is dropped.
    m_lib = open();
    m_lib->need<decltype(&DLL_Set_Drv_Feature_Info)>("DLL_Set_Drv_Feature_Info")(&features, 0);
    EXPECT_TRUE(exists("F2"));
    EXPECT_FALSE(exists("F3"));
}

}  // namespace
