// Event-string grammar: fields, canonical strings and warnings for the
// modifier tables of both syntaxes, and the routines around event records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "drv_events.h"

namespace {

// Feeds event strings to the splitter and checks the three things it produces: the record's
// fields, the canonical string and the text on standard error. Each table row holds one input with
// its expected results, and one parameterized test runs them all. Mode 1 selects the short syntax,
// such as "c300", while the rows with modes 0 and 2 use long names such as "cmask=0x10". The
// single tests after the table cover missing names, Perf Events, clock event renaming and group
// renumbering. Records get their defaults before a split and give back their strings after it.
struct SplitCase {
    const char* name;
    unsigned int mode;
    const char* text;
    unsigned int platform;
    // Runs while the record still owns its strings, so it may compare text fields as well as
    // numbers.
    std::function<void(const DRV_EVENTS&)> check;
    // The name plus the modifiers that stay in the string, spelled as given: "E:CMASK=abc" keeps
    // its capitals. A refused mask is dropped from it, whereas "inv=maybe" draws a warning and is
    // still kept.
    const char* canonical;
    const char* err;  // exact standard error
};

class DrvEventSplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(DrvEventSplitTest, SplitsIntoTheRecord) {
    const SplitCase& c = GetParam();
    DRV_EVENTS r;
    // The splitter is given a record with defaults already set, so fields that the string does not
    // mention hold known values when the row's check reads them.
    DRV_EVENT_Set_Defaults(&r);
    testing::internal::CaptureStderr();
    // A discarded modifier is no failure: the rows that expect a warning also expect status 0, and
    // the rest of the string is still used.
    ASSERT_EQ(DRV_EVENT_Split_Event_String(c.mode, &r, c.text, 0, c.platform), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    c.check(r);
    EXPECT_STREQ(r.event_string, c.canonical);
    // This comes last because the name, the canonical string and the request texts read above
    // belong to the record.
    DRV_EVENT_Free_Strings(&r);
}

// For rows whose whole result is the canonical string and the warning.
const auto nothing = [](const DRV_EVENTS&) {};

// Number rules differ by modifier and syntax. "CMASK=abc" is read as hexadecimal 0xabc, but
// "umask=07" stores 0 although its text is kept. A thread id is stored with 0x800 added, so 5
// becomes 0x805. The short byte modifiers stop at 255, which makes "c256" the first refused value.
// The short "u0x0" is refused too, while the long "cmask=0x0" is accepted as zero. In "e1:e2" the
// second modifier is refused and the value of the first stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrvEventSplitTest,
    testing::Values(
        SplitCase{"long_modifiers_not_kept", 0, "CPU_CLK_UNHALTED.THREAD_P:sa=2000000:usr=yes:os=no", 0,
                  [](const DRV_EVENTS& r) {
                      EXPECT_EQ(r.sample_after, 2000000);
                      EXPECT_EQ(r.user_mode, 1u);
                      // Switching a mode off gives 255, not 0, so code that tests this field for
                      // non-zero would take "no" for "yes".
                      EXPECT_EQ(r.os_mode, 255u);
                      EXPECT_STREQ(r.name, "CPU_CLK_UNHALTED.THREAD_P");
                  },
                  "CPU_CLK_UNHALTED.THREAD_P", ""},
        SplitCase{"cmask_hex_zero", 0, "E:cmask=0x0", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.counter_mask, 0u); },
                  "E:cmask=0x0", ""},
        SplitCase{"cmask_leading_zero", 0, "E:cmask=0", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.counter_mask, 0u); },
                  "E:cmask=0", ""},
        SplitCase{"cmask_hex_letters", 0, "E:CMASK=abc", 0,
                  [](const DRV_EVENTS& r) { EXPECT_EQ(r.counter_mask, 0xabcu); }, "E:CMASK=abc", ""},
        SplitCase{"cmask_refused", 0, "E:cmask=zz", 0,
                  [](const DRV_EVENTS& r) { EXPECT_EQ(r.counter_mask, 0xFFFFFFFFu); }, "E",
                  "Warning: E includes an incorrect cmask modifier value. Discarding cmask modifier.\n"},
        SplitCase{"cmask_too_large", 0, "E:cmask=0x100000000", 0,
                  [](const DRV_EVENTS& r) { EXPECT_EQ(r.counter_mask, 0xFFFFFFFFu); }, "E",
                  "Warning: E includes an incorrect cmask modifier value. Discarding cmask modifier.\n"},
        SplitCase{"umask_hex", 0, "E:umask=0x10", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.umask, 0x10u); },
                  "E:umask=0x10", ""},
        SplitCase{"umask_leading_zero", 0, "E:umask=07", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.umask, 0u); },
                  "E:umask=07", ""},
        SplitCase{"tid_marks_given", 0, "E:tid=5", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.thread_id, 0x805u); },
                  "E:tid=5", ""},
        SplitCase{"short_counter_mask_too_large", 1, "E:c300", 0,
                  [](const DRV_EVENTS& r) { EXPECT_EQ(r.counter_mask, 0xFFFFFFFFu); }, "E",
                  "Warning: E includes an incorrect c modifier value. Discarding c modifier.\n"},
        SplitCase{"short_umask_hex", 1, "E:u0x41", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.umask, 0x41u); }, "E:u0x41",
                  ""},
        // Both byte modifiers take at most 255, in either base.
        SplitCase{"short_umask_hex_largest", 1, "E:u0xff", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.umask, 0xFFu); },
                  "E:u0xff", ""},
        SplitCase{"short_counter_mask_hex_largest", 1, "E:c0xff", 0,
                  [](const DRV_EVENTS& r) { EXPECT_EQ(r.counter_mask, 0xFFu); }, "E:c0xff", ""},
        SplitCase{"short_umask_hex_too_large", 1, "E:u0x100", 0,
                  [](const DRV_EVENTS& r) { EXPECT_EQ(r.umask, 0xFFFFFFFFu); }, "E", "Warning: E includes an incorrect u modifier value. Discarding u modifier.\n"},
        SplitCase{"short_counter_mask_just_too_large", 1, "E:c256", 0,
                  [](const DRV_EVENTS& r) { EXPECT_EQ(r.counter_mask, 0xFFFFFFFFu); }, "E",
                  "Warning: E includes an incorrect c modifier value. Discarding c modifier.\n"},
        SplitCase{"short_umask_hex_zero", 1, "E:u0x0", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.umask, 0u); }, "E",
                  "Warning: E includes an incorrect u modifier value. Discarding u modifier.\n"},
        SplitCase{"short_edge", 1, "E:e1:e2", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.edge, 1u); }, "E:e1",
                  "Warning: E includes an incorrect e modifier value. Discarding e modifier.\n"},
        SplitCase{"short_any_thread_and_sup", 1, "E:amt0:sup:user:retire_latency", 0,
                  [](const DRV_EVENTS& r) {
                      // "amt0" ends as 255, just as "os=no" does in the long syntax, while "sup"
                      // and "user" set the two mode fields to 1.
                      EXPECT_EQ(r.any_thread, 255u);
                      EXPECT_EQ(r.os_mode, 1u);
                      EXPECT_EQ(r.user_mode, 1u);
                      EXPECT_EQ(r.retire_latency, 1u);
                  },
                  "E:amt0:sup:user:retire_latency", ""},
        SplitCase{"short_unknown", 1, "E:zap", 0, nothing, "E",
                  "Warning: E includes an unrecognized modifier zap. Discarding modifier.\n"},
        SplitCase{"long_unknown", 2, "E:Zap", 0, nothing, "E", "Warning: Discarding invalid attribute \"Zap\" for event E\n"},
        SplitCase{"request_rebuilds_canonical", 0, "E:t=3:request=dmnd:response=any", 0,
                  [](const DRV_EVENTS& r) {
                      // The values are stored in capitals and the string is rebuilt from them. The
                      // threshold still reaches its field but is left out of the rebuilt string.
                      EXPECT_STREQ(r.request, "DMND");
                      EXPECT_STREQ(r.response, "ANY");
                      EXPECT_EQ(r.threshold, 3u);
                  },
                  "E:request=DMND:response=ANY", ""},
        SplitCase{"offcore_extended_name", 0, "OFFCORE_RESPONSE_0:request=dmnd:response=any", 127,
                  [](const DRV_EVENTS& r) {
                      // On this platform the request and response become part of the name itself,
                      // which then equals the canonical string.
                      EXPECT_STREQ(r.name, "OFFCORE_RESPONSE_0:request=DMND:response=ANY");
                  },
                  "OFFCORE_RESPONSE_0:request=DMND:response=ANY", ""},
        SplitCase{"backslash_separates", 0, "E\\inv=yes", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.invert, 1u); },
                  "E:inv=yes", ""},
        SplitCase{"yes_no_expected", 0, "E:inv=maybe", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.invert, 0u); },
                  "E:inv=maybe", "Expecting YES/NO - discarding this attribute\n"},
        SplitCase{"msr_event", 1, "MSR_EVENT:msr=0x10:type=static:scope=package", 0,
                  [](const DRV_EVENTS& r) {
                      // The msr modifier is taken here because the event is MSR_EVENT; on the
                      // event E the same text is discarded with a warning and the address stays 0.
                      EXPECT_EQ(r.msr_address, 0x10u);
                      EXPECT_EQ(r.msr_type, 1u);
                      EXPECT_EQ(r.msr_scope, 1u);
                  },
                  "MSR_EVENT:msr=0x10:type=static:scope=package", ""},
        SplitCase{"msr_on_other_event", 1, "E:msr=0x10", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.msr_address, 0u); },
                  "E", "Warning: msr specification is not allowed for the event E. Discarding msr modifier \n"},
        SplitCase{"equal_bad_digit", 0, "E:eq7", 0, [](const DRV_EVENTS& r) { EXPECT_EQ(r.equal, 255u); }, "E",
                  "Warning: E includes an incorrect eq modifier value. Discarding eq modifier.\n"}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(DrvEventTest, MissingNameIsRefused) {
    DRV_EVENTS r;
    DRV_EVENT_Set_Defaults(&r);
    testing::internal::CaptureStderr();
    // Separators alone hold no name, so the result is status 9 rather than an event with an empty
    // name. A null string gives the same status.
    EXPECT_EQ(DRV_EVENT_Split_Event_String(0, &r, "::", 0, 0), 9u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Event name not provided\n");
    EXPECT_EQ(DRV_EVENT_Split_Event_String(0, &r, nullptr, 0, 0), 9u);
}

TEST(DrvEventTest, PreciseUnderPerfEventsStaysInTheString) {
    DRV_EVENTS r;
    DRV_EVENT_Set_Defaults(&r);
    testing::internal::CaptureStderr();
    ASSERT_EQ(DRV_EVENT_Split_Event_String(0, &r, "E:precise=yes", 1, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Perf Events enabled: discarding attribute \"precise=yes\" for event E\n");
    // The field stays 0 although the string below keeps "precise=yes": the warning's discarding
    // applies to the record, not to the text.
    EXPECT_EQ(r.precise, 0u);
    EXPECT_STREQ(r.event_string, "E:precise=yes");
    DRV_EVENT_Free_Strings(&r);
}

TEST(DrvEventTest, ClockEventsBecomeProgrammable) {
    char core[] = "CPU_CLK_UNHALTED.CORE:sa=100";
    char* replaced = drv_event_Replace_Clock_Cycle_Event(core);
    // A renamed event comes back in a new block that the caller must free. This has to be an
    // assertion, since going on with the original pointer would pass a stack array to free.
    ASSERT_NE(replaced, core);
    EXPECT_STREQ(replaced, "CPU_CLK_UNHALTED.CORE_P:sa=100");
    std::free(replaced);
    char programmable[] = "CPU_CLK_UNHALTED.THREAD_P";
    // With nothing to rename, the argument itself is returned, so a caller must compare the
    // pointers before freeing the result.
    EXPECT_EQ(drv_event_Replace_Clock_Cycle_Event(programmable), programmable);
    char thread[] = "CPU_CLK_UNHALTED.THREAD";
    replaced = drv_event_Replace_Clock_Cycle_Event(thread);
    EXPECT_STREQ(replaced, "CPU_CLK_UNHALTED.THREAD_P");
    std::free(replaced);
}

TEST(DrvEventTest, RemovedGroupsCloseTheGaps) {
    DRV_EVENTS* records = DRV_EVENT_Create_Sub_Compound_Counter_Events(3);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records[2].umask, 0xFFFFFFFFu);
    EXPECT_EQ(records[2].msr_scope, 3u);
    records[0].group_id = 0;
    records[1].group_id = 2;
    records[2].group_id = 4;
    // Each remaining id drops by the number of removed ids below it: 0 has none and stays, 2 has
    // one and becomes 1, 4 has two and becomes 2.
    const int removed[] = {1, 3};
    EXPECT_EQ(DRV_EVENT_Rearrange_GroupID(records, 3, removed, 2), 0u);
    EXPECT_EQ(records[0].group_id, 0);
    EXPECT_EQ(records[1].group_id, 1);
    EXPECT_EQ(records[2].group_id, 2);
    std::free(records);
}

}  // namespace
