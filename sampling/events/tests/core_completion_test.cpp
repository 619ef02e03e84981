// Core event completion through the loaded library: the refusal codes and
// messages of DLL_Populate_Drv_Event, the values it fills in, and the
// trigger, P-state and modifier queries.
#include "core_fixture.h"
#include "log_expectation.h"

using namespace evtest;

namespace {

// Completes core events through the loaded library and checks the outcome: the return code, the
// printed message and the fields filled in, then the related trigger, P-state, modifier and
// multiplexing queries. Most completion cases are rows of a table: a row's modify function edits
// the event, options or setup before the library is opened, and its check function inspects the
// record only if completion succeeded. The fixture supplies the database directory, the options
// and a fake system whose device types can be edited. Memory that the library hands back is
// released by the tests.
struct PopulateCase {
    const char* label;
    const char* event;
    void (*modify)(DRV_EVENTS&, __dlsa_sampling_params&, DRV_SETUP_INFO&);
    unsigned int expected;
    const char* message;  // printed text that must appear ("" = any)
    void (*check)(const DRV_EVENTS&);
};

// Fills the modify column of rows that change nothing, as noCheck does for the check column. The
// test calls both pointers without testing them, so a row must not leave either one null.
void none(DRV_EVENTS&, __dlsa_sampling_params&, DRV_SETUP_INFO&) {}
void noCheck(const DRV_EVENTS&) {}

// In these rows 255 in an attribute is an explicit "no", while an untouched attribute takes its
// default. With user_mode at 255 and os_mode untouched, completion gives 0 and 1; with both at 255
// nothing would be counted, and the event is refused with 177. The lambdas capture nothing, which
// is what lets them convert to plain function pointers.
const PopulateCase c_cases[] = {
    {"usr_and_os_no", "CPU_CLK_UNHALTED.THREAD_P",
     [](DRV_EVENTS& e, __dlsa_sampling_params&, DRV_SETUP_INFO&) { e.user_mode = 255, e.os_mode = 255; }, 177,
     "At least one attribute OS or USER should be specified for CPU_CLK_UNHALTED.THREAD_P\n", noCheck},
    {"usr_no_counts_ring0_only", "CPU_CLK_UNHALTED.THREAD_P",
     [](DRV_EVENTS& e, __dlsa_sampling_params&, DRV_SETUP_INFO&) { e.user_mode = 255; }, 0, "",
     [](const DRV_EVENTS& e) {
         EXPECT_EQ(e.user_mode, 0);
         EXPECT_EQ(e.os_mode, 1);
     }},
    {"defaults_from_option_word", "CPU_CLK_UNHALTED.THREAD_P", none, 0, "",
     [](const DRV_EVENTS& e) {
         // OTHER 0x53: usr, os, int and en on; code and unit mask from the database.
         EXPECT_EQ(e.user_mode, 1);
         EXPECT_EQ(e.os_mode, 1);
         EXPECT_EQ(e.enable, 1);
         EXPECT_EQ(e.interrupt, 1);
         EXPECT_EQ(e.event_select, 0x3C);
         EXPECT_EQ(e.umask, 0u);
         EXPECT_EQ(e.counter_mask, 0u);
         EXPECT_NE(e.populated, 0u);
     }},
    // A sampling run samples an event without PEBS through its overflow
    // interrupt: int=no does not survive completion.
    {"int_no_without_pebs_still_interrupts", "CPU_CLK_UNHALTED.THREAD_P",
     [](DRV_EVENTS& e, __dlsa_sampling_params&, DRV_SETUP_INFO&) { e.interrupt = 255; }, 0, "",
     [](const DRV_EVENTS& e) { EXPECT_EQ(e.interrupt, 1); }},
    {"en_no", "CPU_CLK_UNHALTED.THREAD_P",
     [](DRV_EVENTS& e, __dlsa_sampling_params&, DRV_SETUP_INFO&) { e.enable = 255; }, 0, "",
     [](const DRV_EVENTS& e) { EXPECT_EQ(e.enable, 0); }},
    {"fixed_event_umask_discarded", "INST_RETIRED.ANY",
     [](DRV_EVENTS& e, __dlsa_sampling_params&, DRV_SETUP_INFO&) { e.umask = 1; }, 0,
     "Warning: Attribute 'umask' is not applicable to event INST_RETIRED.ANY - Discarded\n",
     [](const DRV_EVENTS& e) { EXPECT_EQ(e.umask, 0u); }},
    {"unknown_event", "NO_SUCH.EVENT", none, 177, "", noCheck},
    {"pebs_required_without_pebs", "MEM_TRANS.LOAD_LATENCY",
     [](DRV_EVENTS&, __dlsa_sampling_params& p, DRV_SETUP_INFO&) { p.pebs_enabled = 0; }, 197,
     "Warning: Pebs not supported, MEM_TRANS.LOAD_LATENCY event must be collected with pebs", noCheck},
    {"pebs_preferred_without_pebs", "MEM_LOAD_RETIRED.L1_MISS",
     [](DRV_EVENTS&, __dlsa_sampling_params& p, DRV_SETUP_INFO&) { p.pebs_enabled = 0; }, 0, "",
     [](const DRV_EVENTS& e) { EXPECT_EQ(e.precise, 0); }},
    {"pebs_preferred_is_precise", "MEM_LOAD_RETIRED.L1_MISS", none, 0, "",
     [](const DRV_EVENTS& e) { EXPECT_EQ(e.precise, 1); }},
    {"precise_no_on_pebs_required", "MEM_TRANS.LOAD_LATENCY",
     [](DRV_EVENTS& e, __dlsa_sampling_params&, DRV_SETUP_INFO&) { e.precise = 255; }, 177,
     "Warning: Invalid precise attribute provided. MEM_TRANS.LOAD_LATENCY event must be collected with pebs.\n",
     noCheck},
    {"offcore_without_matrix", "OCR.DEMAND_READ",
     [](DRV_EVENTS&, __dlsa_sampling_params&, DRV_SETUP_INFO& s) { s.bits |= DRV_SETUP_MATRIX_INACCESSIBLE; }, 223,
     "", noCheck},
    {"fixed_counter_3_not_on_device", "TOPDOWN.SLOTS", none, 238, "", noCheck},
    {"perf_metrics_on_low_fixed_counter", "INST_RETIRED.ANY",
     [](DRV_EVENTS& e, __dlsa_sampling_params&, DRV_SETUP_INFO&) { e.perf_metrics = 1; }, 0,
     "Warning: Attribute 'perf_metrics' modifier is not applicable to event INST_RETIRED.ANY - Discarded\n",
     [](const DRV_EVENTS& e) { EXPECT_EQ(e.perf_metrics, 0); }},
};

class PopulateTest : public CoreLibraryTest, public testing::WithParamInterface<PopulateCase> {};

// Every row uses one procedure, so a new refusal code or attribute rule needs only a new row.
TEST_P(PopulateTest, CompletesOrRefusesTheEvent) {
    const PopulateCase& c = GetParam();
    Event ev(c.event);
    // Runs before open(), so a change to the options or the setup is already there when the
    // library starts.
    c.modify(ev.r, m_params, m_setup);
    auto lib = open();
    auto populate = lib->need<decltype(&DLL_Populate_Drv_Event)>("DLL_Populate_Drv_Event");
    Capture out;
    const unsigned int rc = populate(0, &ev.r, m_dir.c_str(), nullptr, "testplat", 0);
    const std::string text = out.text();
    EXPECT_EQ(rc, c.expected);
    // Checked for successful rows too, since a discarded attribute prints a warning and still
    // returns 0.
    EXPECT_TRUE(hxtest::logShows(text, c.message));
    if (rc == 0) {
        // Only a completed record is worth inspecting. A refused one must keep populated at 0, so
        // that it cannot be taken for a finished event.
        EXPECT_STREQ(ev.r.name, c.event);
        c.check(ev.r);
    } else {
        EXPECT_EQ(ev.r.populated, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PopulateTest, testing::ValuesIn(c_cases),
                         [](const testing::TestParamInfo<PopulateCase>& info) { return info.param.label; });

// Completion and description use the same library instance: the event is completed without PEBS
// first, and the description printed afterwards must show the lowered default.
TEST_F(CoreLibraryTest, PebsPreferredWithoutPebsLowersTheDatabaseDefault) {
    m_params.pebs_enabled = 0;
    auto lib = open();
    Event ev("MEM_LOAD_RETIRED.L1_MISS");
    ASSERT_EQ(lib->need<decltype(&DLL_Populate_Drv_Event)>("DLL_Populate_Drv_Event")(0, &ev.r, m_dir.c_str(), nullptr, "testplat", 0), 0u);
    Capture out;
    lib->need<decltype(&DLL_Show_Event_Plus_Description)>("DLL_Show_Event_Plus_Description")(
        m_dir.c_str(), "MEM_LOAD_RETIRED.L1_MISS", 0, "testplat");
    EXPECT_NE(out.text().find("\tPEBS DEFAULT=NO\n"), std::string::npos);
}

TEST_F(CoreLibraryTest, TriggerChoiceFollowsTheCountersOfTheDevice) {
    auto lib = open();
    auto validate = lib->need<decltype(&DLL_Validate_EM_Trigger)>(
        "DLL_Validate_EM_Trigger");
    // Both results are reused by the later calls, so the name expected after the second call
    // differs from the first and shows that it was written again.
    const char* name = nullptr;
    uint32_t sav = 0;
    // A device with fixed counters takes the first class-2 trigger.
    ASSERT_EQ(validate(m_dir.c_str(), nullptr, &name, &sav, "testplat", 0), 1);
    EXPECT_STREQ(name, "INST_RETIRED.ANY");
    EXPECT_EQ(sav, 2000003u);
    // Without fixed counters the class-3 event.
    m_sys.type(1)->gp_counters = 8;
    // The last argument is 1 here, matching the device type edited just above, while the calls
    // with 0 keep the unedited type. The edit comes after open(), so the library has to pick up
    // the counters at the time of the call.
    ASSERT_EQ(validate(m_dir.c_str(), nullptr, &name, &sav, "testplat", 1), 1);
    EXPECT_STREQ(name, "CPU_CLK_UNHALTED.THREAD_P");
    // A named event must be a trigger.
    EXPECT_EQ(validate(m_dir.c_str(), "BR_INST_RETIRED.ALL_BRANCHES", &name, &sav, "testplat", 0), 0);
    // With a name instead of null, the call only judges that event: 1 accepts it and 0, as for the
    // branch event above, rejects it.
    EXPECT_EQ(validate(m_dir.c_str(), "CPU_CLK_UNHALTED.THREAD_P", &name, &sav, "testplat", 0), 1);
}

TEST_F(CoreLibraryTest, PStateEventsAreTheDefaultEventsThatDoNotTrigger) {
    auto lib = open();
    char** list = nullptr;
    uint32_t count = 0;
    // The library allocates the array and each string in it, and the caller becomes their owner.
    ASSERT_EQ(lib->need<decltype(&DLL_Add_P_State_Events)>("DLL_Add_P_State_Events")(
                  m_dir.c_str(), &list, &count, "testplat", 0),
              1);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(list[0], "CPU_CLK_UNHALTED.THREAD");
    EXPECT_STREQ(list[1], "BR_INST_RETIRED.ALL_BRANCHES");
    // The strings go first, because the array holds the only pointers to them.
    for (uint32_t i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
}

TEST_F(CoreLibraryTest, ModifierListSizeCountsPreciseLatencyAndCounterModifiers) {
    auto lib = open();
    auto list = lib->need<decltype(&DLL_Get_Event_Modifier_List)>(
        "DLL_Get_Event_Modifier_List");
    uint32_t count = 0;
    // A null buffer asks for the count alone. The caller then provides count records of 49168
    // bytes, here 13 * 49168 = 639184 bytes, and calls again.
    ASSERT_EQ(list(m_dir.c_str(), "MEM_LOAD_RETIRED.L1_MISS", &count, nullptr, "testplat"), 0u);
    EXPECT_EQ(count, 13u);
    // Widening count to size_t first makes the multiplication run in that type and not in 32 bits.
    std::vector<uint8_t> records(size_t{count} * 49168);
    ASSERT_EQ(list(m_dir.c_str(), "MEM_LOAD_RETIRED.L1_MISS", &count, records.data(), "testplat"), 0u);
    EXPECT_EQ(count, 13u);
    // The records are read by byte offset: the name lies at 2048 as wide text, the numeric default
    // at 4104 and a text default at 4108.
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(records.data() + 2048), L"sa");
    uint64_t def = 0;
    // Copied out because the buffer is plain bytes; memcpy needs neither alignment nor a matching
    // type.
    std::memcpy(&def, records.data() + 4104, 8);
    EXPECT_EQ(def, 2000003u);
    // Index 12 is the last of the 13 records, so this also shows that the list is filled to its
    // end.
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(records.data() + 12 * 49168 + 2048), L"LBR");
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(records.data() + 4 * 49168 + 4108), L"yes");
    EXPECT_EQ(list(m_dir.c_str(), "NO_SUCH.EVENT", &count, nullptr, "testplat"), 9u);
}

TEST_F(CoreLibraryTest, MultiplexingParamsBuildATriggerRecordUnlessOneIsListed) {
    auto lib = open();
    // The function type is spelled out here, so it has to be kept in step with the library by
    // hand.
    auto setParams = lib->need<DRV_EVENTS* (*)(__dlsa_sampling_params*, DRV_EVENTS*, unsigned int, void*, const char*,
                                               const char*, unsigned int)>("common_Set_Multiplexing_Params");
    Event listed("INST_RETIRED.ANY");
    listed.r.interrupt = 0;
    // The trigger is already among the events, so no record is added and null is returned. The
    // listed record is changed instead: it is marked as the trigger, and its interrupt goes from 0
    // to 1.
    EXPECT_EQ(setParams(&m_params, &listed.r, 1, nullptr, m_dir.c_str(), "testplat", 0), nullptr);
    EXPECT_EQ(listed.r.named_trigger, 1);
    EXPECT_EQ(listed.r.interrupt, 1);
    ASSERT_NE(m_params.em_config, nullptr);
    EXPECT_EQ(m_params.em_config->time_slice, 50u);

    // With this privilege mode the added trigger must count in user mode only, hence 1 and 0
    // below.
    m_params.privilege_mode = 1;
    Event other("CPU_CLK_UNHALTED.THREAD_P");
    DRV_EVENTS* added = setParams(&m_params, &other.r, 1, nullptr, m_dir.c_str(), "testplat", 0);
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(added->name, "INST_RETIRED.ANY");
    EXPECT_EQ(added->named_trigger, 1);
    EXPECT_EQ(added->user_mode, 1);
    EXPECT_EQ(added->os_mode, 0);
    EXPECT_EQ(m_params.num_events, 1u);
    // The added record belongs to the caller. Its two strings are released before the record that
    // points to them, and the configuration allocated through m_params goes last.
    std::free(added->name);
    std::free(added->event_string);
    std::free(added);
    std::free(m_params.em_config);
}

}  // namespace
