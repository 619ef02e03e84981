// GPU frequency decoding: the four schemes chosen by processor model, with the
// examples of their definitions, and the settings each scheme requires.
#include <gtest/gtest.h>

#include "graphics_states/gpu_frequency_calculation.h"
#include "graphics_states/graphics_test_support.h"

namespace {

using hxtest::ReplayHarness;
using KeyValues = GPUFrequencyCalculation::KeyValues;

// Register layout of the map schemes: clock id in bits 25:24, GPLL enable in bit 16, status in bits 15:8;
// gating register: render gated bit 0, media gated bit 1.
const KeyValues c_mapSettings = {
    {"CLOCK-FREQ-ID_BIT-MASK", "0x3"},   {"CLOCK-FREQ-ID_BIT-SHIFT", "24"},   {"STATUS-FREQ-ID_BIT-MASK", "0xFF"},
    {"STATUS-FREQ-ID_BIT-SHIFT", "8"},   {"GPLL-ENABLE_BIT-MASK", "0x1"},     {"GPLL-ENABLE_BIT-SHIFT", "16"},
    {"RENDER-POWER-GATED_BIT-MASK", "0x1"}, {"MEDIA-POWER-GATED_BIT-MASK", "0x2"}, {"GPUFREQ-MAP-ENTRY0", "800"},
    {"GPUFREQ-MAP-ENTRY1", "400"},       {"REF-DIVIDER-MAP-ENTRY0", "2"},     {"REF-DIVIDER-MAP-ENTRY1", "1"},
    {"HPLL-MAP-ENTRY0", "1500"},         {"HPLL-MAP-ENTRY1", "3000"},         {"CCK-CLK-PORT", "0x1000000"},
};

// The divider field is bits 6:4 of the frequency register and the gating flag is bit 1 of the
// other register, so a gating word of 2 means gated. Twice 1600, that is 3200, is what gets
// divided.
const KeyValues c_dividerSettings = {{"GFXSSPM1-PLL-VC0", "1600"},
                                     {"GFXSSPM1-MASK", "0x7"},
                                     {"GFXSSPM1-SHIFT", "4"},
                                     {"CLOCK-OR-POWER-GATED-SHIFT", "1"},
                                     {"CLOCK-OR-POWER-GATED-MASK", "1"}};

// Leaves out the start bit on purpose, so decoding with these settings also exercises its default.
const KeyValues c_genericSettings = {{"GFX-PSTATE_FREQ-UNIT", "50000"}, {"GFX-PSTATE_FREQ-MASK", "0xFF00"}};

// One decoding example: the settings go to init, the two register words to getGPUFrequency, and
// mhz is the result expected for that processor model.
struct DecodeCase {
    const char* name;
    uint8_t model;
    KeyValues settings;
    unsigned frequencyRegister;
    unsigned gatingRegister;
    float mhz;
};

class FrequencySchemes : public ::testing::TestWithParam<DecodeCase> {};

// The zero expected from init shows that the settings are complete for the model. A mismatch there
// does not end the test, so the decoded value is reported as well.
TEST_P(FrequencySchemes, DecodeTheRegisters) {
    const DecodeCase& c = GetParam();
    ReplayHarness harness;
    hxtest::setProcessor(harness, c.model);
    GPUFrequencyCalculation decoder(harness.system());
    EXPECT_EQ(decoder.init(c.settings), 0);
    EXPECT_FLOAT_EQ(decoder.getGPUFrequency(c.frequencyRegister, c.gatingRegister), c.mhz);
}

// The map settings hold both the HPLL entries and the clock port, so one list serves two schemes
// and the model alone decides which is used. In the cases past the maps, 0x03 in the top byte
// selects index 3 while the maps have two entries. The truncating case is 3200 / 3. The case names
// become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Examples, FrequencySchemes,
    ::testing::Values(
        // 18 steps of 50 MHz; the start bit defaults to 8.
        DecodeCase{"generic", 0x8C, c_genericSettings, 0x1200, 0, 900.0f},
        DecodeCase{"generic_start_bit", 0x8C,
                   {{"GFX-PSTATE_FREQ-UNIT", "50000"}, {"GFX-PSTATE_FREQ-MASK", "0xFF00"},
                    {"GFX-PSTATE_FREQ-START-BIT", "9"}},
                   0x1200, 0, 450.0f},
        DecodeCase{"pll_hpll_status_ff", 0x37, c_mapSettings, 0x0000FF00, 0, 1000.0f},
        DecodeCase{"pll_gpll_enabled", 0x37, c_mapSettings, 0x0001C800, 0, 6800.0f},  // (200 - 183) x 800 / 2
        DecodeCase{"pll_gpll_below_183", 0x37, c_mapSettings, 0x00010A00, 0, 0.0f},
        DecodeCase{"pll_index_past_maps_gpll", 0x37, c_mapSettings, 0x0301C800, 0, 0.0f},
        DecodeCase{"pll_index_past_maps_hpll", 0x37, c_mapSettings, 0x0300FF00, 0, 0.0f},
        DecodeCase{"pll_render_gated_only", 0x37, c_mapSettings, 0x0000FF00, 1, 1000.0f},
        DecodeCase{"pll_both_gated", 0x37, c_mapSettings, 0x0000FF00, 3, 0.0f},
        // Clock port selects entry 1 (400 / 1); status (0x64 >> 1) = 50: 50 x 400 x 0.5.
        DecodeCase{"clock_port", 0x4C, c_mapSettings, 0x6400, 0, 10000.0f},
        DecodeCase{"clock_port_both_gated", 0x4C, c_mapSettings, 0x6400, 3, 0.0f},
        DecodeCase{"divider_field_0", 0x4A, c_dividerSettings, 0x00, 0, 3200.0f},
        DecodeCase{"divider_field_3", 0x5A, c_dividerSettings, 0x30, 0, 800.0f},
        DecodeCase{"divider_field_2_truncates", 0x4A, c_dividerSettings, 0x20, 0, 1066.0f},
        DecodeCase{"divider_gated", 0x4A, c_dividerSettings, 0x00, 2, 0.0f}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Settings that lack something the model's scheme requires; there are no register words because
// nothing is decoded.
struct MissingCase {
    const char* name;
    uint8_t model;
    KeyValues settings;
};

class FrequencySettings : public ::testing::TestWithParam<MissingCase> {};

// Checks both signs of a failed set-up, the return value and the logged warning, since callers see
// the first and users the second.
TEST_P(FrequencySettings, ThatAreMissingAreReported) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, GetParam().model);
    GPUFrequencyCalculation decoder(harness.system());
    EXPECT_EQ(decoder.init(GetParam().settings), 1);
    EXPECT_NE(harness.takeLog().find("Required init values were not received for GPU frequency calculation"),
              std::string::npos);
}

// Returns the settings less the pairs whose key contains the given part. Passing "HPLL" removes
// both HPLL entries, so that map stays empty, while the shared constant is left unchanged.
KeyValues without(KeyValues settings, const std::string& part) {
    KeyValues out;
    for (const auto& pair : settings) {
        if (pair.first.find(part) == std::string::npos) out.push_back(pair);
    }
    return out;
}

// The zero-mask case supplies the key but with the value 0, which counts as missing. In the last
// case the clock id mask stays 0 because the key is caught by the BIT-MASK test first.
INSTANTIATE_TEST_SUITE_P(
    Schemes, FrequencySettings,
    ::testing::Values(MissingCase{"generic_unit", 0x8C, {{"GFX-PSTATE_FREQ-MASK", "0xFF00"}}},
                      MissingCase{"generic_mask_zero", 0x8C, {{"GFX-PSTATE_FREQ-UNIT", "50000"}, {"GFX-PSTATE_FREQ-MASK", "0"}}},
                      MissingCase{"pll_without_hpll", 0x37, without(c_mapSettings, "HPLL")},
                      MissingCase{"clock_port_without_port", 0x4C, without(c_mapSettings, "CCK-CLK-PORT")},
                      // A BIT-MASK key that names none of the five masks is ignored, GFXSSPM1-MASK or not.
                      MissingCase{"divider_mask_under_bit_mask", 0x4A,
                                  {{"GFXSSPM1-PLL-VC0", "1600"}, {"GFXSSPM1-MASK_BIT-MASK", "0x7"},
                                   {"GFXSSPM1-SHIFT", "4"}, {"CLOCK-OR-POWER-GATED-SHIFT", "1"},
                                   {"CLOCK-OR-POWER-GATED-MASK", "1"}}}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

// The results of init are ignored because maps alone do not complete the settings. The letters at
// the end of the keys show that order of arrival, not the suffix, decides the position, and the
// second call must leave one entry, not three. Values may be hexadecimal or decimal.
TEST(GPUFrequencyCalculation, MapsFollowTheKeysOfTheLatestInit) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, 0x37);
    GPUFrequencyCalculation decoder(harness.system());
    decoder.init({{"HPLL-MAP-ENTRY-A", "0x10"}, {"HPLL-MAP-ENTRY-B", "20"}});
    EXPECT_EQ(decoder.hpllMap(), (std::vector<uint32_t>{16, 20}));
    decoder.init({{"HPLL-MAP-ENTRY-C", "7"}});
    EXPECT_EQ(decoder.hpllMap(), std::vector<uint32_t>{7});
}

// If the first argument were used, 0x03000000 would select index 3, past both maps, and give 0;
// equal results show that the index comes from the stored port value.
TEST(GPUFrequencyCalculation, ClockPortIgnoresTheFirstRegister) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, 0x4C);
    GPUFrequencyCalculation decoder(harness.system());
    decoder.init(c_mapSettings);
    EXPECT_EQ(decoder.getGPUFrequency_WQJ(0, 0x6400), 10000u);
    EXPECT_EQ(decoder.getGPUFrequency_WQJ(0x03000000, 0x6400), 10000u);
}

// The last argument of setProcessor takes the integrated GPU away. An empty settings list then
// succeeds, but the message about the parameters must still appear in the log.
TEST(GPUFrequencyCalculation, WithoutAnIntegratedGpuTheSettingsAreNotRequired) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, 0x8C, false);
    GPUFrequencyCalculation decoder(harness.system());
    EXPECT_EQ(decoder.init({}), 0);
    EXPECT_NE(harness.takeLog().find("FATAL: Parameters required for integrated GPU frequency calculation"),
              std::string::npos);
}

}  // namespace
