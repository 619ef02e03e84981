// Graphics C-state computation: the read message and stored values of a
// configuration, the read-back of the stored values, the residencies per IP
// block and C-state with the examples of their definition, the note on
// counters that exceed the collection (once per process) and the end of a
// collection.
#include <gtest/gtest.h>

#include <cstring>

#include "base/test_loggers.h"
#include "environment/plugin_environment.h"
#include "graphics_states/graphics_cstate.h"
#include "graphics_states/graphics_state.h"
#include "graphics_states/graphics_test_support.h"
#include "messages/metric.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "system/keyvalue_metadata.h"

namespace {

using hxtest::ReplayHarness;
using KeyValues = GraphicsCstate::KeyValues;

// Picks the lines that start with "point", the metric name and "@", and returns what follows: the
// timestamp and the values. Callers pass names that end in a space, so the text searched for has
// two spaces before the "@".
std::vector<std::string> points(const hxtest::TableDumpWriter& writer, const std::string& metric) {
    std::vector<std::string> out;
    const std::string prefix = "point " + metric + " @";
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

// Moves on by one character after each match, so overlapping matches are counted too.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A complete configuration that initializeCollection accepts. The default base has low bits set,
// so a test of the addresses also shows that the mask is applied. Counters are named C0, C1 and so
// on, which lets a case change one of them by its key.
KeyValues configuration(uint8_t cstates, uint8_t ips, const char* base = "0xFED04321") {
    KeyValues values = {{"HW-IGFX-CSTATE_MMIO-BASEADDR", base},
                        {"HW-IGFX-CSTATE_BASEADDR-MASK", "0xFFFFF000"},
                        {"HW-IGFX-CSTATE_MMIO-PKT-SIZE", "4"},
                        {"HW-IGFX-CSTATE_MMIO-COUNTER-RANGE", "0x200"},
                        {"HW-IGFX-CSTATE_CSTATE-COUNTS", std::to_string(cstates)},
                        {"HW-IGFX-CSTATE_IP-COUNTS", std::to_string(ips)},
                        {"HW-IGFX-CSTATE_GPUFREQ_CONFIGDB", "0x30"}};
    for (unsigned i = 0; i < unsigned{cstates} * ips; ++i) {
        // Written in decimal, while the other registers are in hexadecimal, so both notations are
        // parsed: counter 4 gets "272", which is 0x110.
        values.push_back({"HW-IGFX-CSTATE_MMIO-OFFSET-C" + std::to_string(i) + "_VALUE", std::to_string(0x100 + 4 * i)});
    }
    values.push_back({"HW-IGFX-CSTATE_MMIO-SLICE-CONCURRENCY", "0x300"});
    return values;
}

TEST(GraphicsCstateSetup, ReadsTheCountersThenTheRangeThenTheSliceRegister) {
    ReplayHarness harness;
    GraphicsCstate cstate(4);
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    ASSERT_EQ(cstate.initializeCollection(msgs, metadata, configuration(3, 2), harness.system(), {}), 0);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(metadata.size(), 1u);
    // initializeCollection hands over raw pointers that the caller must free.
    std::unique_ptr<pwr::InputMsg> message(msgs[0]);
    std::unique_ptr<pwr::Metadata> record(metadata[0]);
    EXPECT_EQ(message->getName(), "GRAPHICS-STATE");
    EXPECT_EQ(message->getPluginId(), 4);
    EXPECT_EQ(message->getMetricId(), 1);
    std::vector<uint64_t> addresses;
    for (const pwr::Operation* op : message->getOperations()) {
        // The cast to a reference throws if an operation is not an MMIO read, which fails the
        // test.
        addresses.push_back(dynamic_cast<const MMIOOperation&>(*op).getAddress());
    }
    // Six counters (decimal offsets 256 + 4i), the range register, the slice register.
    EXPECT_EQ(addresses, (std::vector<uint64_t>{0xFED04100, 0xFED04104, 0xFED04108, 0xFED0410C, 0xFED04110,
                                                0xFED04114, 0xFED04200, 0xFED04300}));
    // Only the counts and the clock register value are left for the report side. Base, mask,
    // packet size and offsets were used up in the message.
    const KeyValues passedOn = {{"HW-IGFX-CSTATE_CSTATE-COUNTS", "3"},
                                {"HW-IGFX-CSTATE_IP-COUNTS", "2"},
                                {"HW-IGFX-CSTATE_GPUFREQ_CONFIGDB", "0x30"}};
    EXPECT_EQ(dynamic_cast<const pwr::MetricMetadata&>(*record).getValues(), passedOn);
}

// Zero states times two blocks need no counters, so the check on their number passes with none
// configured. The message then holds just the two extra registers.
TEST(GraphicsCstateSetup, WithoutCStatesOnlyTheRangeAndSliceAreRead) {
    ReplayHarness harness;
    GraphicsCstate cstate(4);
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    ASSERT_EQ(cstate.initializeCollection(msgs, metadata, configuration(0, 2), harness.system(), {}), 0);
    std::unique_ptr<pwr::InputMsg> message(msgs[0]);
    for (pwr::Metadata* record : metadata) delete record;
    EXPECT_EQ(message->getOperations().size(), 2u);
}

// One configuration that must be refused. The text in logged is a part of the expected log, not
// all of it.
struct SetupRefusalCase {
    const char* name;
    KeyValues values;
    const char* logged;
};

class GraphicsCstateRefusals : public ::testing::TestWithParam<SetupRefusalCase> {};

// A refusal must return 1, leave the message list empty and log its reason. The metadata is not
// checked but must be freed, because the record is handed over before the refusal.
TEST_P(GraphicsCstateRefusals, BuildNoMessage) {
    ReplayHarness harness;
    GraphicsCstate cstate(4);
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(cstate.initializeCollection(msgs, metadata, GetParam().values, harness.system(), {}), 1);
    for (pwr::Metadata* record : metadata) delete record;
    EXPECT_TRUE(msgs.empty());
    EXPECT_NE(harness.takeLog().find(GetParam().logged), std::string::npos);
}

// Works on its own copy, so the configuration passed in is unchanged. Each pair with the key gets
// the new value, and a key that is not there is not added.
KeyValues with(KeyValues values, const std::string& key, const std::string& value) {
    for (auto& pair : values) {
        if (pair.first == key) pair.second = value;
    }
    return values;
}

// Each case breaks one check of an otherwise valid configuration, apart from the empty one, which
// fails at the base address. With too_few_counters, 4 states of 2 blocks need 8 offsets while the
// configuration still holds the 6 made for 3 states.
INSTANTIATE_TEST_SUITE_P(
    Settings, GraphicsCstateRefusals,
    ::testing::Values(
        SetupRefusalCase{"base_all_ones", configuration(3, 2, "0xFFFFFFFF"),
                         "Integrated Graphics C-States is not available on this system.\n"},
        SetupRefusalCase{"no_base", {}, "Integrated Graphics C-States is not available on this system.\n"},
        SetupRefusalCase{"zero_offset", with(configuration(3, 2), "HW-IGFX-CSTATE_MMIO-OFFSET-C4_VALUE", "0"),
                         "Verify CState, IPState counters are correctly ordered"},
        SetupRefusalCase{"too_few_counters", with(configuration(3, 2), "HW-IGFX-CSTATE_CSTATE-COUNTS", "4"),
                         "6 counter offsets for 4 C-states of 2 IP blocks"},
        SetupRefusalCase{"packet_size", with(configuration(3, 2), "HW-IGFX-CSTATE_MMIO-PKT-SIZE", "8"),
                         "packet size 8 (4 expected)"}),
    [](const ::testing::TestParamInfo<SetupRefusalCase>& info) { return std::string(info.param.name); });

TEST(GraphicsCstateSetup, CounterNamesHoldAtMostFourteenCharacters) {
    char name[15];
    // Filled with a non-zero character first, so the string comparisons pass only if the
    // terminator is really written.
    std::memset(name, 'x', sizeof(name));
    // Of these 17 characters the first 14 fit, up to "N", and the terminator takes the last of the
    // 15 bytes.
    hx_strncpy_s_i(name, "ABCDEFGHIJKLMNOPQ");
    EXPECT_STREQ(name, "ABCDEFGHIJKLMN");
    hx_strncpy_s_i(name, nullptr);
    EXPECT_STREQ(name, "");
    hx_strncpy_s_i(name, "RC6");
    EXPECT_STREQ(name, "RC6");
}

struct NamesCase {
    const char* value;
    std::vector<std::string> names;
};

class GraphicsCstateNames : public ::testing::TestWithParam<NamesCase> {};

// The second read-back is the point of the repeated check: without clearing the lists,
// "Render,Media" would give four names. The return value is not looked at, as the names are stored
// before any check that can fail.
TEST_P(GraphicsCstateNames, AreSplitAtCommas) {
    ReplayHarness harness;
    GraphicsCstate cstate(4);
    cstate.setInitValues({{"HW-IGFX-CSTATE_IP-STRING-NAMES", GetParam().value}});
    cstate.processMetadata_getSystemMetadata(harness.system());
    EXPECT_EQ(cstate.ipNames(), GetParam().names);
    cstate.processMetadata_getSystemMetadata(harness.system());
    EXPECT_EQ(cstate.ipNames(), GetParam().names);
}

// The middle case keeps its empty name. Dropping it would move "Media" from the third position to
// the second and pair it with another IP block.
INSTANTIATE_TEST_SUITE_P(Lists, GraphicsCstateNames,
                         ::testing::Values(NamesCase{"Render,Media", {"Render", "Media"}},
                                           NamesCase{"Render,,Media", {"Render", "", "Media"}},
                                           NamesCase{"Render", {"Render"}}));

// The stored values and processor model of one read-back, with the expected return value and
// clock. A frequency of 0 means that no table entry was taken.
struct CzCase {
    const char* name;
    uint8_t model;
    KeyValues values;
    int result;
    float frequency;
};

class GraphicsCstateCzClock : public ::testing::TestWithParam<CzCase> {};

// The model has to be set before the read-back, which decides by it whether missing values are an
// error.
TEST_P(GraphicsCstateCzClock, IsLookedUpInTheFrequencyTable) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, GetParam().model);
    GraphicsCstate cstate(4);
    cstate.setInitValues(GetParam().values);
    EXPECT_EQ(cstate.processMetadata_getSystemMetadata(harness.system()), GetParam().result);
    EXPECT_FLOAT_EQ(cstate.czFrequency(), GetParam().frequency);
}

// Index 3 follows from (0x30 >> 4) & 7 and selects 400, the last of the four entries. The repeated
// key is intended: the entries are told apart by their order alone. The range bit must be non-zero
// too, or the look-up is skipped.
const KeyValues c_czValues = {{"HW-IGFX-CSTATE_GPUFREQ_CONFIGDB", "0x30"}, {"GPUFREQ-MAP-ENTRY", "200"},
                              {"GPUFREQ-MAP-ENTRY", "266.6"},             {"GPUFREQ-MAP-ENTRY", "320"},
                              {"GPUFREQ-MAP-ENTRY", "400"},               {"HW-IGFX-CSTATE_GPUFREQ-BIT-MASK", "7"},
                              {"HW-IGFX-CSTATE_GPUFREQ-BIT-SHIFT", "4"},  {"HW-IGFX-CSTATE_RANGE-OFFSET-BIT", "3"}};

// Changes the register value alone, so a case differs from the first one only in the index it
// selects.
KeyValues withConfig(const char* value) { return with(c_czValues, "HW-IGFX-CSTATE_GPUFREQ_CONFIGDB", value); }

// 0x10 gives index 1, hence 266.6. 0x40 gives index 4, one past the table: the call still succeeds
// and the clock stays 0. Without any values the result depends on the model, a failure for 0x5A
// and a success for 0x8C.
INSTANTIATE_TEST_SUITE_P(
    Values, GraphicsCstateCzClock,
    ::testing::Values(CzCase{"entry_3", 0x4C, c_czValues, 0, 400.0f},
                      CzCase{"entry_1", 0x4C, withConfig("0x10"), 0, 266.6f},
                      CzCase{"index_past_the_table", 0x4C, withConfig("0x40"), 0, 0.0f},
                      CzCase{"missing_on_a_cz_model", 0x5A, {}, 1, 0.0f},
                      CzCase{"missing_elsewhere", 0x8C, {}, 0, 0.0f}),
    [](const ::testing::TestParamInfo<CzCase>& info) { return std::string(info.param.name); });

// Two IP blocks (Render, Media) with three C-states (RC0, RC1, RC6) on a 2000 MHz clock, 1.28 us per count.
class GraphicsCstateRun : public ::testing::Test {
protected:
    void SetUp() override {
        hxtest::setProcessor(harness, 0x8C);
        // One count of 1.28 us is 2560 ticks at this clock. The expected residencies below are
        // counts times 2560.
        harness.system().clockFreqMHz = 2000.0f;
        // Start of the collection, before the first sample. It matters where no interval was
        // measured and the whole span is reported.
        harness.system().startTsc = 1000;
        hxtest::addTwoBlockCstates(harness);
        // The note is given once per process, and the tests share one process. Without this reset
        // a test would depend on whether an earlier one had already caused the note.
        GraphicsCstate::rearmCounterNote();
    }
    // What the output logger (level 2 lines, and the notes printed whatever the debug level) received.
    std::string output() {
        // The cast is not checked, so it holds only while the environment's output logger is a
        // RecordingLogger.
        return static_cast<hxtest::RecordingLogger*>(harness.environment().outputLogger)->all();
    }
    // The notes before the C-state tables that tell of counters exceeding the collection.
    std::vector<std::string> counterNotes() {
        std::vector<std::string> out;
        for (const std::string& line : harness.writer().lines) {
            // Searching backwards from position 0 can match only at the start of the line.
            if (line.rfind("note: Warning: Total residency", 0) == 0) out.push_back(line);
        }
        return out;
    }
    // Six counters, the range word and the slice word.
    void sample(uint64_t tsc, std::vector<uint32_t> counters, uint32_t slice = 0x10) {
        // The order must match the reads that initializeCollection sets up. The range word is 0,
        // so no range bit is set, and the record has 8 words or 32 bytes.
        counters.push_back(0);
        counters.push_back(slice);
        std::vector<uint8_t> bytes(counters.size() * 4);
        std::memcpy(bytes.data(), counters.data(), bytes.size());
        harness.addRecord(tsc, 0, 1, 0, bytes);
    }
    std::vector<std::string> cstates() { return points(harness.writer(), "Integrated Graphics C-State "); }

    ReplayHarness harness;
    GraphicsState plugin;
};

// 100 counts make 256000 ticks and 50 make 128000, which leaves 616000 of the 1000000 ticks to
// RC0. The RC0 counter moves by 7 and has no effect. Media's counters stand still, so all its time
// is RC0.
TEST_F(GraphicsCstateRun, ResidenciesInTicksWithC0AsTheRest) {
    sample(1000000, {0, 0, 0, 0, 0, 0});
    sample(2000000, {7, 100, 50, 0, 0, 0});
    harness.runDirect(plugin);
    EXPECT_EQ(cstates(), std::vector<std::string>{
                             "2000000: Render/RC0=616000(1000000) Render/RC1=256000(1000000) Render/RC6=128000(1000000) "
                             "Media/RC0=1000000(1000000) Media/RC1=0(1000000) Media/RC6=0(1000000)"});
    // One active slice for the last IP block's C0 time, the rest no slice.
    EXPECT_EQ(points(harness.writer(), "Integrated Graphics Slice Concurrency "),
              std::vector<std::string>{"2000000: Render/1=1000000(1000000) Render/0=0(1000000) "
                                       "Media/1=1000000(1000000) Media/0=0(1000000)"});
}

// The difference is taken modulo 2^32: 0x10 - 0xFFFFFFF0 gives 32, and 32 times 2560 is 81920
// ticks. The overflow is logged with the counter's index, counted from 0, so 1 is Render/RC1.
TEST_F(GraphicsCstateRun, ACounterThatWrapsCountsAcrossTheWrap) {
    sample(1000000, {0, 0xFFFFFFF0, 0, 0, 0, 0});
    sample(2000000, {0, 0x10, 0, 0, 0, 0});
    harness.runDirect(plugin);
    ASSERT_EQ(cstates().size(), 1u);
    EXPECT_NE(cstates()[0].find("Render/RC1=81920(1000000)"), std::string::npos);  // 32 counts
    EXPECT_NE(harness.takeLog().find("WARNING: HW-IGFX-CSTATE: Counter 1 over-flowed"), std::string::npos);
}

// Seven samples give three points. An interval needs valid readings at both ends, except that an
// invalid end after earlier output is reported as all RC6. Each valid interval shows 100 counts,
// so the dropped ones must not be added to the next.
TEST_F(GraphicsCstateRun, InvalidReadingsDropTheFirstIntervalAndIdleTheBlockLater) {
    sample(1000000, {0, 0, 0, 0, 0, 0});
    sample(2000000, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0});  // no output yet: dropped
    sample(3000000, {0, 100, 0, 0, 0, 0});                          // previous readings invalid: dropped
    sample(4000000, {0, 200, 0, 0, 0, 0});
    sample(5000000, {0xF7F7F7F7, 0xF7F7F7F7, 0xF7F7F7F7, 0, 0, 0});  // the block counts as idle
    sample(6000000, {0, 300, 0, 0, 0, 0});                          // previous readings invalid: dropped
    sample(7000000, {0, 400, 0, 0, 0, 0});
    harness.runDirect(plugin);
    std::vector<std::string> render;
    // Cuts off Media, whose counters are valid throughout, so that only the affected block is
    // compared.
    for (const std::string& p : cstates()) render.push_back(p.substr(0, p.find(" Media")));
    EXPECT_EQ(render, (std::vector<std::string>{
                          "4000000: Render/RC0=744000(1000000) Render/RC1=256000(1000000) Render/RC6=0(1000000)",
                          "5000000: Render/RC0=0(1000000) Render/RC1=0(1000000) Render/RC6=1000000(1000000)",
                          "7000000: Render/RC0=744000(1000000) Render/RC1=256000(1000000) Render/RC6=0(1000000)"}));
}

// The interval is in ticks, while rc1 and rc6 are counter values that are multiplied by 2560. The
// render text holds the expected values after any capping; capped and noted tell which message
// must be logged.
struct ExcessCase {
    const char* name;
    uint64_t interval;
    uint32_t rc1;
    uint32_t rc6;
    std::string render;
    bool capped;
    bool noted;
};

class GraphicsCstateExcess : public GraphicsCstateRun, public ::testing::WithParamInterface<ExcessCase> {};

// The first sample is all zero, so the second one's values are the counts of the interval. Both
// messages are checked in every case, so a missing one and an unwanted one fail alike.
TEST_P(GraphicsCstateExcess, IsCappedWhenSmallOrTheSampleShort) {
    const ExcessCase& c = GetParam();
    sample(1000000, {0, 0, 0, 0, 0, 0});
    sample(1000000 + c.interval, {0, c.rc1, c.rc6, 0, 0, 0});
    harness.runDirect(plugin);
    ASSERT_EQ(cstates().size(), 1u);
    EXPECT_NE(cstates()[0].find(c.render), std::string::npos) << cstates()[0];
    const std::string log = harness.takeLog();
    EXPECT_EQ(log.find("Capping the total non - C0 residencies") != std::string::npos, c.capped);
    EXPECT_EQ(count(log, "Total residency read from counters is greater than total collection"), c.noted ? 1u : 0u);
}

// Capping takes the excess from RC6 and leaves RC1 alone. In the first case 75360 ticks are too
// many, so 576000 becomes 500640. In the last, 768000 + 332800 exceeds 1000000 by 100800, which
// leaves 232000. The long sample keeps its 22016000 ticks although only 20000000 passed.
INSTANTIATE_TEST_SUITE_P(
    Examples, GraphicsCstateExcess,
    ::testing::Values(
        // 103 %: 1 999 360 + 576 000 of 2 500 000 ticks (1.25 ms) -> capped, C0 0.
        ExcessCase{"small_excess", 2500000, 781, 225,
                   "Render/RC0=0(2500000) Render/RC1=1999360(2500000) Render/RC6=500640(2500000)", true, false},
        // 110 % of 10 ms: reported unchanged with the counter note.
        ExcessCase{"large_excess_long_sample", 20000000, 7000, 1600,
                   "Render/RC0=0(20000000) Render/RC1=17920000(20000000) Render/RC6=4096000(20000000)", false, true},
        // 110 % of 0.5 ms: capped.
        ExcessCase{"large_excess_short_sample", 1000000, 300, 130,
                   "Render/RC0=0(1000000) Render/RC1=768000(1000000) Render/RC6=232000(1000000)", true, false}),
    [](const ::testing::TestParamInfo<ExcessCase>& info) { return std::string(info.param.name); });

// 110 % of a 10 ms sample, in three collections of one process at debug level 0: only the first
// prints the counter note and puts it before its C-state tables.
TEST_F(GraphicsCstateRun, TheCounterNoteIsGivenOncePerProcess) {
    const std::string note =
        "Warning: Total residency read from counters is greater than total collection. This indicates the data "
        "being reported for Integrated Graphics C-States may be incorrect (possibly due to incorrect hardware "
        "counters).\n";
    // At this level the output holds nothing but the note, so it can be compared as a whole.
    harness.environment().debugLevel = 0;
    sample(1000000, {0, 0, 0, 0, 0, 0});
    // 20000000 ticks are 10 ms at 2000 MHz. 7000 and 1600 counts make 22016000 ticks, which is the
    // case that is noted rather than capped.
    sample(21000000, {0, 7000, 1600, 0, 0, 0});
    harness.runDirect(plugin);
    EXPECT_EQ(output(), note);
    EXPECT_EQ(counterNotes(), std::vector<std::string>{"note: " + note});

    harness.readAgain(plugin);
    harness.runDirect(plugin);
    // A new plugin object gives no second note either, which shows that the state is shared
    // between objects.
    GraphicsState another;
    harness.runDirect(another);
    // One point from each of the two later collections. The output still holds the single note of
    // the first.
    EXPECT_EQ(cstates().size(), 2u);
    EXPECT_EQ(output(), note);
    EXPECT_TRUE(counterNotes().empty());
}

TEST_F(GraphicsCstateRun, AResetOfReasonZeroReportsTheIntervalAsUnknown) {
    sample(1000000, {0, 0, 0, 0, 0, 0});
    sample(2000000, {0, 100, 50, 0, 0, 0});
    // The reset falls on the timestamp of the second sample. The counters moved by 100 and 50, yet
    // nothing is credited to RC1 or RC6: the whole interval goes to Unknown, in the slice metric
    // as well.
    harness.addReset(1, 0, 2000000, 1);
    harness.runDirect(plugin);
    EXPECT_EQ(cstates(), std::vector<std::string>{
                             "2000000: Render/RC0=0(1000000) Render/RC1=0(1000000) Render/RC6=0(1000000) "
                             "Render/Unknown=1000000(1000000) Media/RC0=0(1000000) Media/RC1=0(1000000) "
                             "Media/RC6=0(1000000) Media/Unknown=1000000(1000000)"});
    EXPECT_EQ(points(harness.writer(), "Integrated Graphics Slice Concurrency "),
              std::vector<std::string>{"2000000: Render/Unknown=1000000(1000000) Media/Unknown=1000000(1000000)"});
}

// The sample at the reset becomes the new starting point and gives no point itself. The next
// interval is measured from it: 5100 - 5000 is 100 counts, or 256000 ticks. Measured from the
// first sample, the 5100 counts would be 13056000 ticks.
TEST_F(GraphicsCstateRun, AResetOfReasonOneRebasesCountersAndInterval) {
    sample(1000000, {0, 0, 0, 0, 0, 0});
    sample(2000000, {0, 5000, 0, 0, 0, 0});
    sample(3000000, {0, 5100, 0, 0, 0, 0});
    harness.addReset(1, 0, 2000000, 4);
    harness.runDirect(plugin);
    ASSERT_EQ(cstates().size(), 1u);
    // Compares the text before RC6, so only the timestamp and the first two states of Render are
    // checked.
    EXPECT_EQ(cstates()[0].substr(0, cstates()[0].find(" Render/RC6")),
              "3000000: Render/RC0=744000(1000000) Render/RC1=256000(1000000)");
}

// The counters do not move, so the whole interval is C0 time. The pattern 0x70 matches no known
// number of slices, and that time is counted under 0 slices with a warning that shows the value.
TEST_F(GraphicsCstateRun, AnUnknownSlicePatternCountsAsNoActiveSlice) {
    sample(1000000, {0, 0, 0, 0, 0, 0}, 0x70);
    sample(2000000, {0, 0, 0, 0, 0, 0}, 0x70);
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer(), "Integrated Graphics Slice Concurrency "),
              std::vector<std::string>{"2000000: Render/0=1000000(1000000) Media/0=1000000(1000000)"});
    EXPECT_NE(harness.takeLog().find("Invalid iGFX slice information obtained from the hardware (0x70)"),
              std::string::npos);
}

// The slice metric got no interval either: it cannot be finalised, which the end reports.
TEST_F(GraphicsCstateRun, WithoutAnyIntervalTheCollectionIsTheDeepestState) {
    // A single sample makes no interval, so the span from 1000 to 5000000 is reported instead:
    // 4999000 ticks, all in RC6.
    harness.system().stopTsc = 5000000;
    sample(1000000, {0, 0, 0, 0, 0, 0});
    // Opening, delivery and finalisation are called one by one, because the test needs the return
    // value of the last and the output length just before it.
    harness.openDirect(plugin);
    harness.deliverRecords(plugin);
    // Marks where the output of the finalisation begins, so an earlier line cannot satisfy the
    // search below.
    const size_t before = output().size();
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_EQ(cstates(), std::vector<std::string>{
                             "5000000: Render/RC0=0(4999000) Render/RC1=0(4999000) Render/RC6=4999000(4999000) "
                             "Media/RC0=0(4999000) Media/RC1=0(4999000) Media/RC6=4999000(4999000)"});
    EXPECT_NE(output().find("WARNING: Could not finalize m_gfxSliceMetric\n", before), std::string::npos) << output();
}

// A collection whose span is empty still counts as the deepest state, over no time: the
// summary has nothing to divide by and leaves the percentages out. The slice metric got no
// interval and cannot be finalised.
TEST_F(GraphicsCstateRun, AnEmptySpanIsTheDeepestStateOverNoTime) {
    // The span becomes 0 ticks. The point is still expected, with every value 0 and the start as
    // its timestamp.
    harness.system().stopTsc = harness.system().startTsc;
    sample(1000000, {0, 0, 0, 0, 0, 0});
    harness.openDirect(plugin);
    harness.deliverRecords(plugin);
    const size_t before = output().size();
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_EQ(cstates(), std::vector<std::string>{"1000: Render/RC0=0(0) Render/RC1=0(0) Render/RC6=0(0) "
                                                  "Media/RC0=0(0) Media/RC1=0(0) Media/RC6=0(0)"});
    const std::string end = output().substr(before);
    // The C-state metric did get an interval, though of no length, so it can be finalised. The
    // failure comes from the slice metric alone.
    EXPECT_EQ(count(end, "m_gfxCStateMetric"), 0u) << end;
    EXPECT_EQ(count(end, "WARNING: Could not finalize m_gfxSliceMetric\n"), 1u) << end;
    const std::string tables = harness.writer().tables();
    EXPECT_NE(tables.find("RC6"), std::string::npos) << tables;
    // A percentage of a zero span would be 0 divided by 0 and show up as "nan". Both words must be
    // absent while the state names are still in the tables.
    EXPECT_EQ(tables.find("nan"), std::string::npos) << tables;
    EXPECT_EQ(tables.find("inf"), std::string::npos) << tables;
}

// C-states of no IP block leave the C-state metric without values: it cannot be finalised, which
// ends the finalisation with a failure (there is no slice metric without IP blocks).
TEST(GraphicsCstateReports, AnEmptyCStateMetricFailsTheEnd) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, 0x8C);
    harness.system().clockFreqMHz = 2000.0f;
    harness.system().startTsc = 1000;
    harness.system().stopTsc = 5000000;
    // Three states of zero blocks give no counters, so a record consists of the range word alone.
    harness.addMetricRecord(1, {{"HW-IGFX-CSTATE_CSTATE-COUNTS", "3"},
                                {"HW-IGFX-CSTATE_IP-COUNTS", "0"},
                                {"HW-IGFX-CSTATE_STRING-NAMES", "RC0,RC1,RC6"}});
    harness.addRecord(1000000, 0, 1, 0, ReplayHarness::u32s({0}));
    GraphicsState plugin;
    harness.openDirect(plugin);
    harness.deliverRecords(plugin);
    auto* output = static_cast<hxtest::RecordingLogger*>(harness.environment().outputLogger);
    // The output is measured before the finalisation, so both counts below concern only what the
    // finalisation writes.
    const size_t before = output->all().size();
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_TRUE(points(harness.writer(), "Integrated Graphics C-State ").empty());
    const std::string end = output->all().substr(before);
    EXPECT_EQ(count(end, "WARNING: Could not finalize m_gfxCStateMetric\n"), 1u) << end;
    EXPECT_EQ(count(end, "m_gfxSliceMetric"), 0u) << end;
}

// Three words are 12 bytes, while this configuration expects 32: six counters, the range word and
// the slice word. The log must name both sizes.
TEST_F(GraphicsCstateRun, AShortRecordIsRefused) {
    harness.addRecord(1000000, 0, 1, 0, ReplayHarness::u32s({0, 0, 0}));
    harness.runDirect(plugin);
    EXPECT_NE(harness.takeLog().find("holds 12 bytes; 32 expected"), std::string::npos);
}

TEST(GraphicsCstateCz, ARangeBitInTheFirstSampleMakesEachCount256Cycles) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, 0x4C);
    // A copy of the clock settings, which select 400, extended by one block with two states. The
    // added keys differ from the clock keys, so the order of the table entries is kept.
    KeyValues values = c_czValues;
    values.insert(values.end(), {{"HW-IGFX-CSTATE_CSTATE-COUNTS", "2"},
                                 {"HW-IGFX-CSTATE_IP-COUNTS", "1"},
                                 {"HW-IGFX-CSTATE_IP-STRING-NAMES", "Render"},
                                 {"HW-IGFX-CSTATE_STRING-NAMES", "RC0,RC6"}});
    harness.addMetricRecord(1, values);
    // Two counters, then the range word; no slice register is configured, so no fourth word
    // follows. The range bit setting is 3, so 1 << 3 is the bit that is looked at.
    harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({0, 0, 1u << 3}));
    GraphicsState plugin;
    harness.runDirect(plugin);
    // The clock is divided by 256, from 400 to 1.5625, which is the same as letting each count
    // stand for 256 cycles.
    EXPECT_FLOAT_EQ(plugin.cstate()->czFrequency(), 400.0f / 256.0f);
}

// IP blocks without C-states (no counters, no state names) have nothing to report: the report set-up
// refuses them and their records (the range word alone) are not read into residencies.
TEST(GraphicsCstateReports, IpBlocksWithoutCStatesAreRefused) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, 0x8C);
    harness.system().clockFreqMHz = 2000.0f;
    // There is no key for the state names, so both the count and the list are empty. The single IP
    // name does match its count, which leaves the missing states as the reason for the refusal.
    harness.addMetricRecord(1, {{"HW-IGFX-CSTATE_CSTATE-COUNTS", "0"},
                                {"HW-IGFX-CSTATE_IP-COUNTS", "1"},
                                {"HW-IGFX-CSTATE_IP-STRING-NAMES", "Render"}});
    // Two records would normally make one interval. They are delivered to show that no point comes
    // from them after the refusal.
    harness.addRecord(1000000, 0, 1, 0, ReplayHarness::u32s({0}));
    harness.addRecord(2000000, 0, 1, 0, ReplayHarness::u32s({0}));
    GraphicsState plugin;
    harness.runDirect(plugin);
    EXPECT_TRUE(points(harness.writer(), "Integrated Graphics C-State ").empty());
    EXPECT_NE(harness.takeLog().find("1 IP names for 1 IP blocks and 0 C-state names for 0 C-states"),
              std::string::npos);
}

}  // namespace
