// Sample-record descriptions: fixed heads, the builders' offsets and
// sub-types from worked examples, trigger appends and resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qd5_util.h"
#include "samputil.h"

namespace {

// Holds the four numbers of a record entry that the tests compare. The entry's name is left out,
// so a test of the name has to read the library's entry itself.
struct Field {
    uint32_t offset, size, type, subType;
    bool operator==(const Field& o) const {
        return offset == o.offset && size == o.size && type == o.type && subType == o.subType;
    }
};

// Lets a failed comparison print the fields as numbers, in the order the expected lists are
// written.
std::ostream& operator<<(std::ostream& os, const Field& f) {
    return os << "{" << f.offset << "," << f.size << "," << f.type << "," << f.subType << "}";
}

// The position in the list is kept by the library: 1 starts at the first entry, 0 steps on, and
// null ends the walk. Each call therefore copies the whole list, wherever an earlier walk stopped.
std::vector<Field> fields() {
    std::vector<Field> out;
    for (QDRW_DATA_DESC_ENTRY* e = QD5_UTIL_Get_Next_Samp_Rec_Info(1); e != nullptr; e = QD5_UTIL_Get_Next_Samp_Rec_Info(0)) {
        out.push_back({e->offset, e->size, e->type, e->sub_type});
    }
    return out;
}

// The descriptions and the log sink belong to the library, not to a test, so both are reset around
// each test; otherwise entries of one test would show up in the next one's list.
class SampleRecordTest : public testing::Test {
protected:
    void SetUp() override {
        QD5_UTIL_Cleanup();
        SAMPUTIL_Set_Log_Sink(&SampleRecordTest::sink, this);
    }
    void TearDown() override {
        // The sink holds a pointer to this fixture, so it is taken out before the fixture goes
        // away.
        SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
        QD5_UTIL_Cleanup();
    }
    // Static, so that it fits a plain function pointer; the fixture comes back through `self`. The
    // level is stored in decimal ahead of the text: 0x80800000 gives "2155872256 ...".
    static void sink(unsigned int level, const char* line, void* self) {
        static_cast<SampleRecordTest*>(self)->log.emplace_back(std::to_string(level) + " " + line);
    }
    std::vector<std::string> log;
};

TEST_F(SampleRecordTest, CoreAndUncoreHeads) {
    QD5_UTIL_Initialize_Legacy_Sample_Record(0);
    QD5_UTIL_Initialize_Uncore_Sample_Record();
    // Offsets start again at 0 with each head: the core head fills 8 + 32 + 8 = 48 bytes, the
    // uncore head 8 + 16 + 8 = 32.
    EXPECT_EQ(fields(), (std::vector<Field>{{0, 8, 31, 224}, {8, 32, 1, 226}, {40, 8, 7, 32},
                                            {0, 8, 31, 225}, {8, 16, 1, 227}, {24, 8, 7, 32}}));
}

TEST_F(SampleRecordTest, ResetTurnsInterruptReadTriggersBackUntilTheUncoreHead) {
    QD5_UTIL_Initialize_Legacy_Sample_Record(1);
    QD5_UTIL_Initialize_Uncore_Sample_Record();
    QD5_UTIL_Add_Sample_Record_Information(0, 8, 31, 400, 0, 0);  // behind the uncore head: left alone
    QD5_UTIL_Reset_Trigger_Desc_Type();
    const auto f = fields();
    // The legacy head made with 1 starts with sub-type 400, which the reset turns into 224.
    // Entries 0 to 2 are the core head, 3 to 5 the uncore head, and 6 the added trigger.
    EXPECT_EQ(f[0].subType, 224u);
    EXPECT_EQ(f[3].subType, 225u);
    EXPECT_EQ(f[6].subType, 400u);
}

TEST_F(SampleRecordTest, PebsFieldsFollowTheRunningSize) {
    QD5_SAMPLE_LAYOUT layout{};
    // Starts as if a 48-byte head were already there, so the first field must land at 48.
    layout.size = 48;
    QD5_DEVICE_CAPS caps{(1u << 0) | (1u << 7) | (1u << 4), 0, 0};
    QD5_UTIL_Add_PEBS_Info(&layout, &caps);
    const auto f = fields();
    ASSERT_EQ(f.size(), 24u);
    EXPECT_EQ(f[0], (Field{48, 8, 20, 107}));
    EXPECT_EQ(f[17], (Field{184, 8, 20, 124}));
    EXPECT_EQ(f[18], (Field{192, 8, 20, 151}));
    EXPECT_EQ(f[19], (Field{200, 8, 26, 126}));
    EXPECT_EQ(f[23], (Field{232, 8, 26, 130}));
    // 19 fields of 8 bytes take 48 to 200, and five latency fields take 200 to 240.
    EXPECT_EQ(layout.size, 240u);
    EXPECT_EQ(layout.pebs_start, 48u);
    EXPECT_EQ(layout.pebs_size, 152u);
    EXPECT_EQ(layout.latency_start, 200u);
    EXPECT_EQ(layout.latency_size, 40u);
}

TEST_F(SampleRecordTest, AdaptiveLbrGroupWalksEntriesDownward) {
    QD5_SAMPLE_LAYOUT layout{};
    QD5_DEVICE_CAPS caps{(1u << 13) | (1u << 17), 0, 10};
    QD5_UTIL_Add_Adaptive_PEBS_Info(&layout, &caps, 1, 0, 0, 0, 1, nullptr, 0, 0);
    auto f = fields();
    // Basic group: layout 4 + retire latency 2 + size 2, eventing IP, TSC, applicable counters.
    ASSERT_EQ(f.size(), 6u + 1 + 30);
    EXPECT_EQ(f[0], (Field{0, 4, 20, 700}));
    EXPECT_EQ(f[2], (Field{6, 2, 20, 735}));
    EXPECT_EQ(f[6], (Field{32, 8, 12, 8}));
    // Sub-types count up with the entry while the list runs down: from-addresses start at 43 for
    // the first entry, so the tenth has 43 + 9 = 52.
    EXPECT_EQ(f[7].subType, 52u);   // entry 10, from-address
    EXPECT_EQ(f[8].subType, 68u);   // entry 10, to-address
    EXPECT_EQ(f[9].subType, 198u);  // entry 10, information
    EXPECT_EQ(f.back().subType, 189u);  // entry 1, information
    EXPECT_EQ(layout.apebs_start[QD5_GROUP_LBR], 32u);
    // One leading field and ten entries of three fields, 8 bytes each: 248 bytes behind the 32 of
    // the basic group.
    EXPECT_EQ(layout.apebs_size[QD5_GROUP_LBR], 31u * 8);
}

TEST_F(SampleRecordTest, UnknownLbrKindIsLoggedAndSkipped) {
    QD5_LBR_LIST lbr{};
    lbr.size = 808;
    // The count includes slot 0, which stays zeroed here and gives the first field, sub-type 8.
    lbr.num_slots = 4;
    lbr.slots[1] = {1, 17, 0x1511};
    lbr.slots[2] = {7, 0, 0};
    lbr.slots[3] = {6, 32, 0x1E0};
    QD5_SAMPLE_LAYOUT layout{};
    QD5_UTIL_Add_LBR_Info(&layout, &lbr, 1);
    // The skipped slot takes no space: the field after it sits at 16, not 24.
    EXPECT_EQ(fields(), (std::vector<Field>{{0, 8, 12, 8}, {8, 8, 12, 158}, {16, 8, 12, 302}}));
    EXPECT_NE(std::find(log.begin(), log.end(),
                        std::to_string(0x80800000u) + " Unable to recognize LBR entry type 7 --- QD5_UTIL_Add_LBR_Info.\n"),
              log.end());
}

TEST_F(SampleRecordTest, ArchLbrGroupsEachKindBeforeItsControlRegister) {
    QD5_LBR_LIST lbr{};
    lbr.num_slots = 7;
    lbr.slots[1] = {1, 0, 0x1500};
    lbr.slots[2] = {1, 1, 0x1501};
    lbr.slots[3] = {4, 32, 0x1DD};
    lbr.slots[4] = {2, 0, 0x1600};
    lbr.slots[5] = {2, 1, 0x1601};
    lbr.slots[6] = {5, 32, 0x1DE};
    QD5_SAMPLE_LAYOUT layout{};
    QD5_UTIL_Add_Arch_LBR_Info(&layout, &lbr, 1);
    std::vector<uint32_t> subs;
    for (const Field& f : fields()) {
        subs.push_back(f.subType);
    }
    // Within a kind the higher index comes first: 44 before 43, then the control register's 270.
    EXPECT_EQ(subs, (std::vector<uint32_t>{8, 44, 43, 270, 60, 59, 286}));
}

TEST_F(SampleRecordTest, AppendGoesBehindTheLastFieldOfItsTrigger) {
    QD5_UTIL_Initialize_Legacy_Sample_Record(1);
    QD5_UTIL_Initialize_Legacy_Sample_Record(1);
    EXPECT_EQ(QD5_UTIL_Append_To_Trigger_Sample_Record_Information(8, 1, 500, 0, 0, "Uncore Read", 0), 0u);
    const auto f = fields();
    ASSERT_EQ(f.size(), 7u);
    // The new field starts where its trigger's last one ends, 40 + 8 = 48. The second trigger
    // moves from index 3 to 4 but keeps its own offset 0.
    EXPECT_EQ(f[3], (Field{48, 8, 1, 500}));
    EXPECT_EQ(f[4], (Field{0, 8, 31, 400}));
    QDRW_DATA_DESC_ENTRY* e = QD5_UTIL_Get_Next_Samp_Rec_Info(1);
    for (int i = 0; i < 3; ++i) {
        e = QD5_UTIL_Get_Next_Samp_Rec_Info(0);
    }
    ASSERT_NE(e->name, nullptr);
    EXPECT_STREQ(e->name, L"Uncore Read");
}

TEST_F(SampleRecordTest, AppendToAMissingTriggerChangesNothing) {
    QD5_UTIL_Initialize_Legacy_Sample_Record(1);
    // Triggers count from 0, so 1 asks for a second one that isn't there. The call still returns
    // 0; only the log tells of the miss.
    EXPECT_EQ(QD5_UTIL_Append_To_Trigger_Sample_Record_Information(8, 1, 500, 0, 0, nullptr, 1), 0u);
    EXPECT_EQ(fields().size(), 3u);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        std::to_string(0x80800000u) +
                            " Unable to locate trigger event descriptor when trying to append intread event.\n"),
              log.end());
}

TEST_F(SampleRecordTest, PerfMetricsAndPStateFieldsAreNamed) {
    QD5_SAMPLE_LAYOUT layout{};
    QD5_DEVICE_CAPS caps{1u << 12, 4, 0};
    QD5_UTIL_Add_P_State_Info(&layout, 1);
    QD5_UTIL_Add_Perfmetrics_Info(&layout, &caps);
    const auto f = fields();
    // The P-state fields go first and move the running size to 16, where the perf metrics begin;
    // the 4 in the capabilities gives four of them, 600 to 603.
    EXPECT_EQ(f, (std::vector<Field>{{0, 8, 36, 222}, {8, 8, 36, 221}, {16, 8, 37, 600}, {24, 8, 37, 601},
                                     {32, 8, 37, 602}, {40, 8, 37, 603}}));
    EXPECT_EQ(layout.perfmetrics_start, 16u);
    EXPECT_EQ(layout.perfmetrics_count, 4u);
}

}  // namespace
