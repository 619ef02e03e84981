// Event tables: the event file byte for byte, uncore routing, groups and
// their details, PMU-metric names, and the callback table's slot order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qd5_util.h"

namespace {

// Drives the event tables through their public calls and checks what they write and report. The
// tables are state shared by the whole process, so they are emptied before and after each test. A
// file test initializes the tables with their capacity, adds events, sometimes announces a count,
// and then compares the bytes that a writer puts into a temporary file. The other tests fill the
// group tables or the metric names and query them, or check the callback table's layout.
class EventTablesTest : public testing::Test {
protected:
    void SetUp() override { QD5_UTIL_Cleanup(); }
    void TearDown() override { QD5_UTIL_Cleanup(); }
};

// Lets the writer fill a temporary file, rewinds it and reads it back byte by byte; the writer's
// own return value goes to *size. The character is an int so that a 0xFF byte is not mistaken for
// the end of the file.
std::vector<uint8_t> written(uint32_t (*writer)(FILE*), uint32_t* size) {
    std::FILE* f = std::tmpfile();
    *size = writer(f);
    std::rewind(f);
    std::vector<uint8_t> out;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        out.push_back(static_cast<uint8_t>(c));
    }
    std::fclose(f);
    return out;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

TEST_F(EventTablesTest, EventFileLaysOutEntriesTextsAndRegisters) {
    ASSERT_EQ(QD5_UTIL_Initialize_QD5_Data(0, 3, 0, 0), 0u);
    QD5_UTIL_Update_QD5_Event_Info(0, "INST", "help.txt", "cpu", 0xC0, 0, 5, 2, 1, 0);
    // One 136-byte register entry: u16 at byte 2 = 0x186, u32 at byte 48 = 0x309.
    std::vector<uint8_t> regs(QD5_REGISTER_ENTRY_SIZE, 0);
    regs[2] = 0x86;
    regs[3] = 0x01;
    regs[48] = 0x09;
    regs[49] = 0x03;
    QD5_UTIL_Add_Reg_Event_Info(0, regs.data(), 0, 9, 0x1234, 0, 0, 77);
    QD5_UTIL_Add_Additional_Events(1, 0);  // the library announces its placed events once

    // The 16-byte header and three 64-byte entries end at 208, although only one entry is used.
    // The texts, each with its null and padded to a multiple of 8, take 8, 8 and 16 bytes up to
    // 240, and 24 bytes of register information complete the 264.
    std::vector<uint8_t> expected(264, 0);
    put32(expected, 0, 1);   // header: one event
    put32(expected, 4, 1);
    const size_t e = 16;     // first entry
    put32(expected, e + 0, 208);   // "INST" right behind three entries
    put32(expected, e + 4, 5);
    put32(expected, e + 8, 216);   // second text "cpu"
    put32(expected, e + 12, 4);
    put32(expected, e + 16, 0xC0);
    put32(expected, e + 20, 224);  // first text "help.txt" (16 bytes padded)
    put32(expected, e + 24, 9);
    put32(expected, e + 28, 1);
    put32(expected, e + 32, 5);
    put32(expected, e + 36, 240);  // register information follows the texts
    put32(expected, e + 40, 4);
    // The sixth argument of the update call is 0 here; the uncore stream test passes 1 there and
    // expects 2023 in this place.
    put32(expected, e + 44, 2024);
    expected[e + 53] = 3;
    expected[e + 54] = 1;
    std::memcpy(&expected[208], "INST", 4);
    std::memcpy(&expected[216], "cpu", 3);
    std::memcpy(&expected[224], "help.txt", 8);
    put32(expected, 240, 77);
    put32(expected, 244, 0x186);
    put32(expected, 252, 0x309);
    put32(expected, 256, 0x1234);

    uint32_t size = 0;
    EXPECT_EQ(written(QD5_UTIL_Write_Events_QD5, &size), expected);
    EXPECT_EQ(size, 264u);
    EXPECT_EQ(QD5_UTIL_Get_Num_Events(0), 1u);
    EXPECT_STREQ(QD5_UTIL_Get_Event_Names(1), "INST");
    // Names are numbered from 1, so index 0 yields null even when an event is stored.
    EXPECT_EQ(QD5_UTIL_Get_Event_Names(0), nullptr);
}

TEST_F(EventTablesTest, CountingModeChangesNothing) {
    ASSERT_EQ(QD5_UTIL_Initialize_QD5_Data(1, 3, 0, 0), 0u);
    QD5_UTIL_Update_QD5_Event_Info(1, "INST", nullptr, nullptr, 1, 0, 0, 0, 0, 0);
    EXPECT_EQ(QD5_UTIL_Get_Num_Events(0), 0u);
    EXPECT_EQ(QD5_UTIL_Get_Event_Names(1), nullptr);
}

TEST_F(EventTablesTest, UncoreEventsGoToTheCoreFileWhileTheUncoreStreamIsOff) {
    ASSERT_EQ(QD5_UTIL_Initialize_QD5_Data(0, 1, 1, 0), 0u);
    QD5_UTIL_Update_QD5_Event_Info(0, "UNC_CLOCK", nullptr, nullptr, 1, 0, 0, 0, 0, 1);
    QD5_UTIL_Add_Additional_Events(2, 1);
    EXPECT_EQ(QD5_UTIL_Get_Num_Events(0), 2u);
    EXPECT_EQ(QD5_UTIL_Get_Num_Events(1), 0u);
    uint32_t size = 0;
    const auto core = written(QD5_UTIL_Write_Events_QD5, &size);
    // One entry of 64 bytes follows the header, then "UNC_CLOCK" with its null, 10 bytes padded to
    // 16. The announced count of 2 adds no second entry. The size must hold before the offsets
    // below are read.
    ASSERT_EQ(core.size(), 16u + 64 + 16);
    EXPECT_EQ(core[16 + 54], 2u);  // marked as an uncore event
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&core[80])), "UNC_CLOCK");
    // With the uncore stream off, its file is still written but consists of the header alone.
    EXPECT_EQ(written(QD5_UTIL_Write_Events_QD5_UNC, &size).size(), 16u);
}

TEST_F(EventTablesTest, UncoreStreamKeepsItsOwnFile) {
    ASSERT_EQ(QD5_UTIL_Initialize_QD5_Data(0, 1, 1, 1), 0u);
    QD5_UTIL_Update_QD5_Event_Info(0, "CORE", nullptr, nullptr, 1, 0, 0, 0, 0, 0);
    QD5_UTIL_Update_QD5_Event_Info(0, "UNC", nullptr, nullptr, 1, 1, 0, 0, 0, 1);
    uint32_t size = 0;
    const auto core = written(QD5_UTIL_Write_Events_QD5, &size);
    const auto uncore = written(QD5_UTIL_Write_Events_QD5_UNC, &size);
    ASSERT_EQ(core.size(), 16u + 64 + 8);
    ASSERT_EQ(uncore.size(), 16u + 64 + 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&uncore[80])), "UNC");
    uint32_t kind;
    std::memcpy(&kind, &uncore[16 + 44], 4);
    EXPECT_EQ(kind, 2023u);  // a non-zero 64-bit value
}

TEST_F(EventTablesTest, MoreEventsThanAnnouncedAreRefused) {
    ASSERT_EQ(QD5_UTIL_Initialize_QD5_Data(0, 1, 0, 0), 0u);
    QD5_UTIL_Update_QD5_Event_Info(0, "A", nullptr, nullptr, 1, 0, 0, 0, 0, 0);
    QD5_UTIL_Update_QD5_Event_Info(0, "B", nullptr, nullptr, 1, 0, 0, 0, 0, 0);
    EXPECT_EQ(QD5_UTIL_Get_Num_Events(0), 0u);  // only the library's announcement counts
    uint32_t size = 0;
    // The size has room for one entry and one padded name, so the second event left no trace in
    // the file.
    EXPECT_EQ(written(QD5_UTIL_Write_Events_QD5, &size).size(), 16u + 64 + 8);
}

TEST_F(EventTablesTest, GroupsAndTheirEventDetails) {
    QD5_UTIL_Allocate_Event_Group_Name_Info(1, 2, 0);
    QD5_UTIL_Allocate_Event_Group_Name_Info(1, 2, 3);
    // Only groups 0 and 3 were allocated, yet the count is 4: it follows the highest group index
    // plus one, gaps included.
    EXPECT_EQ(QD5_UTIL_Get_Max_Num_Groups(), 4u);
    EXPECT_EQ(QD5_UTIL_Get_Max_Events_From_Group(), 3u);
    QD5_UTIL_Update_Event_Group_Name_Info(1, 3, 0, "INST", 0, 0, 0, 2, 1);
    QD5_UTIL_Update_Event_Group_Name_Info(1, 3, 1, "CYCLES", 8, 0, 0, 2, 1);
    QD5_UTIL_Update_Event_Group_Name_Info_With_Event_Details(1, 3, 0, "INST", 9, 0, 40, 0, 0, 3, 0, 1);
    // A third device does not fit the arrays of length 2 and is not recorded.
    QD5_UTIL_Update_Event_Group_Name_Info_With_Event_Details(1, 3, 0, "INST", 9, 0, 41, 0, 0, 4, 0, 1);
    QD5_UTIL_Update_Event_Group_Name_Info_With_Event_Details(1, 3, 0, "INST", 9, 0, 42, 0, 0, 5, 0, 1);
    // Starts at a value that is neither answer, so the 1 and the 0 below must both have been
    // written by the calls.
    uint32_t scheduled = 7;
    QD5_UTIL_Is_Event_Scheduled_for_Group("CYCLES", 1, 3, &scheduled);
    EXPECT_EQ(scheduled, 1u);
    QD5_UTIL_Is_Event_Scheduled_for_Group("CYCLES", 1, 0, &scheduled);
    EXPECT_EQ(scheduled, 0u);
    void* cursor = nullptr;
    EXPECT_EQ(QD5_UTIL_Get_Num_Active_Events_From_Group(3, &cursor), 2u);
    QD5_EVENT_DETAIL d{};
    ASSERT_EQ(QD5_UTIL_Get_Event_Details(3, 0, &cursor, &d), 1u);
    EXPECT_STREQ(d.event_name, "INST");
    // The first two device updates, 40 and 41, fill the arrays. Index 1 of both arrays then
    // describes device 41, whose offset is 4.
    ASSERT_EQ(d.num_devices, 2u);
    EXPECT_EQ(d.device_ids[1], 41u);
    EXPECT_EQ(d.device_event_offsets[1], 4u);
    EXPECT_EQ(QD5_UTIL_Get_Event_Details(3, 2, &cursor, &d), 0u);

    QD5_UTIL_Prepare_Event_Detail_list(4);
    EXPECT_EQ(QD5_UTIL_Find_Event("CYCLES"), 1u);
    EXPECT_EQ(QD5_UTIL_Find_Event("BRANCHES"), 0u);
    uint32_t offset = 0;
    // Here 0 means success and the result arrives through the pointer, whereas the find call above
    // returns 1 for a hit and 0 for a miss.
    EXPECT_EQ(QD5_UTIL_Resolve_Device_Event_Offset("INST", 41, &offset, -1), 0u);
    EXPECT_EQ(offset, 4u);
}

TEST_F(EventTablesTest, PmuMetricNamesFollowTheCount) {
    QD5_DEVICE_CAPS caps{1u << 12, 5, 0};
    QD5_UTIL_Set_Num_PMU_Metrics(1, &caps);
    EXPECT_EQ(QD5_UTIL_Get_Num_PMU_Metrics(), 5u);
    // The count has to be set first, because it decides how many names exist: 5 gives the valid
    // indexes 0 to 4.
    QD5_UTIL_Allocate_PMU_Metric_Names(1);
    EXPECT_STREQ(QD5_UTIL_Get_PMU_Metric_Name(0), "PERF_METRICS.RETIRING");
    EXPECT_STREQ(QD5_UTIL_Get_PMU_Metric_Name(4), "PERF_METRICS.HEAVY_OPERATIONS");
    EXPECT_EQ(QD5_UTIL_Get_PMU_Metric_Name(5), nullptr);
}

TEST_F(EventTablesTest, CallbackTableSlotsReachTheirFunctions) {
    const callback_table* t = QD5_UTIL_Get_Callback_Table();
    // Views the table as a plain array of pointers, because a slot's position is what is being
    // checked. A member inserted in the middle would shift the later slots and fail here, even
    // though access by member name would still compile.
    const auto* slots = reinterpret_cast<void* const*>(t);
    EXPECT_EQ(slots[0], reinterpret_cast<void*>(QD5_UTIL_Pop_Count));
    EXPECT_EQ(slots[6], reinterpret_cast<void*>(QD5_UTIL_Update_QD5_Event_Info));
    EXPECT_EQ(slots[12], reinterpret_cast<void*>(QD5_UTIL_Add_Sample_Record_Information_Name));
    EXPECT_EQ(slots[23], reinterpret_cast<void*>(QD5_UTIL_Append_To_Trigger_Sample_Record_Information));
    EXPECT_EQ(slots[27], reinterpret_cast<void*>(QD5_UTIL_Add_Arch_PEBS_Info));
    EXPECT_EQ(t->pop_count(0xF0F0u), 8u);
}

}  // namespace
