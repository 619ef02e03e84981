// Device event interpretation (the collector's DRV_EVENT_Interpret_Event_String)
// over the loaded core library: default events, the trigger, P-state extras,
// the NMI-watchdog clock replacement, refused and skipped records, and the
// all-LBR flag.
#include <algorithm>

#include "core_fixture.h"
#include "drv_interpret.h"
#include "samputil.h"
#include "sysglue.h"

using namespace evtest;

namespace {

class InterpretTest : public CoreLibraryTest {
protected:
    void SetUp() override {
        CoreLibraryTest::SetUp();
        m_lib = open();
        m_handle = GKW_DLL_Open(HX_PERF4_BIGCORE, 0);
        ASSERT_NE(m_handle, reinterpret_cast<GKW_HANDLE>(~uintptr_t{0}));
    }
    void TearDown() override {
        free();
        for (uint32_t i = 0; i < m_params.num_events && m_params.events != nullptr; ++i) std::free(m_params.events[i].name);
        std::free(m_params.events);
        for (uint32_t i = 0; i < m_params.num_default_events; ++i) std::free(m_params.default_events[i].name);
        std::free(m_params.default_events);
        GKW_DLL_Close(m_handle);
    }
    void list(const std::vector<std::string>& names) {
        m_params.num_events = static_cast<uint32_t>(names.size());
        m_params.events = static_cast<KAP_EVENT_ENTRY*>(std::calloc(names.size() + 1, sizeof(KAP_EVENT_ENTRY)));
        for (size_t i = 0; i < names.size(); ++i) {
            m_params.events[i].name = strdup(names[i].c_str());
            m_params.events[i].core_ordinal = ~uint64_t{0};
        }
    }
    // Interprets for the core device; the printed text.
    std::string interpret(unsigned int nmi = 0, const char* platform = "testplat") {
        free();
        Capture out;
        m_records = DRV_EVENT_Interpret_Event_String(m_params.output_mode, m_dir.c_str(), m_handle, &m_params, nullptr,
                                                     0, 0, &m_count, &m_added, nmi, platform, 0, 0, 0);
        return out.text();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < m_count; ++i) out.push_back(m_records[i].name);
        return out;
    }
    void free() {
        for (uint32_t i = 0; m_records != nullptr && i < m_count; ++i) DRV_EVENT_Free_Strings(&m_records[i]);
        std::free(m_records);
        m_records = nullptr;
        m_count = 0;
    }

    std::unique_ptr<EventLibrary> m_lib;
    GKW_HANDLE m_handle = nullptr;
    DRV_EVENTS* m_records = nullptr;
    uint32_t m_count = 0;
    uint32_t m_added = 0;
};

TEST_F(InterpretTest, NoEventsTakeTheDefaultEvents) {
    interpret();
    ASSERT_NE(m_records, nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"BR_INST_RETIRED.ALL_BRANCHES", "INST_RETIRED.ANY",
                                                 "CPU_CLK_UNHALTED.THREAD"}));
    EXPECT_EQ(m_added, 3u);
    EXPECT_EQ(m_params.num_events, 3u);
    for (uint32_t i = 0; i < m_count; ++i) EXPECT_NE(m_records[i].populated, 0u);
}

// The interpretation traces its own allocations, reallocations and frees:
// the result array (one slot per record and one more without a
// multiplexing record), every growth of the default-event table, and the
// name of a user event that a combined list drops as a default event.
TEST_F(InterpretTest, AllocationsAndFreesAreTraced) {
    std::vector<std::string> lines;
    SAMPUTIL_Set_Log_Sink(
        [](unsigned int level, const char* line, void* context) {
            if (level == 0x12000000u) static_cast<std::vector<std::string>*>(context)->push_back(line);
        },
        &lines);
    list({"INST_RETIRED.ANY", "BR_INST_RETIRED.ALL_BRANCHES"});
    m_params.combined_list = 1;
    m_params.output_mode = 1;
    interpret();
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    ASSERT_NE(m_records, nullptr);
    ASSERT_EQ(m_count, 3u);  // the three default events
    auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count(" Memory allocation: " + std::to_string(4 * sizeof(DRV_EVENTS)) + " bytes\n"), 1);
    for (size_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(count(" Memory reallocation: " + std::to_string(n * sizeof(KAP_EVENT_ENTRY)) + " bytes\n"), 1) << n;
    }
    // Both listed events are default events; then the work array and the
    // default entries.
    EXPECT_EQ(count(" Memory freed\n"), 4);
}

// The default events are read into entries of 520 bytes; the end of the
// interpretation frees the work array and then the default entries, on its
// way out with records as on a failure after the records were made. The
// allocation and free lines of this unit, in order (the result array is the
// caller's).
struct TraceOrderCase {
    const char* name;
    const char* pStateTrigger;  // null: none
    std::vector<std::string> lines;
};

class InterpretTraceTest : public InterpretTest, public testing::WithParamInterface<TraceOrderCase> {};

TEST_P(InterpretTraceTest, DefaultEntriesAndTheWorkArrayAreTracedAndFreedAtTheEnd) {
    const TraceOrderCase& c = GetParam();
    std::vector<std::string> lines;
    SAMPUTIL_Set_Log_Sink(
        [](unsigned int level, const char* line, void* context) {
            const std::string text = line;
            if (level == 0x12000000u && text.find("drv_interpret.cpp:") != std::string::npos &&
                text.find(" reallocation: ") == std::string::npos) {
                static_cast<std::vector<std::string>*>(context)->push_back(text);
            }
        },
        &lines);
    std::string trigger = c.pStateTrigger != nullptr ? c.pStateTrigger : "";
    m_params.p_state = c.pStateTrigger != nullptr ? 1 : 0;
    m_params.p_state_trigger = c.pStateTrigger != nullptr ? &trigger[0] : nullptr;
    interpret();
    m_params.p_state = 0;
    m_params.p_state_trigger = nullptr;
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << i << ": " << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, InterpretTraceTest,
    testing::Values(TraceOrderCase{"Records",
                                   nullptr,
                                   {" Memory allocation: 1560 bytes\n",  // three default events
                                    " Memory allocation: ",               // the work array
                                    " Memory allocation: " + std::to_string(4 * sizeof(DRV_EVENTS)) + " bytes\n",
                                    " Memory freed\n", " Memory freed\n"}},
                    TraceOrderCase{"RefusedTrigger",
                                   "NOSUCH",
                                   {" Memory allocation: 1560 bytes\n", " Memory allocation: ", " Memory freed\n",
                                    " Memory freed\n"}}),
    [](const testing::TestParamInfo<TraceOrderCase>& info) { return std::string(info.param.name); });

TEST_F(InterpretTest, NoDefaultEventsIsAnError) {
    addFile("nodefault_db.txt", coreHeader() + coreLine({{"NAME", "ONLY.EVENT"}}));
    const std::string text = interpret(0, "nodefault");
    EXPECT_EQ(m_records, nullptr);
    EXPECT_EQ(m_count, 0u);
    EXPECT_EQ(text, "ERROR: No default events specified for this archiecture\n");
}

TEST_F(InterpretTest, NmiWatchdogMovesTheClockEventToAGeneralCounter) {
    const std::string text = interpret(1);
    ASSERT_NE(m_records, nullptr);
    EXPECT_EQ(names()[2], "CPU_CLK_UNHALTED.THREAD_P");
    EXPECT_NE(text.find("WARNING: NMI Watchdog is enabled while the driver runs in NMI mode."), std::string::npos);
}

TEST_F(InterpretTest, RefusedRecordsAreLeftOutAndReported) {
    list({"INST_RETIRED.ANY", "NO_SUCH.EVENT", "CPU_CLK_UNHALTED.THREAD_P:usr=no"});
    interpret();
    ASSERT_NE(m_records, nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"INST_RETIRED.ANY", "CPU_CLK_UNHALTED.THREAD_P"}));
    EXPECT_EQ(m_params.events[0].found, 1u);
    EXPECT_EQ(m_params.events[0].count, 1u);
    EXPECT_EQ(m_params.events[0].core_ordinal, 0u);
    EXPECT_EQ(m_params.events[1].found, 0u);
    EXPECT_EQ(m_params.events[1].error_code, 177u);
    EXPECT_EQ(m_records[1].user_mode, 0);
    EXPECT_EQ(m_records[1].os_mode, 1);
}

TEST_F(InterpretTest, InvalidNamedTriggerEndsTheInterpretation) {
    KAP_EM_CONFIG em{1, 1, 2, 0, 50, 0, nullptr};
    char trigger[] = "BR_INST_RETIRED.ALL_BRANCHES";
    em.trigger = trigger;
    m_params.em_config = &em;
    list({"INST_RETIRED.ANY"});
    const std::string text = interpret();
    EXPECT_EQ(m_records, nullptr);
    EXPECT_EQ(text, "ERROR: BR_INST_RETIRED.ALL_BRANCHES is not a valid event multiplexing trigger\n");
    m_params.em_config = nullptr;
}

// A library that judges the trigger not valid but names one of its own
// cannot multiplex on a trigger: the run falls back to time-based
// multiplexing (with a warning when the user named the trigger) instead of
// failing, and the trigger the library named is added as one event. With
// time-based counting nothing falls back.
struct RefusedTriggerCase {
    const char* name;
    bool multiplexing;     // -em with the trigger named
    bool timeBased;
    bool eventBased;
    const char* said;
    uint32_t multiplexingFlag;  // the em record's word 2 afterwards
};

class RefusedTriggerTest : public InterpretTest, public testing::WithParamInterface<RefusedTriggerCase> {};

TEST_P(RefusedTriggerTest, LibrarysTriggerIsAddedAsOneEvent) {
    const RefusedTriggerCase& c = GetParam();
    GKW_HANDLE refusing = GKW_DLL_Open(HX_REFUSING_TRIGGER_LIBRARY, 0);
    ASSERT_NE(refusing, reinterpret_cast<GKW_HANDLE>(~uintptr_t{0}));
    std::swap(m_handle, refusing);
    KAP_EM_CONFIG em{1, 1, 2, 0, 50, 0, nullptr};
    char trigger[] = "BR_INST_RETIRED.ALL_BRANCHES";
    em.trigger = trigger;
    m_params.em_config = c.multiplexing ? &em : nullptr;
    m_params.time_based_counting = c.timeBased ? 1 : 0;
    m_params.event_based_counting = c.eventBased ? 1 : 0;
    list({"INST_RETIRED.ANY"});
    const std::string text = interpret();
    m_params.em_config = nullptr;
    std::swap(m_handle, refusing);
    ASSERT_NE(m_records, nullptr) << text;
    EXPECT_EQ(text, c.said);
    ASSERT_EQ(names(), (std::vector<std::string>{"INST_RETIRED.ANY", "CPU_CLK_UNHALTED.THREAD"}));
    EXPECT_EQ(m_records[1].named_trigger, 1);
    EXPECT_EQ(m_records[1].sample_after, 2000003);
    EXPECT_EQ(m_added, 1u);
    EXPECT_EQ(em.word2, c.multiplexingFlag);
    EXPECT_EQ(m_params.num_events, 1u);
    free();
    GKW_DLL_Close(refusing);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RefusedTriggerTest,
    testing::Values(RefusedTriggerCase{"NamedTrigger", true, false, false,
                                       "Warning: Trigger based Event Multiplexing is not supported on this architecture\n",
                                       0},
                    RefusedTriggerCase{"NamedTriggerWithTimeBasedCounting", true, true, false, "", 2},
                    RefusedTriggerCase{"TimeBasedCounting", false, true, false, "", 2},
                    RefusedTriggerCase{"EventBasedCounting", false, false, true, "", 2}),
    [](const testing::TestParamInfo<RefusedTriggerCase>& info) { return std::string(info.param.name); });

TEST_F(InterpretTest, ListedTriggerIsFlaggedAndNotAdded) {
    KAP_EM_CONFIG em{1, 1, 2, 0, 50, 0, nullptr};
    char trigger[] = "CPU_CLK_UNHALTED.THREAD_P";
    em.trigger = trigger;
    m_params.em_config = &em;
    list({"CPU_CLK_UNHALTED.THREAD_P", "INST_RETIRED.ANY"});
    interpret();
    ASSERT_NE(m_records, nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"CPU_CLK_UNHALTED.THREAD_P", "INST_RETIRED.ANY"}));
    EXPECT_EQ(m_records[0].named_trigger, 1);
    EXPECT_EQ(m_records[0].sample_after, 2000003);
    EXPECT_EQ(m_params.num_events, 2u);
    m_params.em_config = nullptr;
}

TEST_F(InterpretTest, UserEventsThenPStateExtrasThenTheAddedTrigger) {
    KAP_EM_CONFIG em{1, 1, 2, 0, 50, 0, nullptr};
    char trigger[] = "CPU_CLK_UNHALTED.THREAD_P";
    em.trigger = trigger;
    m_params.em_config = &em;
    m_params.p_state = 1;
    list({"MEM_LOAD_RETIRED.L1_MISS"});
    interpret();
    ASSERT_NE(m_records, nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"MEM_LOAD_RETIRED.L1_MISS", "CPU_CLK_UNHALTED.THREAD",
                                                 "BR_INST_RETIRED.ALL_BRANCHES", "CPU_CLK_UNHALTED.THREAD_P"}));
    EXPECT_EQ(m_records[1].sample_after, 0);
    EXPECT_EQ(m_records[3].named_trigger, 1);
    EXPECT_EQ(m_added, 3u);
    EXPECT_EQ(m_params.num_events, 1u);
    m_params.em_config = nullptr;
}

// A P-state trigger must be one of the events the run ends up with: the
// user's (modifiers aside), the default ones, or those the library adds,
// the multiplexing trigger among them. A trigger keeps the P-state events
// out, so a database event that the run does not hold is refused as well
// as a name that is no event at all.
struct PStateTriggerCase {
    const char* name;
    std::vector<std::string> listed;  // empty: the default events
    const char* multiplexingTrigger;  // -em trigger=, or null
    const char* pStateTrigger;
    bool accepted;
};

class PStateTriggerTest : public InterpretTest, public testing::WithParamInterface<PStateTriggerCase> {};

TEST_P(PStateTriggerTest, MustBeOneOfTheRunsEvents) {
    const PStateTriggerCase& c = GetParam();
    KAP_EM_CONFIG em{1, 1, 2, 0, 50, 0, nullptr};
    std::string emTrigger = c.multiplexingTrigger != nullptr ? c.multiplexingTrigger : "";
    em.trigger = &emTrigger[0];
    m_params.em_config = c.multiplexingTrigger != nullptr ? &em : nullptr;
    std::string pStateTrigger = c.pStateTrigger;
    m_params.p_state = 1;
    m_params.p_state_trigger = &pStateTrigger[0];
    if (!c.listed.empty()) list(c.listed);
    const uint32_t events = m_params.num_events;
    const std::string text = interpret();
    m_params.em_config = nullptr;
    m_params.p_state_trigger = nullptr;
    EXPECT_EQ(m_params.num_events, c.listed.empty() ? 3u : events);
    if (!c.accepted) {
        EXPECT_EQ(m_records, nullptr);
        EXPECT_EQ(text, "ERROR: The p-state trigger " + pStateTrigger + " is not one of the collection's events\n");
        return;
    }
    ASSERT_NE(m_records, nullptr) << text;
    EXPECT_EQ(text, "");
    const std::vector<std::string> held = names();
    EXPECT_NE(std::find(held.begin(), held.end(), pStateTrigger), held.end());
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, PStateTriggerTest,
    testing::Values(
        PStateTriggerCase{"Listed", {"MEM_LOAD_RETIRED.L1_MISS", "CPU_CLK_UNHALTED.THREAD_P"}, nullptr,
                          "CPU_CLK_UNHALTED.THREAD_P", true},
        PStateTriggerCase{"ListedWithModifiers", {"MEM_LOAD_RETIRED.L1_MISS:sa=100003"}, nullptr,
                          "MEM_LOAD_RETIRED.L1_MISS", true},
        PStateTriggerCase{"Default", {}, nullptr, "CPU_CLK_UNHALTED.THREAD", true},
        PStateTriggerCase{"AddedTrigger", {"MEM_LOAD_RETIRED.L1_MISS"}, nullptr, "INST_RETIRED.ANY", true},
        PStateTriggerCase{"AddedMultiplexingTrigger", {"MEM_LOAD_RETIRED.L1_MISS"}, "CPU_CLK_UNHALTED.THREAD_P",
                          "CPU_CLK_UNHALTED.THREAD_P", true},
        PStateTriggerCase{"TriggerOfAnotherRun", {"MEM_LOAD_RETIRED.L1_MISS"}, "CPU_CLK_UNHALTED.THREAD_P",
                          "INST_RETIRED.ANY", false},
        PStateTriggerCase{"EventTheRunDoesNotHold", {"MEM_LOAD_RETIRED.L1_MISS"}, nullptr,
                          "CPU_CLK_UNHALTED.REF_TSC", false},
        PStateTriggerCase{"DefaultEventBesideAList", {"MEM_LOAD_RETIRED.L1_MISS"}, nullptr,
                          "CPU_CLK_UNHALTED.THREAD", false},
        PStateTriggerCase{"NoEventAtAll", {"MEM_LOAD_RETIRED.L1_MISS"}, nullptr, "NOSUCH", false},
        PStateTriggerCase{"NoEventAtAllWithTheDefaults", {}, nullptr, "NOSUCH", false}),
    [](const testing::TestParamInfo<PStateTriggerCase>& info) { return std::string(info.param.name); });

TEST_F(InterpretTest, DriverlessRunsKeepTopdownSlotsFromTheLibrary) {
    m_params.driverless = 1;
    list({"TOPDOWN.SLOTS", "INST_RETIRED.ANY"});
    interpret();
    ASSERT_NE(m_records, nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"INST_RETIRED.ANY"}));
    EXPECT_EQ(m_params.events[0].error_code, 177u);
}

TEST_F(InterpretTest, AllLbrUntilOneEventAsksForLbrs) {
    list({"INST_RETIRED.ANY", "CPU_CLK_UNHALTED.THREAD_P"});
    interpret();
    ASSERT_EQ(m_count, 2u);
    EXPECT_EQ(m_records[0].lbr, 1);
    EXPECT_EQ(m_records[1].lbr, 1);
    for (uint32_t i = 0; i < 2; ++i) std::free(m_params.events[i].name);
    std::free(m_params.events);
    list({"INST_RETIRED.ANY", "CPU_CLK_UNHALTED.THREAD_P:lbr"});
    interpret();
    ASSERT_EQ(m_count, 2u);
    EXPECT_EQ(m_records[0].lbr, 0);
    EXPECT_EQ(m_records[1].lbr, 1);
    EXPECT_EQ(m_params.all_lbr, 0);
    // A later interpretation of the run keeps the flag cleared.
    for (uint32_t i = 0; i < 2; ++i) std::free(m_params.events[i].name);
    std::free(m_params.events);
    list({"INST_RETIRED.ANY"});
    interpret();
    ASSERT_EQ(m_count, 1u);
    EXPECT_EQ(m_records[0].lbr, 0);
}

}  // namespace
