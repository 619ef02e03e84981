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
        m_lib->need<void (*)(__dlsa_sampling_params*)>("DLL_Set_Sampling_Params")(&m_params);
        KAP_DEVICE_INFO info{};
        info.platform_id = 158;
        ASSERT_GE(m_lib->need<int (*)(KAP_DEVICE_INFO*)>("DLL_Initialize_Device_Platform_Information")(&info), 0);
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
    m_lib->need<void (*)(void**, unsigned int, DRV_EVENTS*, const __dlsa_sampling_params*)>("DLL_Print_Schedule_Info")(
        nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(out.text(), "");
}

}  // namespace
