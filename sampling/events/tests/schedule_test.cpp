// Core register scheduling and event control blocks through the loaded
// library: groups of general-purpose events, offcore registers, fixed
// events with architectural PEBS (golden debug prints), and the placement
// rules for named counters, multiple-group and taken-alone events.
#include "schedule_fixture.h"

#include "drv_config.h"
#include "qd5_util.h"
#include "shared_kit.h"

using namespace evtest;

namespace {

// The trigger line of every made-up database here.
std::string instructionsLine() {
    return coreLine({{"NAME", "INST_RETIRED.ANY"}, {"UMASK", "0x01"}, {"COUNTER", "32"}, {"EM_TRIGGER", "2"},
                     {"DEFAULT", "1"}});
}

std::string scheduleDatabase() {
    std::string db = coreHeader() + instructionsLine();
    db += coreLine({{"NAME", "CPU_CLK_UNHALTED.THREAD"}, {"UMASK", "0x02"}, {"COUNTER", "33"}});
    for (int i = 1; i <= 12; ++i) {
        char name[16];
        char code[8];
        std::snprintf(name, sizeof name, "GP%02d", i);
        std::snprintf(code, sizeof code, "0x%02x", 0x10 + i);
        db += coreLine({{"NAME", name}, {"CODE", code}, {"COUNTER", "0,1,2,3,4,5,6,7,8,9"}});
    }
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "OCR.EVENT" + std::to_string(i);
        db += coreLine({{"NAME", name}, {"CODE", "0xb7,0xbb,0xb7,0xbb"}, {"UMASK", "0x01,0x02,0x03,0x04"},
                        {"MSR_INDEX", "0x3e0,0x3e1,0x3e2,0x3e3"}, {"MSR_VALUE", "0x1000" + std::to_string(i)},
                        {"OFFCORE_EVENT", "1"}, {"COUNTER", "0,1,2,3"}});
    }
    db += coreLine({{"NAME", "ONLY0"}, {"CODE", "0x30"}, {"COUNTER", "0"}});
    db += coreLine({{"NAME", "ALONE1"}, {"CODE", "0x31"}, {"TAKEN_ALONE", "1"}});
    db += coreLine({{"NAME", "ALONE2"}, {"CODE", "0x32"}, {"TAKEN_ALONE", "1"}});
    db += coreLine({{"NAME", "FIXED.PRECISE"}, {"UMASK", "0x01"}, {"COUNTER", "32"}, {"PRECISE_EVENT", "1"},
                    {"COLLECT_PEBS_DEFAULT", "2"}, {"PEBS_COUNTER", "32"}, {"OVERFLOW", "100003"}});
    db += coreLine({{"NAME", "BRANCHES"}, {"CODE", "0xc4"}, {"BRANCH_EVT", "1"}});
    return db;
}

class ScheduleTest : public CoreLibraryTest {
protected:
    void SetUp() override {
        CoreLibraryTest::SetUp();
        addFile("sched_db.txt", scheduleDatabase());
        m_lib = open();
    }
    void TearDown() override {
        std::free(m_params.em_config);
        if (m_archPebs) {
            SHARED_KIT_Set_Drv_Features(nullptr, 0);
            QD5_UTIL_Cleanup();
            m_lib->need<decltype(&DLL_Set_Drv_Feature_Info)>("DLL_Set_Drv_Feature_Info")(nullptr, 0);
        }
    }
    // Sample records are described through the collector's callback table,
    // on a processor whose architectural PEBS announces these record groups,
    // with a driver that supports it.
    void describeOnArchPebs(uint64_t groups) {
        m_archPebs = true;
        m_lib->need<decltype(&DLL_Set_Callback_Table)>("DLL_Set_Callback_Table")(QD5_UTIL_Get_Callback_Table());
        QD5_UTIL_Initialize_QD5_Data(0, 12, 0, 0);
        m_cpuid.words[KAP_CPUID_ARCH_PEBS] = 1;
        m_cpuid.words[KAP_CPUID_PEBS_GROUPS] = groups;
        m_features.setup = m_setup;
        m_features.cpuid = &m_cpuid;
        m_lib->need<decltype(&DLL_Set_Drv_Feature_Info)>("DLL_Set_Drv_Feature_Info")(&m_features, 0);
        static const char* s_names[] = {"pmu.core.arch_pebs_support"};
        SHARED_KIT_Set_Drv_Features(s_names, 1);
    }
    // GP01 onwards.
    static void addGeneralEvents(Schedule& s, int count) {
        for (int i = 1; i <= count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "GP%02d", i);
            ASSERT_EQ(s.add(name), 0u) << name;
        }
    }
    std::unique_ptr<EventLibrary> m_lib;
    bool m_archPebs = false;
    KAP_CPUID_INFO m_cpuid{};
    DRV_FEATURE_INFO_NODE_S m_features{};
};

TEST_F(ScheduleTest, TwelveGeneralEventsMakeTwoGroupsWithTheFixedEventsInBoth) {
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("INST_RETIRED.ANY"), 0u);
    addGeneralEvents(s, 12);
    ASSERT_NE(s.run(), nullptr);
    ASSERT_EQ(s.groups(), 2u);
    EXPECT_EQ(s.node().core_groups, 2u);
    EXPECT_EQ(s.devConfig().dispatch_id, 12u);
    EXPECT_EQ(s.device().ecb_size, 9344u);
    // The trigger was among the events: no event was added.
    EXPECT_EQ(s.device().event_count, 13u);
    EXPECT_EQ(s.device().events[0].named_trigger, 1);
    expectGolden(s.debugPrint(), "core_twelve_events.txt");
}

// The general-purpose counters are those the device configuration names,
// up to the ten a control block holds: none leaves the general-purpose
// events without a counter.
struct CounterCountCase {
    const char* name;
    uint32_t counters;
    uint32_t groups;
    uint32_t used;
    bool discarded;
};

class ScheduleCounterCountTest : public ScheduleTest, public testing::WithParamInterface<CounterCountCase> {};

TEST_P(ScheduleCounterCountTest, GroupsFollowTheConfiguredCounters) {
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    s.devConfig().gp_counters = GetParam().counters;
    ASSERT_EQ(s.add("INST_RETIRED.ANY"), 0u);
    addGeneralEvents(s, 12);
    Capture out;
    ASSERT_NE(s.run(), nullptr);
    const std::string text = out.text();
    EXPECT_EQ(s.groups(), GetParam().groups);
    EXPECT_EQ(s.node().gp_counters, GetParam().used);
    EXPECT_EQ(text.find("Event Discarded, due to lack of resources: GP01\n") != std::string::npos,
              GetParam().discarded)
        << text;
}

INSTANTIATE_TEST_SUITE_P(Counts, ScheduleCounterCountTest,
                         testing::Values(CounterCountCase{"None", 0, 1, 0, true},
                                         CounterCountCase{"Four", 4, 3, 4, false},
                                         CounterCountCase{"Ten", 10, 2, 10, false},
                                         CounterCountCase{"MoreThanABlockHolds", 64, 2, 10, false}),
                         [](const testing::TestParamInfo<CounterCountCase>& info) { return std::string(info.param.name); });

TEST_F(ScheduleTest, EventBasedCountingDescribesEachGroupOnItsOwnRecord) {
    // The collector's tables and driver configuration, as a counting run has them.
    m_lib->need<decltype(&DLL_Set_Callback_Table)>("DLL_Set_Callback_Table")(QD5_UTIL_Get_Callback_Table());
    QD5_UTIL_Initialize_QD5_Data(0, 12, 0, 0);
    DRV_CONFIG_NODE config{};
    config.flags = DRV_CONFIG_FLAG_EBC;
    m_lib->need<decltype(&DLL_Set_Drv_Config)>("DLL_Set_Drv_Config")(&config);
    m_params.event_based_counting = 1;
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    addGeneralEvents(s, 12);
    ASSERT_NE(s.run(), nullptr);
    ASSERT_EQ(s.groups(), 2u);
    ASSERT_EQ(s.descriptorCount(), 2u);
    uint32_t counted = 0;
    for (uint32_t g = 0; g < 2; ++g) {
        const auto* ecb = static_cast<const uint8_t*>(s.ecbs()[g]);
        uint32_t id = 0, placed = 0;
        std::memcpy(&id, ecb + 984, 4);
        std::memcpy(&placed, ecb + 12, 4);
        EXPECT_EQ(id, g);
        ASSERT_GT(placed, 0u) << g;
        // The head, the "Group ID" field, then one 8-byte value per event of the group.
        EXPECT_EQ(s.descriptors()[g]->layout.size, 48u + 8 + 8 * placed) << g;
        counted += placed;
    }
    // The twelve general events once, the added fixed trigger in both groups.
    ASSERT_EQ(s.device().event_count, 13u);
    EXPECT_EQ(counted, 14u);
    // Where the driver writes each group's id: right after the record's head.
    EXPECT_EQ(s.devConfig().ebc_group_offset, 48u);
    QD5_UTIL_Cleanup();
    m_lib->need<decltype(&DLL_Set_Drv_Config)>("DLL_Set_Drv_Config")(nullptr);
}

// The scheduler's settings go back into the sampling parameters: the LBR
// filter value it set up and the events a group may hold.
struct ParameterCase {
    const char* name;
    const char* capture;
    uint32_t captureMode;
    const char* filter;
    uint64_t value;
};

class ScheduleParameterTest : public ScheduleTest, public testing::WithParamInterface<ParameterCase> {};

TEST_P(ScheduleParameterTest, SettingsAreKeptInTheParameters) {
    const ParameterCase& c = GetParam();
    std::string capture = c.capture != nullptr ? c.capture : "";
    std::string filter = c.filter != nullptr ? c.filter : "";
    m_params.lbr_collector = c.capture != nullptr ? capture.data() : nullptr;
    m_params.lbr_capture_mode = c.captureMode;
    m_params.lbr_filter = c.filter != nullptr ? filter.data() : nullptr;
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    addGeneralEvents(s, 2);
    ASSERT_NE(s.run(), nullptr);
    EXPECT_EQ(m_params.lbr_filter_value, c.value);
    EXPECT_EQ(m_params.events_per_group, 14u);
    m_params.lbr_collector = m_params.lbr_filter = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    LbrOptions, ScheduleParameterTest,
    testing::Values(ParameterCase{"NoLbrOptions", nullptr, 0, nullptr, 0},
                    // 0x7F0007 & JCC 0x7E000F & FAR_BRANCH 0x3F000F.
                    ParameterCase{"FilterNames", nullptr, 0, "JCC:FAR_BRANCH", 0x3E0007},
                    // near_call 0x180007, user branches only: bit 2 on, bit 1 off.
                    ParameterCase{"CaptureOfUserBranches", "near_call", 1, nullptr, 0x180005},
                    ParameterCase{"CaptureOfEverything", "no_filter", 0, nullptr, 0x7F0007}),
    [](const testing::TestParamInfo<ParameterCase>& info) { return std::string(info.param.name); });

// A call stack through the LBRs is asked of every group an event is placed
// in, whatever the counter: the debug control loses bit 11 (freeze on
// interrupt; it keeps bit 12) and the device configuration says call stack
// (bit 2), all call stacks (bit 3) for "call_stack_all".
struct CallStackCase {
    const char* name;
    const char* event;
    const char* capture;
    const char* debugControl;
    uint64_t bits;
};

class ScheduleCallStackTest : public ScheduleTest, public testing::WithParamInterface<CallStackCase> {};

TEST_P(ScheduleCallStackTest, DebugControlAndDeviceConfigurationAsTheCaptureAsks) {
    const CallStackCase& c = GetParam();
    std::string capture = c.capture;
    m_params.lbr_enabled = 1;
    m_params.lbr_collector = capture.data();
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add(c.event), 0u);
    void** ecbs = nullptr;
    {
        Capture quiet;  // "call_stack_all" is no capture name of the table: its warning
        ecbs = s.run();
    }
    m_params.lbr_collector = nullptr;
    ASSERT_NE(ecbs, nullptr);
    ASSERT_EQ(s.groups(), 1u);
    const std::string text = s.debugPrint();
    EXPECT_NE(text.find(std::string("reg_id         = 1d9\treg_value      = ") + c.debugControl + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(s.devConfig().flags & (DEV_CONFIG_CALLSTACK | DEV_CONFIG_CALLSTACK_ALL), c.bits);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, ScheduleCallStackTest,
    testing::Values(CallStackCase{"FixedEvent", "INST_RETIRED.ANY", "call_stack", "1000", DEV_CONFIG_CALLSTACK},
                    CallStackCase{"FixedEventAllCallStacks", "INST_RETIRED.ANY", "call_stack_all", "1000",
                                  DEV_CONFIG_CALLSTACK | DEV_CONFIG_CALLSTACK_ALL},
                    CallStackCase{"FixedEventNearCalls", "INST_RETIRED.ANY", "near_call", "1800", 0},
                    CallStackCase{"GeneralEvent", "GP01", "call_stack", "1000", DEV_CONFIG_CALLSTACK},
                    CallStackCase{"GeneralEventAllCallStacks", "GP01", "call_stack_all", "1000",
                                  DEV_CONFIG_CALLSTACK | DEV_CONFIG_CALLSTACK_ALL},
                    CallStackCase{"GeneralEventNearCalls", "GP01", "near_call", "1800", 0}),
    [](const testing::TestParamInfo<CallStackCase>& info) { return std::string(info.param.name); });

// A branch event asks for branch records on its own (device configuration
// bit 9) when no LBR filter was set up, and also when the filter set up
// selects no branch at all; a filter that selects branches, or an event that
// is not a branch event, does not.
struct ImplicitLbrCase {
    const char* name;
    const char* event;
    const char* capture;  // null: no LBR option
    bool implicit;
};

class ScheduleImplicitLbrTest : public ScheduleTest, public testing::WithParamInterface<ImplicitLbrCase> {};

TEST_P(ScheduleImplicitLbrTest, BranchEventsAskForBranchRecords) {
    const ImplicitLbrCase& c = GetParam();
    std::string capture = c.capture != nullptr ? c.capture : "";
    m_params.lbr_enabled = 1;
    m_params.lbr_collector = c.capture != nullptr ? capture.data() : nullptr;
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add(c.event), 0u);
    ASSERT_NE(s.run(), nullptr);
    m_params.lbr_collector = nullptr;
    EXPECT_EQ((s.devConfig().flags & DEV_CONFIG_IMPLICIT_LBR) != 0, c.implicit);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, ScheduleImplicitLbrTest,
    testing::Values(ImplicitLbrCase{"BranchEventWithoutAFilter", "BRANCHES", nullptr, true},
                    // "invalid" sets up a filter of 0.
                    ImplicitLbrCase{"BranchEventWithAFilterOfNothing", "BRANCHES", "invalid", true},
                    ImplicitLbrCase{"BranchEventWithAFilter", "BRANCHES", "near_call", false},
                    ImplicitLbrCase{"OtherEventWithAFilterOfNothing", "GP01", "invalid", false},
                    ImplicitLbrCase{"OtherEventWithoutAFilter", "GP01", nullptr, false}),
    [](const testing::TestParamInfo<ImplicitLbrCase>& info) { return std::string(info.param.name); });

// The P-state trigger's event id goes to the driver configuration, also when
// the trigger is a fixed-counter event.
TEST_F(ScheduleTest, FixedEventAsThePStateTrigger) {
    DRV_CONFIG_NODE config{};
    m_lib->need<decltype(&DLL_Set_Drv_Config)>("DLL_Set_Drv_Config")(&config);
    std::string trigger = "INST_RETIRED.ANY";
    m_params.p_state = 1;
    m_params.p_state_trigger = trigger.data();
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("GP01"), 0u);
    ASSERT_EQ(s.add("INST_RETIRED.ANY"), 0u);
    ASSERT_NE(s.run(), nullptr);
    m_params.p_state = 0;
    m_params.p_state_trigger = nullptr;
    m_lib->need<decltype(&DLL_Set_Drv_Config)>("DLL_Set_Drv_Config")(nullptr);
    EXPECT_EQ(config.p_state_value, 1u);
}

TEST_F(ScheduleTest, OffcoreEventsTakeTheAuxiliaryRegistersInTurn) {
    {
        Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
        ASSERT_EQ(s.add("OCR.EVENT1"), 0u);
        ASSERT_EQ(s.add("OCR.EVENT2"), 0u);
        ASSERT_NE(s.run(), nullptr);
        ASSERT_EQ(s.groups(), 1u);
        expectGolden(s.debugPrint(), "core_offcore_events.txt");
    }
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(s.add(("OCR.EVENT" + std::to_string(i)).c_str()), 0u);
    }
    ASSERT_NE(s.run(), nullptr);
    // Four registers per group: the fifth event opens a second group.
    EXPECT_GE(s.groups(), 2u);
    const std::string text = s.debugPrint();
    EXPECT_NE(text.find("reg_id         = 3e3\t"), std::string::npos);
}

TEST_F(ScheduleTest, FixedEventWithArchitecturalPebs) {
    KAP_CPUID_INFO cpuid{};
    cpuid.words[KAP_CPUID_ARCH_PEBS] = 1;
    DRV_FEATURE_INFO_NODE_S features{};
    features.setup = m_setup;
    features.cpuid = &cpuid;
    m_lib->need<decltype(&DLL_Set_Drv_Feature_Info)>("DLL_Set_Drv_Feature_Info")(&features, 0);
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("FIXED.PRECISE"), 0u);
    ASSERT_EQ(s.device().events[0].precise, 1);
    ASSERT_NE(s.run(), nullptr);
    ASSERT_EQ(s.groups(), 1u);
    EXPECT_EQ(s.devConfig().pebs_mode, 9u);
    EXPECT_NE(s.devConfig().flags & DEV_CONFIG_PEBS_FIXED, 0u);
    expectGolden(s.debugPrint(), "core_fixed_pebs.txt");
}

TEST_F(ScheduleTest, NamedCountersThatDoNotFitAreRefused) {
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("ONLY0:counters=2"), 0u);
    Capture out;
    ASSERT_NE(s.run(), nullptr);
    EXPECT_NE(out.text().find("Invalid counters set for this event.\n"), std::string::npos);
    EXPECT_EQ(s.groups(), 1u);
}

TEST_F(ScheduleTest, TakenAloneEventsGoToDifferentGroups) {
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("INST_RETIRED.ANY"), 0u);
    ASSERT_EQ(s.add("ALONE1"), 0u);
    ASSERT_EQ(s.add("ALONE2"), 0u);
    ASSERT_NE(s.run(), nullptr);
    ASSERT_EQ(s.groups(), 2u);
    EXPECT_EQ(s.device().events[1].library_word24, 0);
    EXPECT_EQ(s.device().events[2].library_word24, 1);
}

TEST_F(ScheduleTest, AtMostTwoMultipleGroupEvents) {
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("INST_RETIRED.ANY"), 0u);
    for (int i = 1; i <= 12; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, i <= 3 ? "GP%02d:mg" : "GP%02d", i);
        ASSERT_EQ(s.add(name), 0u);
    }
    Capture out;
    ASSERT_NE(s.run(), nullptr);
    EXPECT_NE(out.text().find("Warning: Number of multiple group events is limited to 2. Discarding modifier mg for "
                              "the event GP03\n"),
              std::string::npos);
    EXPECT_EQ(s.device().events[3].multiplexing_group, 0);
    EXPECT_EQ(s.device().events[1].multiplexing_group, 1);
}

TEST_F(ScheduleTest, CountersInUseByOtherSoftwareAreNamed) {
    m_lib->need<decltype(&DLL_Set_PMU_Status)>("DLL_Set_PMU_Status")((uint64_t{1} << 0) | (uint64_t{1} << 33));
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("GP01"), 0u);
    Capture out;
    ASSERT_NE(s.run(), nullptr);
    EXPECT_NE(out.text().find("Warning: PMU counter(s) [GP0 FP1 ] is (are) already in use by other software and the "
                              "data collected on these counter(s) may be incorrect\n"),
              std::string::npos);
}

TEST_F(ScheduleTest, DuplicatesAreDiscardedWithFlagBitOne) {
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("GP01"), 0u);
    ASSERT_EQ(s.add("GP01"), 0u);
    ASSERT_EQ(s.add("GP02"), 0u);
    Capture out;
    ASSERT_NE(s.run(), nullptr);
    EXPECT_NE(out.text().find("Duplicate Event Discarded: GP01\n"), std::string::npos);
    EXPECT_EQ(s.device().event_count, 2u);
    EXPECT_STREQ(s.device().events[1].name, "GP02");
}

TEST_F(ScheduleTest, SampleAfterLowerLimitUnlessSwitchedOff) {
    addFile("limit_db.txt", coreHeader() + coreLine({{"NAME", "LIMITED"}, {"CODE", "0x40"}, {"OVERFLOW", "100000"},
                                                     {"SAV_LOWER_LIMIT", "50"}}));
    struct Case {
        const char* env;
        const char* value;  // the counter's initial count
    };
    for (const Case c : {Case{"0", "reg_value      = ffffffff3cb0\n"}, Case{"1", "reg_value      = fffffffffc18\n"}}) {
        setenv("KAP_DISABLE_SAV_LOWER_LIMIT", c.env, 1);
        Schedule s(*m_lib, m_dir.c_str(), "limit", &m_params);
        ASSERT_EQ(s.add("LIMITED:sa=1000"), 0u);
        {
            Capture quiet;
            ASSERT_NE(s.run(), nullptr);
        }
        EXPECT_NE(s.debugPrint().find(c.value), std::string::npos) << c.env;
        m_lib->need<decltype(&DLL_Cleanup)>("DLL_Cleanup")();
        m_lib->need<decltype(&DLL_Set_Sampling_Params)>("DLL_Set_Sampling_Params")(&m_params);
    }
    unsetenv("KAP_DISABLE_SAV_LOWER_LIMIT");
}

}  // namespace

namespace {


TEST_F(ScheduleTest, ScheduleInfoListsEveryEventOfEachSet) {
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("INST_RETIRED.ANY"), 0u);
    addGeneralEvents(s, 12);
    ASSERT_NE(s.run(), nullptr);
    ASSERT_EQ(s.groups(), 2u);
    Capture out;
    m_lib->need<decltype(&DLL_Print_Schedule_Info)>("DLL_Print_Schedule_Info")(s.ecbs(), s.groups(), s.device().events, &m_params, 0);
    // The fixed event is counted in both sets.
    EXPECT_EQ(out.text(),
              "Event Set 0\n\tINST_RETIRED.ANY\n\tGP01\n\tGP02\n\tGP03\n\tGP04\n\tGP05\n\tGP06\n\tGP07\n\tGP08\n"
              "\tGP09\n\tGP10\nEvent Set 1\n\tINST_RETIRED.ANY\n\tGP11\n\tGP12\n");
    m_params.verbose = 1;
    Capture detail;
    m_lib->need<decltype(&DLL_Print_Schedule_Info)>("DLL_Print_Schedule_Info")(s.ecbs(), s.groups(), s.device().events, &m_params, 0);
    // Enable, interrupt, user and OS bits over event code 0x1b, on the
    // second set's first general-purpose counter.
    EXPECT_NE(detail.text().find("Event Set 1\n\tINST_RETIRED.ANY (Fixed Counter 0 (0x309))\n"
                                 "\t  CC=ALL PC=0x0 UMASK=0x0 E=0x1 EDGE=0 INT=0x1 INV=0x0 CMASK=0x0 AMT=0x0\n"
                                 "\tGP11 (PerfEvtSel0 (0x186) = 0x000000000053001b)\n"),
              std::string::npos)
        << detail.text();
}

}  // namespace

namespace {

// PEBS records with the extended general-purpose registers need both the
// processor and the driver; without either, the request is discarded with
// the reason (and the core type on a hybrid machine).
struct EgprCase {
    const char* name;
    const char* group;
    bool processor;
    bool driver;
    uint32_t coreType;
    const char* said;
};

class EgprTest : public ScheduleTest, public testing::WithParamInterface<EgprCase> {};

TEST_P(EgprTest, DiscardedWithItsReason) {
    const EgprCase& c = GetParam();
    KAP_CPUID_INFO cpuid{};
    cpuid.words[KAP_CPUID_ARCH_PEBS] = 1;
    cpuid.words[KAP_CPUID_PEBS_GROUPS] = c.processor ? static_cast<uint32_t>(KAP_PEBS_GROUP_EGPR) : 0u;
    DRV_FEATURE_INFO_NODE_S features{};
    features.setup = m_setup;
    features.cpuid = &cpuid;
    m_lib->need<decltype(&DLL_Set_Drv_Feature_Info)>("DLL_Set_Drv_Feature_Info")(&features, 0);
    const char* names[] = {"pmu.core.arch_pebs_support", "feature.core.arch_pebs_egpr"};
    SHARED_KIT_Set_Drv_Features(names, c.driver ? 2 : 1);
    char group[32];
    std::snprintf(group, sizeof group, "%s", c.group);
    char* groups[] = {group};
    m_params.adaptive_pebs = 1;
    m_params.adaptive_pebs_groups = groups;
    m_params.num_adaptive_pebs_groups = 1;
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    s.device().core_type = c.coreType;
    ASSERT_EQ(s.add("FIXED.PRECISE"), 0u);
    Capture out;
    s.run();
    const std::string text = out.text();
    SHARED_KIT_Set_Drv_Features(nullptr, 0);
    m_params.adaptive_pebs_groups = nullptr;
    m_params.num_adaptive_pebs_groups = 0;
    if (*c.said == '\0') {
        EXPECT_EQ(text.find("egpr"), std::string::npos) << text;
        EXPECT_NE(s.devConfig().flags & (uint64_t{1} << 32), 0u);
    } else {
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_EQ(s.devConfig().flags & (uint64_t{1} << 32), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EgprTest,
    testing::Values(
        EgprCase{"Available", "xer:egpr", true, true, 0, ""},
        EgprCase{"ProcessorLacksIt", "xer:egpr", false, true, 0,
                 "WARNING: Discarded xer:egpr because the platform does not support the feature\n"},
        EgprCase{"DriverLacksIt", "xer", true, false, 0,
                 "WARNING: Discarded xer:egpr because the KAP driver does not support it; update the driver to collect "
                 "EGPR\n"},
        EgprCase{"HybridCoreType", "xer:egpr", false, true, 1,
                 "WARNING: Discarded xer:egpr on p-core cores because the platform does not support the feature\n"}),
    [](const testing::TestParamInfo<EgprCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Perf-metrics values (fixed counter 3 with perf_metrics) are described on
// the records that carry them: every event's record, or under event-based
// counting the group's record when the driver writes them there.
struct PerfMetricsCase {
    const char* name;
    bool eventBasedCounting;
    bool driverWritesThemInCounting;
    uint32_t described;  // perf-metrics fields on the records
};

class PerfMetricsTest : public ScheduleTest, public testing::WithParamInterface<PerfMetricsCase> {};

TEST_P(PerfMetricsTest, DescribedWhereTheyAreWritten) {
    const PerfMetricsCase& c = GetParam();
    addFile("metrics_db.txt", coreHeader() + instructionsLine() +
                                  coreLine({{"NAME", "TOPDOWN.SLOTS"}, {"UMASK", "0x04"}, {"COUNTER", "35"}}) +
                                  coreLine({{"NAME", "GP01"}, {"CODE", "0x11"}, {"COUNTER", "0,1,2,3"}}));
    m_sys.type(0)->fixed_mask = 0xF;  // the library reads the record in place
    m_lib->need<decltype(&DLL_Set_Callback_Table)>("DLL_Set_Callback_Table")(QD5_UTIL_Get_Callback_Table());
    QD5_UTIL_Initialize_QD5_Data(0, 12, 0, 0);
    DRV_CONFIG_NODE config{};
    config.flags = c.eventBasedCounting ? DRV_CONFIG_FLAG_EBC : 0;
    m_lib->need<decltype(&DLL_Set_Drv_Config)>("DLL_Set_Drv_Config")(&config);
    const char* names[] = {"feature.sampling.perfmetrics_in_ebcmode"};
    SHARED_KIT_Set_Drv_Features(names, c.driverWritesThemInCounting ? 1 : 0);
    m_params.event_based_counting = c.eventBasedCounting ? 1 : 0;
    Schedule s(*m_lib, m_dir.c_str(), "metrics", &m_params);
    ASSERT_EQ(s.add("TOPDOWN.SLOTS:perf_metrics"), 0u);
    ASSERT_EQ(s.device().events[0].perf_metrics, 1);
    ASSERT_EQ(s.add("GP01"), 0u);
    ASSERT_NE(s.run(), nullptr);
    uint32_t described = 0;
    for (uint32_t i = 0; i < s.descriptorCount(); ++i) {
        described = std::max<uint32_t>(described, s.descriptors()[i]->layout.perfmetrics_count);
    }
    SHARED_KIT_Set_Drv_Features(nullptr, 0);
    QD5_UTIL_Cleanup();
    m_lib->need<decltype(&DLL_Set_Drv_Config)>("DLL_Set_Drv_Config")(nullptr);
    EXPECT_NE(s.devConfig().flags & DEV_CONFIG_PERF_METRICS, 0u);
    EXPECT_EQ(described, c.described);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PerfMetricsTest,
    testing::Values(PerfMetricsCase{"Sampling", false, false, 8}, PerfMetricsCase{"CountingWithDriverSupport", true, true, 8},
                    PerfMetricsCase{"CountingWithoutDriverSupport", true, false, 0}),
    [](const testing::TestParamInfo<PerfMetricsCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// With PEBS capture groups the precise event's record describes the PEBS
// groups asked for (the builders read the configuration's capture bits).
TEST_F(ScheduleTest, PebsCaptureGroupsAreDescribedOnTheRecord) {
    describeOnArchPebs(KAP_PEBS_GROUP_MEM);
    char group[] = "mem";
    char* groups[] = {group};
    m_params.adaptive_pebs = 1;
    m_params.adaptive_pebs_groups = groups;
    m_params.num_adaptive_pebs_groups = 1;
    Schedule s(*m_lib, m_dir.c_str(), "sched", &m_params);
    ASSERT_EQ(s.add("FIXED.PRECISE"), 0u);
    ASSERT_NE(s.run(), nullptr);
    m_params.adaptive_pebs_groups = nullptr;
    m_params.num_adaptive_pebs_groups = 0;
    ASSERT_GE(s.descriptorCount(), 1u);
    const QD5_SAMPLE_LAYOUT& layout = s.descriptors()[0]->layout;
    // Header, eventing IP, applicable counters, TSC and retire latency; then
    // linear address and physical address (no data-source fields).
    EXPECT_EQ(layout.arch_pebs_size[QD5_GROUP_BASIC], 40u);
    EXPECT_EQ(layout.arch_pebs_size[QD5_GROUP_MEMORY], 16u);
}

}  // namespace

namespace {

// An event with memory information switches adaptive PEBS on: its PEBS
// configuration asks for the memory and register groups, and the records
// of the run are described with the basic, memory and register groups, so
// that what the driver writes and what the trace says agree. A precise
// event without memory information asks for no group and describes none.
struct MemoryInfoCase {
    const char* name;
    std::vector<const char*> events;
    bool groupsAsked;  // the configuration's memory (23) and register (24) group bits
};

class MemoryInfoPebsTest : public ScheduleTest, public testing::WithParamInterface<MemoryInfoCase> {};

TEST_P(MemoryInfoPebsTest, ConfigurationAndRecordDescriptionAgree) {
    const MemoryInfoCase& c = GetParam();
    addFile("latency_db.txt", coreHeader() + instructionsLine() +
                                  coreLine({{"NAME", "LOAD.LATENCY"}, {"CODE", "0xcd"}, {"COUNTER", "0,1,2,3"},
                                            {"PRECISE_EVENT", "1"}, {"PEBS_COUNTER", "0,1,2,3"}, {"LATENCY", "1"}}) +
                                  coreLine({{"NAME", "BRANCHES.PRECISE"}, {"CODE", "0xc4"}, {"COUNTER", "0,1,2,3"},
                                            {"PRECISE_EVENT", "1"}, {"PEBS_COUNTER", "0,1,2,3"}}));
    describeOnArchPebs(KAP_PEBS_GROUP_GPR | KAP_PEBS_GROUP_MEM);
    Schedule s(*m_lib, m_dir.c_str(), "latency", &m_params);
    for (const char* event : c.events) ASSERT_EQ(s.add(event), 0u) << event;
    ASSERT_NE(s.run(), nullptr);
    // Every event has the PEBS configuration entry of its counter (0x1903 + 4g).
    const auto* ecb = static_cast<const uint8_t*>(s.ecbs()[0]);
    uint32_t configurations = 0;
    for (uint32_t g = 0; g < 10; ++g) {
        const uint8_t* entry = ecb + 1728 + 136 * (19 + g);
        uint32_t reg = 0;
        std::memcpy(&reg, entry + 8, 4);
        if (entry[0] == 0) continue;
        ++configurations;
        EXPECT_EQ(reg, 0x1903u + 4 * g);
    }
    EXPECT_EQ(configurations, c.events.size());
    EXPECT_EQ((s.devConfig().flags & DEV_CONFIG_APEBS_MEM) != 0, c.groupsAsked);
    EXPECT_EQ((s.devConfig().flags & DEV_CONFIG_APEBS_GPR) != 0, c.groupsAsked);
    // Header, eventing IP, applicable counters, TSC and retire latency; linear
    // and physical address (no data-source fields without the driver's
    // feature); 18 registers and one more word.
    ASSERT_EQ(s.descriptorCount(), c.events.size());
    for (uint32_t i = 0; i < s.descriptorCount(); ++i) {
        const QD5_SAMPLE_LAYOUT& layout = s.descriptors()[i]->layout;
        EXPECT_EQ(layout.arch_pebs_size[QD5_GROUP_BASIC], c.groupsAsked ? 40u : 0u) << i;
        EXPECT_EQ(layout.arch_pebs_size[QD5_GROUP_MEMORY], c.groupsAsked ? 16u : 0u) << i;
        EXPECT_EQ(layout.arch_pebs_size[QD5_GROUP_REGISTERS], c.groupsAsked ? 152u : 0u) << i;
        EXPECT_EQ(layout.latency_size, 0u) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryInfoPebsTest,
    testing::Values(MemoryInfoCase{"PreciseLatencyEvent", {"LOAD.LATENCY:precise=yes"}, true},
                    MemoryInfoCase{"LatencyEventBesideAPreciseEvent",
                                   {"LOAD.LATENCY", "BRANCHES.PRECISE:precise=yes"}, true},
                    MemoryInfoCase{"PreciseEventWithoutMemoryInformation", {"BRANCHES.PRECISE:precise=yes"}, false}),
    [](const testing::TestParamInfo<MemoryInfoCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The event select is built in 32 bits and widened without its sign: a
// counter mask of 0x80 or more (bit 31) leaves bits 32-63 to the bits asked
// for there (eq at 36, umask_ext from 40), in every core build. SELECTED is
// code 0x11 with usr, os, int and en (0x530011).
struct SelectBuild {
    const char* label;
    const char* path;
};

struct SelectCase {
    const char* label;
    const char* event;
    uint64_t value;
};

class SelectWidthTest : public CoreLibraryTest,
                        public testing::WithParamInterface<std::tuple<SelectBuild, SelectCase>> {};

TEST_P(SelectWidthTest, UpperHalfHoldsOnlyWhatWasAskedFor) {
    const SelectBuild& build = std::get<0>(GetParam());
    const SelectCase& c = std::get<1>(GetParam());
    addFile("width_db.txt", coreHeader() + instructionsLine() +
                                coreLine({{"NAME", "SELECTED"}, {"CODE", "0x11"}, {"COUNTER", "0,1,2,3"}}));
    auto lib = open(build.path);
    Schedule s(*lib, m_dir.c_str(), "width", &m_params);
    ASSERT_EQ(s.add(c.event), 0u);
    {
        Capture quiet;
        ASSERT_NE(s.run(), nullptr);
    }
    char line[96];
    std::snprintf(line, sizeof line, "reg_id         = 186\treg_value      = %llx\n",
                  static_cast<unsigned long long>(c.value));
    const std::string text = s.debugPrint();
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

const SelectBuild c_selectBuilds[] = {{"bigcore", HX_PERF4_BIGCORE},
                                      {"bigcore_ocr2", HX_PERF4_BIGCORE_OCR2},
                                      {"smallcore", HX_PERF4_SMALLCORE},
                                      {"smallcore_ocr2", HX_PERF4_SMALLCORE_OCR2}};

const SelectCase c_selectCases[] = {
    {"cmask_top_bit", "SELECTED:cmask=0x80", 0x80530011ull},
    {"cmask_full_inverted", "SELECTED:cmask=0xff:inv=yes", 0xffd30011ull},
    {"cmask_with_eq", "SELECTED:cmask=0x80:eq1", 0x1080530011ull},
    {"cmask_with_umask_ext", "SELECTED:cmask=0x80:umask_ext=0x12", 0x120080530011ull},
};

INSTANTIATE_TEST_SUITE_P(Builds, SelectWidthTest,
                         testing::Combine(testing::ValuesIn(c_selectBuilds), testing::ValuesIn(c_selectCases)),
                         [](const testing::TestParamInfo<SelectWidthTest::ParamType>& info) {
                             return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
                         });

}  // namespace
