/*
 * Checks the processor discovery against simulated CPUID tables, so the results do not depend on
 * the machine running the tests. Parameterized suites cover signature decoding, emulated
 * signatures, the search for a value with its bit bounds, and the frequency calculation; single
 * tests cover entry ownership and missing bus encodings. The frequency cases run a full
 * identification first, because the second discovery step fills the entry that the first one hands
 * to the system metadata. Emulated signatures steer them into the model-specific branches.
 */
#include "cpu_discovery_plugin/cpu_discovery_plugin.h"

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "linux_cpu_discovery_plugin/topology_test_util.h"
#include "plugins/emulation_specifiers.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "log_expectation.h"

namespace {

using Values = CPUDiscoveryPlugin::Values;

// Leaf 0 reports 0x20 as the highest basic leaf, which puts leaf 0x15 within the supported range.
// Without a leaf15 argument that leaf reads as zeros, which the discovery treats as a TSC
// frequency that was not enumerated.
std::shared_ptr<hxsim::CpuidTable> signatureTable(uint32_t eax, pwr::CpuidRegisters leaf15 = {}) {
    auto table = std::make_shared<hxsim::CpuidTable>(1);
    table->set(hxsim::CpuidTable::c_everyCpu, 0, 0, pwr::CpuidRegisters{0x20, 0, 0, 0});
    table->set(hxsim::CpuidTable::c_everyCpu, 1, 0, pwr::CpuidRegisters{eax, 0, 0, 0});
    table->set(hxsim::CpuidTable::c_everyCpu, 0x15, 0, leaf15);
    return table;
}

struct SignatureCase {
    uint32_t eax;
    const char* fms;
};

class CpuSignature : public ::testing::TestWithParam<SignatureCase> {};

// Comparing the formatted text checks decoding and formatting together, including the lower-case
// digits and the 0x prefixes.
TEST_P(CpuSignature, DecodesFamilyModelAndStepping) {
    ScopedCpuidTable table(signatureTable(GetParam().eax));
    uint8_t family = 0, model = 0, stepping = 0;
    CPUDiscoveryPlugin::getFMS_i(family, model, stepping);
    EXPECT_EQ(CPUDiscoveryPlugin::formatFMS_i(family, model, stepping), GetParam().fms);
}

// 0x00010F43 puts extended model 1 above base model 4 and gives 0x14. 0x00B10F20 adds extended
// family 0xB to 15, which is 26 or 0x1a.
INSTANTIATE_TEST_SUITE_P(Leaf1, CpuSignature,
                         ::testing::Values(SignatureCase{0x000806C1, "0x6.0x8c.0x1"},   // extended model of family 6
                                           SignatureCase{0x00000F41, "0xf.0x4.0x1"},    // base family 0xF, extended 0
                                           SignatureCase{0x00010F43, "0xf.0x14.0x3"},   // family 15 takes extended model
                                           SignatureCase{0x00B10F20, "0x1a.0x2.0x0"},   // extended family; no extended model
                                           SignatureCase{0x000A0552, "0x5.0x5.0x2"}));  // other families ignore it

struct EmulationCase {
    const char* text;
    int result;
    const char* fms;        // value stored on success
    const char* logged;     // a line that must be printed
};

class CpuEmulation : public ::testing::TestWithParam<EmulationCase> {};

// The simulated signature 0x000B06A2 decodes to 0x6.0xba.0x2, so a case that expects this text
// shows that CPUID was used, and a different one that the emulated text replaced it.
TEST_P(CpuEmulation, EmulatedFmsReplacesTheSignature) {
    const EmulationCase& c = GetParam();
    hxtest::ScopedEnvironment env;
    ScopedCpuidTable table(signatureTable(0x000B06A2));
    CPUDiscoveryPlugin plugin("5a95ec50-5cbc-11e5-a837-0800200c9a66");
    pwr::SystemMetadata system;
    pwr::EmulationSpecifiers emulation;
    emulation.fms = c.text;
    EXPECT_EQ(plugin.discoverPlatformDetails(system, emulation), c.result);
    // Both streams are searched, so a case need not know which one a warning or a fatal line goes
    // to.
    EXPECT_TRUE(hxtest::logShows((env.output.all() + env.error.all()), c.logged));
    pwr::CPUMetadata* cpu = system.getCPUMetadata();
    // A failed identification must not leave a half-filled entry in the system metadata.
    if (c.result != 0) {
        EXPECT_EQ(cpu, nullptr);
        return;
    }
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->values(), std::vector<std::string>{c.fms});
    EXPECT_EQ(cpu->flag1, 1);
    // The plug-in must still refer to the same object after handing over its ownership.
    EXPECT_EQ(cpu, &plugin.cpuMetadata());
}

// Decimal and hexadecimal tokens are both accepted: 140 and 0x8c are the same model. "6.x" is
// listed twice because a case checks a single line while this failure prints a warning and a fatal
// line. "0.0" is well formed and is refused later, for its family of 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, CpuEmulation,
    ::testing::Values(EmulationCase{"", 0, "0x6.0xba.0x2", ""},
                      EmulationCase{"6.140", 0, "0x6.0x8c.0x0", ""},
                      EmulationCase{"0x6.0x8c.1", 0, "0x6.0x8c.0x1", ""},
                      EmulationCase{"6", -1, "", "WARNING: where [.<stepping>] is optional and defaults to 0\n"},
                      EmulationCase{"6.1.2.3", -1, "",
                                    "WARNING: invalid FMS value 6.1.2.3 received: MUST be in format "
                                    "<family>.<model>[.<stepping>]\n"},
                      EmulationCase{"6.x", -1, "", "WARNING: invalid FMS token x -- MUST be a number!\n"},
                      EmulationCase{"6.x", -1, "", "FATAL: told to emulate invalid FMS 6.x\n"},
                      EmulationCase{"0.0", -1, "", "FATAL: no \"FMS\" specifier found -- cannot proceed!\n"}));

// The first entry is marked with a topology change, and the same plug-in then identifies another
// system and the first one again. An entry reused between calls would show up as equal pointers or
// as a leftover change. The pointer first is not used after the last identification, which
// replaces its entry.
TEST(CpuDiscovery, EveryIdentificationHandsOverAFreshEntry) {
    ScopedCpuidTable table(signatureTable(0x000806C1));
    CPUDiscoveryPlugin plugin("5a95ec50-5cbc-11e5-a837-0800200c9a66");
    pwr::SystemMetadata system;
    ASSERT_EQ(plugin.discoverPlatformDetails(system, {}), 0);
    pwr::CPUMetadata* first = system.getCPUMetadata();
    first->topologyChanges().emplace_back();
    pwr::SystemMetadata other;
    ASSERT_EQ(plugin.discoverPlatformDetails(other, {}), 0);
    ASSERT_EQ(plugin.discoverPlatformDetails(system, {}), 0);
    EXPECT_NE(system.getCPUMetadata(), other.getCPUMetadata());
    EXPECT_EQ(system.getCPUMetadata()->values(), std::vector<std::string>{"0x6.0x8c.0x1"});
    EXPECT_TRUE(system.getCPUMetadata()->topologyChanges().empty());
    EXPECT_EQ(other.getCPUMetadata()->values(), std::vector<std::string>{"0x6.0x8c.0x1"});
}

struct BitMapCase {
    const char* name;
    Values values;
    int result;
    uint16_t low, high;
    uint64_t value;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type; without it a failure would show the raw bytes of the case.
void PrintTo(const BitMapCase& c, std::ostream* os) { *os << c.name; }

class CpuBitMap : public ::testing::TestWithParam<BitMapCase> {};

// The outputs start at 0, so the expected 0xFFFF and all-ones values prove that the function
// itself resets them.
TEST_P(CpuBitMap, FindsValueAndBounds) {
    const BitMapCase& c = GetParam();
    uint16_t low = 0, high = 0;
    uint64_t value = 0;
    EXPECT_EQ(CPUDiscoveryPlugin::getMSRBitMapVals_i(c.values, "LFM", low, high, value), c.result);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(high, c.high);
    EXPECT_EQ(value, c.value);
}

// In the last case "XLFM_B" matches as well, because keys are searched for a substring. With
// "LFM_A" and the low bound that makes three matches, so the high bound is not reached and the
// result is 2.
INSTANTIATE_TEST_SUITE_P(
    Lists, CpuBitMap,
    ::testing::Values(
        BitMapCase{"Absent", {{"HFM_MSR", "5"}}, 0, 0xFFFF, 0xFFFF, ~uint64_t{0}},
        BitMapCase{"AllOnesIsAbsent", {{"LFM_MSR", "0xffffffffffffffff"}}, 0, 0xFFFF, 0xFFFF, ~uint64_t{0}},
        BitMapCase{"Plain", {{"CPU-DETAILS-LFM_MSR", "800"}}, 1, 0xFFFF, 0xFFFF, 800},
        BitMapCase{"OneBound", {{"LFM-BITMASK-LOW", "8"}, {"LFM_MSR", "0x1000"}}, 2, 8, 0xFFFF, 0x1000},
        BitMapCase{"BothBounds", {{"LFM_MSR", "0xce00"}, {"LFM-BITMASK-HIGH", "15"}, {"LFM-BITMASK-LOW", "8"}},
                   3, 8, 15, 0xce00},
        // The first three matches decide, a later value replacing an earlier one.
        BitMapCase{"FirstThreeMatches",
                   {{"LFM_A", "1"}, {"XLFM_B", "2"}, {"LFM-BITMASK-LOW", "4"}, {"LFM-BITMASK-HIGH", "7"}},
                   2, 4, 0xFFFF, 2}),
    [](const ::testing::TestParamInfo<BitMapCase>& info) { return info.param.name; });

// The four frequencies and coresPerModule are compared on success; a failing case checks its
// result, its log line and that the entry was left alone.
struct AdvancedCase {
    const char* name;
    const char* fms;
    Values values;
    pwr::CpuidRegisters leaf15;
    int result;
    float bus, lfm, hfm, base;
    uint32_t coresPerModule;
    const char* logged;
};

void PrintTo(const AdvancedCase& c, std::ostream* os) { *os << c.name; }

class CpuAdvanced : public ::testing::TestWithParam<AdvancedCase> {};

// The keys contain the name followed by an underscore and have no bounds, so the numbers are taken
// as MHz.
const Values c_plain = {{"FSB-FREQ_C", "100"}, {"LFM_C", "800"}, {"HFM_C", "2400"}, {"MAX-NON-TURBO_C", "2000"}};

// Takes the list by value, so the shared constants stay unchanged. The additions go to the end,
// after the keys already there.
Values plus(Values values, const Values& more) {
    values.insert(values.end(), more.begin(), more.end());
    return values;
}

TEST_P(CpuAdvanced, FillsFrequenciesOrLeavesThemAlone) {
    const AdvancedCase& c = GetParam();
    hxtest::ScopedEnvironment env;
    ScopedCpuidTable table(signatureTable(0x000806C1, c.leaf15));
    CPUDiscoveryPlugin plugin("5a95ec50-5cbc-11e5-a837-0800200c9a66");
    pwr::SystemMetadata system;
    pwr::EmulationSpecifiers emulation;
    emulation.fms = c.fms;
    ASSERT_EQ(plugin.discoverPlatformDetails(system, emulation), 0);
    pwr::CPUMetadata& cpu = *system.getCPUMetadata();
    // Values that no case expects as a result: they reveal a field written before a failure as
    // well as one skipped on success.
    cpu.busFreqMHz = cpu.lfmFreqMHz = cpu.hfmFreqMHz = cpu.baseOperatingFreqMHz = -1.0f;
    cpu.platformId = cpu.reserved = 77;
    EXPECT_EQ(plugin.discoverAdvancedPlatformDetails(system, c.values), c.result);
    EXPECT_TRUE(hxtest::logShows(env.output.all(), c.logged));
    if (c.result != 0) {
        EXPECT_EQ(cpu.busFreqMHz, -1.0f);
        EXPECT_EQ(cpu.baseOperatingFreqMHz, -1.0f);
        EXPECT_EQ(cpu.reserved, 77u);
        return;
    }
    EXPECT_FLOAT_EQ(cpu.busFreqMHz, c.bus);
    EXPECT_FLOAT_EQ(cpu.lfmFreqMHz, c.lfm);
    EXPECT_FLOAT_EQ(cpu.hfmFreqMHz, c.hfm);
    EXPECT_FLOAT_EQ(cpu.baseOperatingFreqMHz, c.base);
    EXPECT_EQ(cpu.platformId, 0u);
    EXPECT_EQ(cpu.reserved, c.coresPerModule);
}

// Bits 1..2 of 0x6 are encoding 3, mapped first to 133.33 and then to 133, and the later entry
// wins. Bits 8..15 give ratios of 8 and 0x18 = 24, bits 16..23 give 0x14 = 20, each multiplied by
// 133. The order matters: the first three entries are the bus reading, which a case below
// replaces.
const Values c_encoded = {
    {"FSB-FREQ_MSR", "0x6"}, {"FSB-FREQ-BITMASK-LOW", "1"}, {"FSB-FREQ-BITMASK-HIGH", "2"},
    {"FSB-FREQ-MAPPING_0x3", "133.33"}, {"FSB-FREQ-MAPPING_1", "100"}, {"FSB-FREQ-MAPPING_0x3", "133"},
    {"LFM_MSR", "0x0800"}, {"LFM-BITMASK-LOW", "8"}, {"LFM-BITMASK-HIGH", "15"},
    {"HFM_MSR", "0x1800"}, {"HFM-BITMASK-LOW", "8"}, {"HFM-BITMASK-HIGH", "15"},
    {"MAX-NON-TURBO_MSR", "0x140000"}, {"MAX-NON-TURBO-BITMASK-LOW", "16"}, {"MAX-NON-TURBO-BITMASK-HIGH", "23"}};

// In UnknownEncodingGivesZero bits 1..2 of 0x4 are 2, while 1 and 3 are the mapped encodings, so
// the bus and its multiples are 0. LteWithoutConstant shows that an ordinary MAX-NON-TURBO value
// does not stand in for the LTE constant. Leaf15Empty has a zero EBX, and its ECX of 38400000 is
// printed as 0x249f000.
INSTANTIATE_TEST_SUITE_P(
    Lists, CpuAdvanced,
    ::testing::Values(
        AdvancedCase{"Plain", "6.0x8c.1", plus(c_plain, {{"CORES-PER-MODULE", "4"}}), {}, 0, 100, 800, 2400, 2000, 4,
                     ""},
        AdvancedCase{"PlainBusWithOneBound", "6.0x8c.1", plus(c_plain, {{"FSB-FREQ-BITMASK-LOW", "3"}}), {}, 0, 100,
                     800, 2400, 2000, 0, ""},
        AdvancedCase{"Encoded", "6.0x8c.1", c_encoded, {}, 0, 133, 8 * 133, 24 * 133, 20 * 133, 0, ""},
        AdvancedCase{"UnknownEncodingGivesZero", "6.0x8c.1",
                     plus({{"FSB-FREQ_MSR", "0x4"}, {"FSB-FREQ-BITMASK-LOW", "1"}, {"FSB-FREQ-BITMASK-HIGH", "2"}},
                          {c_encoded.begin() + 3, c_encoded.end()}),
                     {}, 0, 0, 0, 0, 0, 0, ""},
        AdvancedCase{"NoBus", "6.0x8c.1", {c_plain.begin() + 1, c_plain.end()}, {}, -2, 0, 0, 0, 0, 0,
                     "WARNING: ERROR retrieving FSB-FREQ non-encoding parameters!\n"},
        AdvancedCase{"NoLfm", "6.0x8c.1", {{"FSB-FREQ_C", "100"}, {"HFM_C", "1"}}, {}, -2, 0, 0, 0, 0, 0,
                     "WARNING: ERROR retrieving LFM paramaters!\n"},
        AdvancedCase{"NoHfm", "6.0x8c.1", {{"FSB-FREQ_C", "100"}, {"LFM_C", "1"}}, {}, -2, 0, 0, 0, 0, 0,
                     "WARNING: ERROR retrieving hfm paramaters!\n"},
        AdvancedCase{"NoMaxNonTurbo", "6.0x8c.1", {c_plain.begin(), c_plain.begin() + 3}, {}, -2, 0, 0, 0, 0, 0,
                     "WARNING: ERROR retrieving MAX-NON-TURBO paramaters!\n"},
        AdvancedCase{"LteConstant", "6.0x65", plus(c_plain, {{"MAX-NON-TURBO-LTE", "1900"}}), {}, 0, 100, 800, 2400,
                     1900, 0, ""},
        AdvancedCase{"LteWithoutConstant", "6.0x77", c_plain, {}, -2, 0, 0, 0, 0, 0, "MAX-NON-TURBO-LTE"},
        // TSC frequency 38.4 MHz * 125 / 2 = 2400 MHz; the configured constant is ignored.
        AdvancedCase{"TscFromLeaf15", "6.0xaa", c_plain, {2, 125, 38400000, 0}, 0, 100, 800, 2400, 2400, 0, ""},
        AdvancedCase{"Leaf15Empty", "6.0xac", c_plain, {2, 0, 38400000, 0}, -2, 0, 0, 0, 0, 0,
                     "WARNING: CPUID leaf 0x15 did not enumerate the TSC frequency (EAX = 0x2, EBX = 0x0, "
                     "ECX = 0x249f000)! Unable to get max non turbo frequency!\n"}),
    [](const ::testing::TestParamInfo<AdvancedCase>& info) { return info.param.name; });

// The exact comparison demands this one line and nothing else; an empty result is a warning, not
// an error code.
TEST(CpuDiscovery, MissingEncodingsAreReported) {
    hxtest::ScopedEnvironment env;
    std::map<uint64_t, float> mappings;
    EXPECT_EQ(CPUDiscoveryPlugin::getFSBMappings_i({{"FSB-FREQ_MSR", "1"}}, "FSB-FREQ", mappings), 0);
    EXPECT_TRUE(mappings.empty());
    EXPECT_EQ(env.output.all(), "WARNING: No FSB frequency encodings found?!\n");
}

}  // namespace
