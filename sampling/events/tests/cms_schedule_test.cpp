// Uncore register programming through the loaded library: one event on
// every unit of platform 158 (golden debug print), groups of four counters,
// and the sample fields of each unit.
#include "schedule_fixture.h"

using namespace evtest;

namespace {

class CmsScheduleTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = hxtest::scratchDir() + "/cmssched-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string db = "NAME\tCODE\tUMASK\tCOUNTER\tTHRESHOLD\n";
        for (int i = 1; i <= 5; ++i) {
            db += "UNC_CMS_EVENT" + std::to_string(i) + "\t0x3" + std::to_string(i) + "\t0x0f\t0,1,2,3\t" +
                  std::to_string(i % 2) + "\n";
        }
        hxtest::FakeTree(m_dir).addFile("cmsplat_db.txt", db);
        std::memset(&m_params, 0, sizeof m_params);
        m_lib = std::make_unique<EventLibrary>(HX_UNC_SERVER_CMS);
        m_lib->need<decltype(&DLL_Set_Sampling_Params)>("DLL_Set_Sampling_Params")(&m_params);
        KAP_DEVICE_INFO info{};
        info.platform_id = 158;
        ASSERT_GE(m_lib->need<decltype(&DLL_Initialize_Device_Platform_Information)>("DLL_Initialize_Device_Platform_Information")(&info), 0);
    }
    std::string m_dir;
    __dlsa_sampling_params m_params;
    std::unique_ptr<EventLibrary> m_lib;
};

TEST_F(CmsScheduleTest, OneEventIsProgrammedOnEveryUnit) {
    Schedule s(*m_lib, m_dir.c_str(), "cmsplat", &m_params, false);
    ASSERT_EQ(s.add("UNC_CMS_EVENT1"), 0u);
    ASSERT_NE(s.run(1), nullptr);
    ASSERT_EQ(s.groups(), 1u);
    EXPECT_EQ(s.device().ecb_size, 91u * 136 + 1728);
    // One descriptor: the group id and one 8-byte field per unit behind the 32-byte head.
    ASSERT_EQ(s.descriptorCount(), 1u);
    EXPECT_EQ(s.descriptors()[0]->layout.size, 32u + 8 + 8 * 8);
    expectGolden(s.debugPrint(1), "cms_platform_158.txt");
}

TEST_F(CmsScheduleTest, FiveEventsOnFourCountersNeedTwoGroups) {
    Schedule s(*m_lib, m_dir.c_str(), "cmsplat", &m_params, false);
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(s.add(("UNC_CMS_EVENT" + std::to_string(i)).c_str()), 0u);
    }
    ASSERT_NE(s.run(1), nullptr);
    EXPECT_EQ(s.groups(), 2u);
    EXPECT_EQ(s.device().events[4].library_word24, 1);
    Capture out;
    m_lib->need<decltype(&DLL_Print_Schedule_Info)>("DLL_Print_Schedule_Info")(
        nullptr, 0, nullptr, nullptr, 0);
    EXPECT_EQ(out.text(), "");
    m_params.verbose = 1;
    Capture detail;
    m_lib->need<decltype(&DLL_Print_Schedule_Info)>("DLL_Print_Schedule_Info")(
        s.ecbs(), s.groups(), s.device().events, &m_params, 0);
    // Each event's first counter control register and its value: code
    // 0x3i, unit mask 0x0f at bit 8, threshold i % 2 at bit 24.
    EXPECT_EQ(detail.text(),
              "cms Uncore Event Set 0\n"
              "\tUNC_CMS_EVENT1 (CMS Counter 0 (0x3406) = 0x0000000001000f31)\n"
              "\tUNC_CMS_EVENT2 (CMS Counter 1 (0x3407) = 0x0000000000000f32)\n"
              "\tUNC_CMS_EVENT3 (CMS Counter 2 (0x3416) = 0x0000000001000f33)\n"
              "\tUNC_CMS_EVENT4 (CMS Counter 3 (0x3417) = 0x0000000000000f34)\n\n"
              "cms Uncore Event Set 1\n"
              "\tUNC_CMS_EVENT5 (CMS Counter 0 (0x3406) = 0x0000000001000f35)\n\n");
}

}  // namespace

namespace {

// Event-monitor output (output mode 1): each event's unit values lie side by
// side in the group's output row, per system or per package; the group
// offsets count the events' values on every unit and row.
class CmsMonitorTest : public CmsScheduleTest {
protected:
    void SetUp() override {
        CmsScheduleTest::SetUp();
        m_params.output_mode = 1;
        m_lib->need<decltype(&DLL_Set_Callback_Table)>("DLL_Set_Callback_Table")(QD5_UTIL_Get_Callback_Table());
        QD5_UTIL_Initialize_QD5_Data(1, 0, 0, 0);
    }
    void TearDown() override { QD5_UTIL_Cleanup(); }

    // Buffer offset (byte 96) of the data entry of a unit and counter.
    static uint32_t dataOffset(void* ecb, uint32_t unit, uint32_t counter) {
        constexpr uint32_t c_dataStart = 41;  // platform 158: 1 global + 8 units x 5 control entries
        uint32_t value = 0;
        std::memcpy(&value, static_cast<uint8_t*>(ecb) + 1728 + 136 * (c_dataStart + 4 * unit + counter) + 96,
                    sizeof value);
        return value;
    }
};

TEST_F(CmsMonitorTest, UnitValuesLieInTheOutputRow) {
    struct Case {
        uint32_t perPackage;
        uint32_t event;  // 0-based, in group 0 on counter `event`
        uint32_t unit;
        uint32_t offset;
    };
    // Row 1 of 1,024 bytes, 8-byte values; 8 units; 4 units per package.
    const Case cases[] = {
        {0, 0, 0, 1024}, {0, 0, 7, 1024 + 7 * 8}, {0, 1, 0, 1024 + 8 * 8}, {0, 1, 5, 1024 + 13 * 8},
        {1, 0, 5, 1024 + 1 * 8}, {1, 1, 0, 1024 + 4 * 8}, {1, 1, 7, 1024 + 7 * 8},
    };
    for (uint32_t perPackage : {0u, 1u}) {
        Schedule s(*m_lib, m_dir.c_str(), "cmsplat", &m_params, false);
        for (int i = 1; i <= 5; ++i) {
            ASSERT_EQ(s.add(("UNC_CMS_EVENT" + std::to_string(i)).c_str()), 0u);
        }
        m_params.num_events = 5;
        KAP_EM_BUFFER_DESC buffer{1024, 8, perPackage, 4};
        s.groupTable().current_row = 1;
        s.groupTable().rows = 2;
        ASSERT_NE(s.run(1, &buffer), nullptr);
        ASSERT_EQ(s.groups(), 2u);
        for (const Case& c : cases) {
            if (c.perPackage != perPackage) continue;
            SCOPED_TRACE(testing::Message() << "package " << perPackage << " event " << c.event << " unit " << c.unit);
            EXPECT_EQ(dataOffset(s.ecbs()[0], c.unit, c.event), c.offset);
        }
        // Group 0 holds four events on 8 units in 2 rows.
        auto* unc = static_cast<DEV_UNC_CONFIG*>(s.device().unc_config);
        EXPECT_EQ(unc->group_offsets[0], 0u);
        EXPECT_EQ(unc->group_offsets[1], 4u * 8 * 2);
        EXPECT_EQ(s.groupTable().next_index[0], 4u);
        EXPECT_EQ(s.groupTable().first_column[1], 1u);
        QD5_UTIL_Cleanup();
        QD5_UTIL_Initialize_QD5_Data(1, 0, 0, 0);
    }
}

TEST_F(CmsMonitorTest, EveryEventIsNamedInItsGroup) {
    Schedule s(*m_lib, m_dir.c_str(), "cmsplat", &m_params, false);
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(s.add(("UNC_CMS_EVENT" + std::to_string(i)).c_str()), 0u);
    }
    m_params.num_events = 5;
    KAP_EM_BUFFER_DESC buffer{1024, 8, 0, 0};
    s.groupTable().units = 2;  // the monitor reads two units
    ASSERT_NE(s.run(1, &buffer), nullptr);
    void* cursor = nullptr;
    QD5_EVENT_DETAIL d{};
    ASSERT_EQ(QD5_UTIL_Get_Event_Details(0, 3, &cursor, &d), 1u);
    EXPECT_STREQ(d.event_name, "UNC_CMS_EVENT4");
    ASSERT_EQ(d.num_devices, 1u);
    EXPECT_EQ(d.device_event_offsets[0], 3u * 2 * 8);
    cursor = nullptr;
    ASSERT_EQ(QD5_UTIL_Get_Event_Details(1, 0, &cursor, &d), 1u);
    EXPECT_STREQ(d.event_name, "UNC_CMS_EVENT5");
    EXPECT_EQ(d.last_device_offset, 4u * 2);  // four events on two units, one row
    EXPECT_EQ(dataOffset(s.ecbs()[0], 2, 0), 0u);  // units past the monitor's are not programmed
}

// A work record asking for more units than the platform's block has
// entries for programs the platform's units.
TEST_F(CmsMonitorTest, MoreUnitsThanThePlatformHasAreCut) {
    Schedule s(*m_lib, m_dir.c_str(), "cmsplat", &m_params, false);
    ASSERT_EQ(s.add("UNC_CMS_EVENT1"), 0u);
    ASSERT_EQ(s.add("UNC_CMS_EVENT2"), 0u);
    m_params.num_events = 2;
    KAP_EM_BUFFER_DESC buffer{1024, 8, 0, 0};
    s.groupTable().units = 100;
    ASSERT_NE(s.run(1, &buffer), nullptr);
    EXPECT_EQ(dataOffset(s.ecbs()[0], 7, 0), 7u * 8);
    EXPECT_EQ(dataOffset(s.ecbs()[0], 0, 1), 8u * 8);  // the second event's column starts after 8 units
}

}  // namespace
