// Flexible telemetry: refusal of features that cannot be collected together,
// components chosen by message id, the 32-bit differences of a component, and
// the EDRAM residency, voltage-regulator power-state and maximum-temperature
// computations with the examples of their definitions.
#include <gtest/gtest.h>

#include <cstring>

#include "base/test_loggers.h"
#include "environment/plugin_environment.h"
#include "flexible_telemetry/flexible_telemetry.h"
#include "messages/metric.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;

// Only the beginning of the logged line, because the parameterised cases search for it as a
// substring; the once-per-process test compares the full text.
const char* const c_exclusionLine = "Unable to collect vr-pwr-state, edram-state, comp-max-temp, or cpu-pkgc-dbg";

// Collects the dumped points of one metric in the order written. The prefix is cut off, so a
// returned string starts with the time stamp, as in "1002000: EDRAM/EC0=...".
std::vector<std::string> points(const hxtest::TableDumpWriter& writer, const std::string& metric) {
    std::vector<std::string> out;
    const std::string prefix = "point " + metric + " @";
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

// Copies the values in host byte order, four bytes each, to form a record payload from a vector
// that is known only at run time.
std::vector<uint8_t> words(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// One request to initializeCollection: the command line and EDRAM state it sees, the feature asked
// for, and the answer, where 0 accepts and 1 refuses.
struct ExclusionCase {
    const char* name;
    std::vector<std::string> commandLine;
    uint8_t edramState;
    const char* feature;
    int expected;
    // Null is a strict expectation: the log must then be completely empty.
    const char* logged;  // expected in the log, or null
};

class FeatureExclusion : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(FeatureExclusion, DecidesWhetherTheFeatureCanBeCollected) {
    const ExclusionCase& c = GetParam();
    // The flag behind the line is static and outlives the plug-in object. Without re-arming it,
    // only the first case refused for exclusion in this process would find the text in its log.
    FlexibleTelemetry::rearmExclusionLine();
    ReplayHarness harness;
    harness.system().commandLine = c.commandLine;
    harness.system().edramState = c.edramState;
    FlexibleTelemetry plugin;
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(plugin.initializeCollection(msgs, metadata, {}, harness.system(), {c.feature, ""}), c.expected);
    // Accepted or refused, the request adds neither input messages nor metadata.
    EXPECT_TRUE(msgs.empty() && metadata.empty());
    const std::string log = harness.takeLog();
    if (c.logged != nullptr) {
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
        EXPECT_EQ(log, "");
    }
}

// The edram_absent case also has a conflicting word, yet expects the EDRAM warning, which fixes
// the order of the two checks. The value 7 shows that it is not just 1 that refuses, and the last
// case that a nonzero state does not matter to vr-pwr-state.
INSTANTIATE_TEST_SUITE_P(
    Words, FeatureExclusion,
    ::testing::Values(
        ExclusionCase{"alone", {"-f", "edram-state"}, 0, "edram-state", 0, nullptr},
        ExclusionCase{"beside_another", {"-f", "edram-state", "vr-pwr-state"}, 0, "edram-state", 1, c_exclusionLine},
        ExclusionCase{"beside_sys", {"-f", "comp-max-temp", "sys"}, 0, "comp-max-temp", 1, c_exclusionLine},
        ExclusionCase{"edram_absent", {"-f", "edram-state", "vr-pwr-state"}, 1, "edram-state", 1,
                      "WARNING: EDRAM is not present on this system\n"},
        ExclusionCase{"edram_unsupported", {"-f", "edram-state"}, 7, "edram-state", 1,
                      "WARNING: EDRAM is not present on this system\n"},
        ExclusionCase{"edram_state_is_only_for_edram", {"-f", "vr-pwr-state"}, 1, "vr-pwr-state", 0, nullptr}),
    [](const ::testing::TestParamInfo<ExclusionCase>& info) { return std::string(info.param.name); });

// The line is a level-1 error, written for the first refusal in the process only: not again in a
// later collection, nor by another plug-in object; a first refusal at debug level 0 uses it up unwritten.
TEST(FlexibleTelemetry, TheExclusionLineIsWrittenOncePerProcess) {
    const std::string line =
        "Unable to collect vr-pwr-state, edram-state, comp-max-temp, or cpu-pkgc-dbg together due to HW limitation.\n";
    // At level 2 the first refusal writes the line; at level 0 it writes nothing but still uses up
    // the single chance, so the log has to stay empty for the rest of the pass.
    for (const int firstDebugLevel : {2, 0}) {
        SCOPED_TRACE("first refusal at debug level " + std::to_string(firstDebugLevel));
        FlexibleTelemetry::rearmExclusionLine();
        ReplayHarness harness;
        // The cast relies on the harness having installed a RecordingLogger as its error logger.
        const auto& error = *static_cast<hxtest::RecordingLogger*>(harness.environment().errorLogger);
        harness.system().commandLine = {"edram-state", "vr-pwr-state"};
        std::vector<pwr::InputMsg*> msgs;
        std::vector<pwr::Metadata*> metadata;
        harness.environment().debugLevel = firstDebugLevel;
        FlexibleTelemetry plugin;
        for (int collection = 0; collection < 2; ++collection) {
            EXPECT_EQ(plugin.initializeCollection(msgs, metadata, {}, harness.system(), {"edram-state", ""}), 1);
            // Raised after the first refusal, so that in the second pass the silence of the later
            // ones can come only from the flag and not from the debug level.
            harness.environment().debugLevel = 2;
            EXPECT_EQ(plugin.initializeCollection(msgs, metadata, {}, harness.system(), {"vr-pwr-state", ""}), 1);
            plugin.initReports(nullptr, harness.system());
        }
        // A new object starts with fresh members, so it stays silent only because the flag is
        // shared by the whole process.
        FlexibleTelemetry another;
        EXPECT_EQ(another.initializeCollection(msgs, metadata, {}, harness.system(), {"edram-state", ""}), 1);
        // Comparing the entire error log, instead of searching it, also catches a line written
        // twice.
        EXPECT_EQ(error.all(), firstDebugLevel > 0 ? line : "");
        // Unlike the EDRAM warning, this refusal queues no text message in the environment.
        EXPECT_EQ(harness.environment().queuedTextMessages.size(), 0u);
    }
}

// The ids probe the ranges of 20: 3 and 25 lie inside the first two, 59 is the last one of the
// third, and 60 is the first that belongs to no component.
TEST(FlexibleTelemetry, TheMessageIdChoosesTheComponent) {
    ReplayHarness harness;
    // FT_TWO has only two tokens and must therefore be missing from the counter names checked
    // below.
    harness.addMessage(0, 3, "EDRAM", {"POLL"}, {"FT_EDRAM-EC0-RESIDENCY_MMIO", "FT_TWO"});
    harness.addMessage(0, 25, "TEMP", {"POLL"}, {"FT_A-MAX-COUNT_MMIO", "FT_A-MAX-SUM_MMIO"});
    // A message without operations still gets its component, since the choice depends on the id
    // alone.
    harness.addMessage(0, 59, "VR", {"POLL"}, {});
    harness.addMessage(0, 60, "NONE", {"POLL"}, {"FT_X_MMIO"});
    FlexibleTelemetry plugin;
    // Id 60 is also answered with 0: a message that no component decodes is not an error.
    for (const pwr::Metadata* record : harness.metadata()) EXPECT_EQ(plugin.processMetadata(harness.system(), record), 0);
    const auto* residency = dynamic_cast<const ResidencyFlexTelem*>(plugin.component(3));
    ASSERT_NE(residency, nullptr);
    EXPECT_EQ(residency->counterNames(), std::vector<std::string>{"EDRAM-EC0-RESIDENCY"});
    const auto* thermal = dynamic_cast<const ThermalFlexTelem*>(plugin.component(25));
    ASSERT_NE(thermal, nullptr);
    // The pair A-MAX-COUNT and A-MAX-SUM makes one entity, named by the part before the first
    // dash.
    EXPECT_EQ(thermal->entityNames(), std::vector<std::string>{"A"});
    EXPECT_NE(dynamic_cast<const VRPSFlexTelem*>(plugin.component(59)), nullptr);
    EXPECT_EQ(plugin.component(60), nullptr);
    EXPECT_EQ(plugin.processMetadata(harness.system(), nullptr), 1);
}

// EDRAM residency at a 1000 MHz clock: 1 000 000 ticks are 1000 microseconds.
struct ResidencyCase {
    const char* name;
    // Raw counter values of the baseline and of the second sample; their 32-bit difference is what
    // counts.
    uint32_t first;
    uint32_t second;
    // Expected EC0 time in ticks, out of an interval of 1000000.
    uint64_t residency;
};

class EdramResidency : public ::testing::TestWithParam<ResidencyCase> {};

// A second counter rises by 100 in every case. Its name has no dash, so it is reported under the
// entity "unknown", and its constant 128000 shows that the counters are computed independently.
TEST_P(EdramResidency, IsTheCountedShareOfTheInterval) {
    ReplayHarness harness;
    harness.addMessage(0, 3, "EDRAM", {"POLL"}, {"FT_EDRAM-EC0-RESIDENCY_MMIO", "FT_NODASH_MMIO"});
    // This record only sets the baseline, which is why a single point is expected from two
    // records.
    harness.addRecord(2000, 0, 0, 3, ReplayHarness::u32s({GetParam().first, 0}));
    harness.addRecord(1002000, 0, 0, 3, ReplayHarness::u32s({GetParam().second, 100}));
    FlexibleTelemetry plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer(), "EDRAM State Alive"),
              std::vector<std::string>{"1002000: EDRAM/EC0=" + std::to_string(GetParam().residency) +
                                       "(1000000) unknown/EC0=128000(1000000)"});
}

// One count is worth 1280 ticks here, so 400 counts give 512000. A thousand counts would give
// 1280000 and are capped at the interval of 1000000. In the wrap case, 16 - 4294967280 is 32
// modulo 2^32, and 32 * 1280 = 40960.
INSTANTIATE_TEST_SUITE_P(Examples, EdramResidency,
                         ::testing::Values(ResidencyCase{"share", 0, 400, 512000},
                                           ResidencyCase{"capped", 0, 1000, 1000000},
                                           ResidencyCase{"wrap", 4294967280u, 16, 40960}),
                         [](const ::testing::TestParamInfo<ResidencyCase>& info) { return std::string(info.param.name); });

// The reset carries the time stamp of the second sample, so it applies to the interval ending
// there. The 400 counts, worth 512000 ticks otherwise, are given up and the whole interval goes to
// Unknown.
TEST(FlexibleTelemetry, AnIntervalEndingInAResetIsUnknownForTheResidency) {
    ReplayHarness harness;
    harness.addMessage(0, 3, "EDRAM", {"POLL"}, {"FT_EDRAM-EC0-RESIDENCY_MMIO"});
    harness.addRecord(2000, 0, 0, 3, ReplayHarness::u32s({0}));
    harness.addRecord(1002000, 0, 0, 3, ReplayHarness::u32s({400}));
    harness.addReset(0, 3, 1002000, 1);
    FlexibleTelemetry plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer(), "EDRAM State Alive"),
              std::vector<std::string>{"1002000: EDRAM/EC0=0(1000000) EDRAM/Unknown=1000000(1000000)"});
}

// With reset reason 5 the middle sample is neither reported nor made the new baseline. The last
// one is measured from the first: 400 counts over 1000000 ticks give 512000, whereas a baseline of
// 999 would make 400 - 999 wrap to a huge difference.
TEST(FlexibleTelemetry, ASampleDroppedByAResetLeavesTheReference) {
    ReplayHarness harness;
    harness.addMessage(0, 3, "EDRAM", {"POLL"}, {"FT_EDRAM-EC0-RESIDENCY_MMIO"});
    harness.addRecord(2000, 0, 0, 3, ReplayHarness::u32s({0}));
    harness.addRecord(502000, 0, 0, 3, ReplayHarness::u32s({999}));
    harness.addRecord(1002000, 0, 0, 3, ReplayHarness::u32s({400}));
    harness.addReset(0, 3, 502000, 5);
    FlexibleTelemetry plugin;
    harness.runDirect(plugin);
    const std::vector<std::string> got = points(harness.writer(), "EDRAM State Alive");
    ASSERT_EQ(got.size(), 1u);
    // Only the part before the bracket is compared, so the check covers the time stamp and the
    // residency but not the interval length.
    EXPECT_EQ(got[0].substr(0, got[0].find('(')), "1002000: EDRAM/EC0=512000");
}

// The middle record has two values for one counter. It must leave the baseline alone: 400 counts
// from the first sample give 512000, while counting from 100 would leave 300 counts, or 384000.
TEST(FlexibleTelemetry, ASampleWithMoreValuesThanCountersIsDropped) {
    ReplayHarness harness;
    harness.addMessage(0, 3, "EDRAM", {"POLL"}, {"FT_EDRAM-EC0-RESIDENCY_MMIO"});
    harness.addRecord(2000, 0, 0, 3, ReplayHarness::u32s({0}));
    harness.addRecord(502000, 0, 0, 3, ReplayHarness::u32s({100, 100}));
    harness.addRecord(1002000, 0, 0, 3, ReplayHarness::u32s({400}));
    FlexibleTelemetry plugin;
    harness.runDirect(plugin);
    const std::vector<std::string> got = points(harness.writer(), "EDRAM State Alive");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, got[0].find('(')), "1002000: EDRAM/EC0=512000");
    EXPECT_NE(harness.takeLog().find("holds 2 values for 1 counters"), std::string::npos);
}

// The baseline is all zeros, so the values in second are the differences themselves.
struct PowerStateCase {
    const char* name;
    std::vector<uint32_t> second;  // counters 0-5 after a baseline of zeros
    std::string expected;
};

class VoltageRegulatorStates : public ::testing::TestWithParam<PowerStateCase> {};

// Six counters feed five states, and the expected times of those states add up to the interval of
// 1000000 ticks in each example.
TEST_P(VoltageRegulatorStates, SplitTheInterval) {
    ReplayHarness harness;
    harness.addMessage(0, 40, "VR", {"POLL"},
                       {"FT_C0_MMIO", "FT_C1_MMIO", "FT_C2_MMIO", "FT_C3_MMIO", "FT_C4_MMIO", "FT_C5_MMIO"});
    harness.addRecord(2000, 0, 0, 40, ReplayHarness::u32s({0, 0, 0, 0, 0, 0}));
    // The payload varies with the case, so it goes through words() instead of a literal list.
    harness.addRecord(1002000, 0, 0, 40, words(GetParam().second));
    FlexibleTelemetry plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer(), "Voltage Regulator Power State"),
              std::vector<std::string>{"1002000: " + GetParam().expected});
}

// Counters 2 and 3 are worth 1280 ticks a count. In the first case 500 each make 640000 + 640000,
// more than the interval, and are scaled to 500000 each. In the second, 128000 each leave 744000
// unknown. In the third, counters 1 and 5 give PS0 = 1000 and PS3 = 2000, which are taken off PS1
// (128000 - 1000) and PS2 (128000 - 2000); the 9s in counters 0 and 4 have no effect.
INSTANTIATE_TEST_SUITE_P(
    Examples, VoltageRegulatorStates,
    ::testing::Values(PowerStateCase{"shares_normalised", {0, 0, 500, 500, 0, 0},
                                     "Voltage Regulator/PS0=0(1000000) Voltage Regulator/PS1=500000(1000000) "
                                     "Voltage Regulator/PS2=500000(1000000) Voltage Regulator/PS3=0(1000000) "
                                     "Voltage Regulator/PS Unknown=0(1000000)"},
                      PowerStateCase{"rest_unknown", {0, 0, 100, 100, 0, 0},
                                     "Voltage Regulator/PS0=0(1000000) Voltage Regulator/PS1=128000(1000000) "
                                     "Voltage Regulator/PS2=128000(1000000) Voltage Regulator/PS3=0(1000000) "
                                     "Voltage Regulator/PS Unknown=744000(1000000)"},
                      PowerStateCase{"ps0_ps3_counted_directly", {9, 1000, 100, 100, 9, 2000},
                                     "Voltage Regulator/PS0=1000(1000000) Voltage Regulator/PS1=127000(1000000) "
                                     "Voltage Regulator/PS2=126000(1000000) Voltage Regulator/PS3=2000(1000000) "
                                     "Voltage Regulator/PS Unknown=744000(1000000)"}),
    [](const ::testing::TestParamInfo<PowerStateCase>& info) { return std::string(info.param.name); });

// Here the records hold fewer values than the message has counters, the opposite of the oversized
// sample above. The split needs all six, so no point may appear, and the log has to say how many
// arrived.
TEST(FlexibleTelemetry, APowerStateSampleWithTooFewCountersIsSkipped) {
    ReplayHarness harness;
    harness.addMessage(0, 40, "VR", {"POLL"},
                       {"FT_C0_MMIO", "FT_C1_MMIO", "FT_C2_MMIO", "FT_C3_MMIO", "FT_C4_MMIO", "FT_C5_MMIO"});
    harness.addRecord(2000, 0, 0, 40, ReplayHarness::u32s({0, 0, 0, 0}));
    harness.addRecord(1002000, 0, 0, 40, ReplayHarness::u32s({0, 0, 100, 100}));
    FlexibleTelemetry plugin;
    harness.runDirect(plugin);
    EXPECT_TRUE(points(harness.writer(), "Voltage Regulator Power State").empty());
    EXPECT_NE(harness.takeLog().find("4 of 6 counters"), std::string::npos);
}

// The values in second come in pairs per component, a number of samples followed by the sum of
// their readings.
struct ThermalCase {
    const char* name;
    std::string platform;
    std::vector<uint32_t> second;  // after a baseline of zeros
    std::string expected;                    // the points
    bool pchNote;
    bool invalidWarning;
};

class MaxTemperatures : public ::testing::TestWithParam<ThermalCase> {};

// The temperature of a pair is its sum divided by its count, both as differences from the zero
// baseline.
TEST_P(MaxTemperatures, AreTheRatioOfEachCounterPair) {
    const ThermalCase& c = GetParam();
    ReplayHarness harness;
    harness.system().platformName = c.platform;
    harness.addMessage(0, 20, "TEMP", {"POLL"},
                       {"FT_SOC-MAX-COUNT_MMIO", "FT_SOC-MAX-SUM_MMIO", "FT_PCH-MAX-COUNT_MMIO", "FT_PCH-MAX-SUM_MMIO"});
    harness.addRecord(2000, 0, 0, 20, ReplayHarness::u32s({0, 0, 0, 0}));
    harness.addRecord(3000, 0, 0, 20, words(c.second));
    FlexibleTelemetry plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer(), "Max Temperature"), std::vector<std::string>{c.expected});
    // The note about the PCH is looked for in the writer's dump, the invalid-value warning in the
    // log.
    const std::string dump = harness.writer().dump();
    EXPECT_EQ(dump.find("PCH temperature will not be available") != std::string::npos, c.pchNote);
    EXPECT_EQ(harness.takeLog().find("Invalid temperature value received") != std::string::npos, c.invalidWarning);
}

// The SOC pair gives 200 / 4 = 50 and the PCH pair 90 / 2 = 45. A pair of 0 and 0 has no ratio, so
// PCH is left out of the point and a warning is logged, while SOC is still reported. With RVPH in
// the platform name, PCH is missing although its counters are valid.
INSTANTIATE_TEST_SUITE_P(
    Examples, MaxTemperatures,
    ::testing::Values(ThermalCase{"both", "MTL", {4, 200, 2, 90}, "3000: SOC=50(2000) PCH=45(2000)", true, false},
                      ThermalCase{"second_invalid", "MTL", {4, 200, 0, 0}, "3000: SOC=50(2000)", true, true},
                      ThermalCase{"pch_skipped", "MTL,RVPH", {4, 200, 2, 90}, "3000: SOC=50(2000)", false, false}),
    [](const ::testing::TestParamInfo<ThermalCase>& info) { return std::string(info.param.name); });

// Message metadata that arrives after the report set-up makes a component whose reports were never
// set up: its records are dropped instead of reaching a metric and states that do not exist.
TEST(FlexibleTelemetry, AComponentMadeAfterTheReportSetUpReportsNothing) {
    ReplayHarness harness;
    FlexibleTelemetry plugin;
    // The reports are set up here, while the plug-in has no components; the message has to be
    // added after this call for the test to mean anything.
    harness.openDirect(plugin);
    const pwr::MsgMetadata& late = harness.addMessage(
        0, 40, "VR", {"POLL"}, {"FT_C0_MMIO", "FT_C1_MMIO", "FT_C2_MMIO", "FT_C3_MMIO", "FT_C4_MMIO", "FT_C5_MMIO"});
    ASSERT_EQ(plugin.processMetadata(harness.system(), &late), 0);
    harness.addRecord(2000, 0, 0, 40, ReplayHarness::u32s({0, 0, 0, 0, 0, 0}));
    harness.addRecord(1002000, 0, 0, 40, ReplayHarness::u32s({0, 0, 500, 500, 0, 0}));
    harness.addReset(0, 40, 1002000, 1);  // a reset interval reaches for the "Unknown" state
    harness.deliverRecords(plugin);
    harness.closeDirect(plugin);
    // The same counts produce a point in the shares_normalised case, so an empty list shows that
    // the records were dropped.
    EXPECT_TRUE(points(harness.writer(), "Voltage Regulator Power State").empty());
}

}  // namespace
