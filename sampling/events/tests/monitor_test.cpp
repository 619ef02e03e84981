// Event-monitor output (output mode 1) of the core library: the buffer
// offsets of the counters, the result columns and output rows kept in the
// work record across devices, the group name lists of the collector's event
// tables, and fixed-counter-only programming.
#include "schedule_fixture.h"

using namespace evtest;

namespace {

std::string monitorDatabase() {
    std::string db = coreHeader();
    db += coreLine({{"NAME", "INST_RETIRED.ANY"}, {"UMASK", "0x01"}, {"COUNTER", "32"}, {"EM_TRIGGER", "2"}});
    db += coreLine({{"NAME", "CPU_CLK_UNHALTED.THREAD"}, {"UMASK", "0x02"}, {"COUNTER", "33"}});
    for (int i = 1; i <= 12; ++i) {
        char name[16];
        char code[8];
        std::snprintf(name, sizeof name, "GP%02d", i);
        std::snprintf(code, sizeof code, "0x%02x", 0x10 + i);
        db += coreLine({{"NAME", name}, {"CODE", code}, {"COUNTER", "0,1,2,3,4,5,6,7,8,9"}});
    }
    return db;
}

// Entry indexes of the big-core block.
constexpr uint32_t c_fixedCounterEntry = 29;
constexpr uint32_t c_gpCounterEntry = 33;

uint32_t bufferOffset(void* ecb, uint32_t entry) {
    uint32_t value = 0;
    std::memcpy(&value, static_cast<uint8_t*>(ecb) + 1728 + 136 * entry + 96, sizeof value);
    return value;
}

uint8_t orlaPebs(void* ecb, uint32_t entry) { return static_cast<uint8_t*>(ecb)[1728 + 136 * entry + 60]; }

uint32_t eventCount(void* ecb) {
    uint32_t value = 0;
    std::memcpy(&value, static_cast<uint8_t*>(ecb) + 12, sizeof value);
    return value;
}

class MonitorTest : public CoreLibraryTest {
protected:
    void SetUp() override {
        CoreLibraryTest::SetUp();
        addFile("mon_db.txt", monitorDatabase());
        m_params.output_mode = 1;
        m_lib = open();
        m_lib->need<decltype(&DLL_Set_Callback_Table)>("DLL_Set_Callback_Table")(QD5_UTIL_Get_Callback_Table());
        QD5_UTIL_Initialize_QD5_Data(1, 0, 0, 0);
        m_buffer = {256, 8, 0, 0};
    }
    void TearDown() override { QD5_UTIL_Cleanup(); }

    void addAll(Schedule& s, std::initializer_list<const char*> names) {
        for (const char* n : names) ASSERT_EQ(s.add(n), 0u) << n;
        m_params.num_events = s.device().event_count;
    }
    void addTwelve(Schedule& s) {
        addAll(s, {"INST_RETIRED.ANY"});
        for (int i = 1; i <= 12; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "GP%02d", i);
            addAll(s, {name});
        }
    }

    // The collector's record of an output row.
    struct Row {
        std::string name;
        uint32_t eventOffset;  // of the first device recorded
        uint32_t deviceOffset;
        uint32_t devices;
    };
    static Row row(uint32_t group, uint32_t slot) {
        void* cursor = nullptr;
        QD5_EVENT_DETAIL d{};
        if (QD5_UTIL_Get_Event_Details(group, slot, &cursor, &d) == 0) return {"", 0, 0, 0};
        return {d.event_name, d.num_devices > 0 ? d.device_event_offsets[0] : 0xFFFFFFFFu, d.last_device_offset,
                d.num_devices};
    }

    std::unique_ptr<EventLibrary> m_lib;
    KAP_EM_BUFFER_DESC m_buffer{};
};

// Core placement: fixed events in every group, each group an output row of
// its own from the current row on; 64 bytes per output row in a group.
TEST_F(MonitorTest, CorePlacementGivesEveryGroupItsOwnRow) {
    Schedule s(*m_lib, m_dir.c_str(), "mon", &m_params);
    addTwelve(s);
    s.groupTable().current_row = 2;
    s.groupTable().output_group = 1;
    s.groupTable().stride = 64;
    ASSERT_NE(s.run(15, &m_buffer), nullptr);
    ASSERT_EQ(s.groups(), 2u);
    struct Case {
        uint32_t group;
        uint32_t entry;
        uint32_t offset;  // row x 256 + column x 8
        uint32_t slot;    // output-event index
        const char* name;
    };
    const Case cases[] = {
        {0, c_fixedCounterEntry, 512, 0, "INST_RETIRED.ANY"},
        {0, c_gpCounterEntry + 0, 520, 1, "GP01"},
        {0, c_gpCounterEntry + 9, 592, 10, "GP10"},
        {1, c_fixedCounterEntry, 768, 0, "INST_RETIRED.ANY"},
        {1, c_gpCounterEntry + 0, 776, 1, "GP11"},
        {1, c_gpCounterEntry + 1, 784, 2, "GP12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bufferOffset(s.ecbs()[c.group], c.entry), c.offset);
        const Row r = row(c.group, c.slot);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.eventOffset, c.offset);
        EXPECT_EQ(r.deviceOffset, c.group == 0 ? 0u : 11u * 64u);
        EXPECT_EQ(r.devices, 1u);
    }
    const KAP_GROUP_TABLE& t = s.groupTable();
    EXPECT_EQ(t.first_column[0], 11u);
    EXPECT_EQ(t.first_column[1], 3u);
    EXPECT_EQ(t.next_index[0], 11u);
    EXPECT_EQ(t.next_index[1], 3u);
    EXPECT_EQ(t.offsets[1], 704u);
    EXPECT_EQ(s.devConfig().group_offsets[0], 0u);
    EXPECT_EQ(s.devConfig().group_offsets[1], 704u);
    // Slot 12 is past the last row of group 0.
    EXPECT_EQ(row(0, 11).name, "");
}

// Other placement: the fixed events only in the first group; a
// retire-latency event takes a second column and a second output row.
TEST_F(MonitorTest, OtherPlacementAndTheRetireLatencyRow) {
    Schedule s(*m_lib, m_dir.c_str(), "mon", &m_params);
    addAll(s, {"INST_RETIRED.ANY", "CPU_CLK_UNHALTED.THREAD", "GP01"});
    s.device().events[2].retire_latency = 1;
    for (int i = 2; i <= 11; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "GP%02d", i);
        addAll(s, {name});
    }
    s.groupTable().stride = 8;
    ASSERT_NE(s.run(1, &m_buffer), nullptr);
    ASSERT_EQ(s.groups(), 2u);
    void* g0 = s.ecbs()[0];
    void* g1 = s.ecbs()[1];
    EXPECT_EQ(bufferOffset(g0, c_fixedCounterEntry), 0u);
    EXPECT_EQ(bufferOffset(g0, c_fixedCounterEntry + 1), 8u);
    EXPECT_EQ(bufferOffset(g0, c_gpCounterEntry), 16u);  // GP01 and its latency at 24
    EXPECT_EQ(orlaPebs(g0, c_gpCounterEntry) & 1u, 1u);
    EXPECT_EQ(bufferOffset(g0, c_gpCounterEntry + 1), 32u);  // GP02
    EXPECT_EQ(bufferOffset(g1, c_gpCounterEntry), 0u);       // GP11 opens group 1's row
    EXPECT_EQ(eventCount(g1), 1u);
    const Row latency = row(0, 3);
    EXPECT_EQ(latency.name, "GP01:retire_latency");
    EXPECT_EQ(latency.eventOffset, 24u);
    EXPECT_EQ(row(0, 4).name, "GP02");
    EXPECT_EQ(row(1, 0).name, "GP11");
    EXPECT_EQ(row(1, 0).deviceOffset, 13u * 8u);  // group 0 has 13 output rows
    EXPECT_EQ(s.groupTable().next_index[0], 13u);
}

// Two devices programmed with one work record: a name the group already
// holds keeps its output row and gains the second device; columns go on.
TEST_F(MonitorTest, SecondDeviceContinuesTheColumnsOfTheWorkRecord) {
    KAP_GROUP_TABLE table{};
    Schedule first(*m_lib, m_dir.c_str(), "mon", &m_params);
    addAll(first, {"GP01", "GP02"});
    ASSERT_NE(first.run(1, &m_buffer, &table, 0), nullptr);
    Schedule second(*m_lib, m_dir.c_str(), "mon", &m_params);
    addAll(second, {"GP01", "GP03"});
    m_params.num_events = 4;
    ASSERT_NE(second.run(1, &m_buffer, &table, 1), nullptr);
    EXPECT_EQ(bufferOffset(second.ecbs()[0], c_gpCounterEntry), 16u);      // column 2
    EXPECT_EQ(bufferOffset(second.ecbs()[0], c_gpCounterEntry + 1), 24u);  // column 3
    EXPECT_EQ(table.next_index[0], 3u);
    EXPECT_EQ(table.first_column[0], 4u);
    void* cursor = nullptr;
    QD5_EVENT_DETAIL d{};
    ASSERT_EQ(QD5_UTIL_Get_Event_Details(0, 0, &cursor, &d), 1u);
    EXPECT_STREQ(d.event_name, "GP01");
    ASSERT_EQ(d.num_devices, 2u);
    EXPECT_EQ(d.device_ids[1], 1u);
    EXPECT_EQ(d.device_event_offsets[0], 0u);
    EXPECT_EQ(d.device_event_offsets[1], 16u);
    EXPECT_EQ(row(0, 2).name, "GP03");
}

TEST_F(MonitorTest, FixedRegistersNeedTheBlocksAndTheConfiguration) {
    Schedule s(*m_lib, m_dir.c_str(), "mon", &m_params);
    addAll(s, {"INST_RETIRED.ANY"});
    Capture quiet;
    EXPECT_EQ(s.runFixed(1, &m_buffer), 22u);  // no control blocks yet
    ASSERT_NE(s.run(1, &m_buffer), nullptr);
    s.device().dev_config = nullptr;
    EXPECT_EQ(s.runFixed(1, &m_buffer), 22u);
}

// The fixed events join the groups that lack them and a new third group;
// each output row names them, and the group offsets follow the rows.
TEST_F(MonitorTest, FixedRegistersJoinEveryGroup) {
    Schedule s(*m_lib, m_dir.c_str(), "mon", &m_params);
    addAll(s, {"INST_RETIRED.ANY", "CPU_CLK_UNHALTED.THREAD"});
    for (int i = 1; i <= 12; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "GP%02d", i);
        addAll(s, {name});
    }
    s.groupTable().stride = 64;
    ASSERT_NE(s.run(1, &m_buffer), nullptr);
    ASSERT_EQ(s.groups(), 2u);
    ASSERT_EQ(s.runFixed(3, &m_buffer), 0u);
    ASSERT_EQ(s.groups(), 3u);
    void* g1 = s.ecbs()[1];
    void* g2 = s.ecbs()[2];
    EXPECT_EQ(eventCount(s.ecbs()[0]), 12u);  // both were there already
    EXPECT_EQ(eventCount(g1), 4u);
    EXPECT_EQ(eventCount(g2), 2u);
    EXPECT_EQ(bufferOffset(g1, c_fixedCounterEntry), 16u);  // after GP11 and GP12
    EXPECT_EQ(bufferOffset(g1, c_fixedCounterEntry + 1), 24u);
    EXPECT_EQ(bufferOffset(g2, c_fixedCounterEntry + 1), 8u);
    EXPECT_EQ(row(1, 2).name, "INST_RETIRED.ANY");
    EXPECT_EQ(row(1, 3).eventOffset, 24u);
    EXPECT_EQ(row(2, 1).name, "CPU_CLK_UNHALTED.THREAD");
    EXPECT_EQ(s.devConfig().group_offsets[1], 12u * 64u);
    EXPECT_EQ(s.devConfig().group_offsets[2], 16u * 64u);
    EXPECT_EQ(row(2, 0).deviceOffset, 16u * 64u);
    // Each set lists its own events first, then the fixed events added to it.
    Capture out;
    m_lib->need<decltype(&DLL_Print_Schedule_Info)>(
        "DLL_Print_Schedule_Info")(s.ecbs(), s.groups(), s.device().events, &m_params, 0);
    EXPECT_EQ(out.text(),
              "Event Set 0\n\tINST_RETIRED.ANY\n\tCPU_CLK_UNHALTED.THREAD\n\tGP01\n\tGP02\n\tGP03\n\tGP04\n\tGP05\n"
              "\tGP06\n\tGP07\n\tGP08\n\tGP09\n\tGP10\n"
              "Event Set 1\n\tGP11\n\tGP12\n\tINST_RETIRED.ANY\n\tCPU_CLK_UNHALTED.THREAD\n"
              "Event Set 2\n\tINST_RETIRED.ANY\n\tCPU_CLK_UNHALTED.THREAD\n");
}

// With a row per group, only the group of the current row names the fixed
// events.
TEST_F(MonitorTest, FixedRegistersNameEventsOnlyInTheCurrentRow) {
    Schedule s(*m_lib, m_dir.c_str(), "mon", &m_params);
    addAll(s, {"INST_RETIRED.ANY", "GP01"});
    s.groupTable().output_group = 1;
    s.groupTable().current_row = 1;
    ASSERT_NE(s.run(14, &m_buffer), nullptr);  // no sort: INST_RETIRED.ANY first
    ASSERT_EQ(s.groups(), 1u);
    ASSERT_EQ(s.runFixed(3, &m_buffer), 0u);
    EXPECT_EQ(s.groupTable().next_index[0], 2u);
    EXPECT_EQ(s.groupTable().next_index[1], 0u);
    EXPECT_EQ(s.groupTable().next_index[2], 0u);
    EXPECT_EQ(row(0, 0).name, "INST_RETIRED.ANY");
    EXPECT_EQ(row(2, 0).name, "");
    EXPECT_EQ(eventCount(s.ecbs()[2]), 1u);
    EXPECT_EQ(bufferOffset(s.ecbs()[2], c_fixedCounterEntry), 3u * 256u);  // row 1 + group 2
}

}  // namespace
