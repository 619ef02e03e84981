// Graphics P-state computation: the MMIO read message and its refusals, the
// sampled frequency, and the chain of operating-system traced frequencies.
#include <gtest/gtest.h>

#include "environment/plugin_environment.h"
#include "graphics_states/graphics_state.h"
#include "graphics_states/graphics_test_support.h"
#include "messages/metric.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "system/keyvalue_metadata.h"

namespace {

using hxtest::ReplayHarness;

// Differs from the id 0 used for samples, which is how process tells the two apart.
constexpr uint8_t c_tracedMsg = 5;

// The base has low bits set so that the mask has something to clear. The unit and mask make a
// register value of 0x0900 nine steps of 50 MHz, or 450 MHz.
const GraphicsPstate::KeyValues c_settings = {{"GFX-PSTATE_MMIO-BASEADDR", "0xFED00123"},
                                             {"GFX-PSTATE_BASEADDR-MASK", "0xFFFFF000"},
                                             {"GFX-PSTATE_MMIO-GRAPHICS-FREQ-OFFSET", "0xA008"},
                                             {"GFX-PSTATE_FREQ-UNIT", "50000"},
                                             {"GFX-PSTATE_FREQ-MASK", "0xFF00"}};

// Returns the metric's points in dump order without their prefix, for example "2000:
// iGPU=450(1000)". The " @" in the prefix keeps a metric whose name merely begins with the same
// text from matching.
std::vector<std::string> points(const hxtest::TableDumpWriter& writer, const std::string& metric) {
    std::vector<std::string> out;
    const std::string prefix = "point " + metric + " @";
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

TEST(GraphicsPstateSetup, ReadsTheFrequencyRegisterAtTheMaskedBasePlusItsOffset) {
    ReplayHarness harness;
    // This model is not one of the two-register ones, so the MMIO path runs.
    hxtest::setProcessor(harness, 0x8C);
    GraphicsPstate pstate(9);
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    ASSERT_EQ(pstate.initializeCollection(msgs, metadata, c_settings, harness.system(), {"hw-igfx-pstate", ""}), 0);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(metadata.size(), 1u);
    // The vectors hold raw pointers that the test now owns; wrapping them here frees them however
    // the checks below turn out.
    std::unique_ptr<pwr::InputMsg> message(msgs[0]);
    std::unique_ptr<pwr::Metadata> record(metadata[0]);
    EXPECT_EQ(message->getName(), "GRAPHICS-PSTATE");
    EXPECT_EQ(message->getPluginId(), 9);
    EXPECT_EQ(message->getMetricId(), 0);
    EXPECT_EQ(message->getCPU(), "ANY");
    EXPECT_EQ(message->getTrigger().triggerNames.size(), 3u);
    ASSERT_EQ(message->getOperations().size(), 1u);
    const auto* op = dynamic_cast<const MMIOOperation*>(message->getOperations()[0]);
    ASSERT_NE(op, nullptr);
    // Adding the offset without masking would give 0xFED0A12B.
    EXPECT_EQ(op->getAddress(), 0xFED0A008u);
    EXPECT_EQ(op->getSize(), 4u);
    // Comparing with the full list also shows that the settings the read ignores are recorded, in
    // their order.
    EXPECT_EQ(dynamic_cast<const pwr::MetricMetadata&>(*record).getValues(), c_settings);
}

// One set of settings for which no read can be built, with the log text that tells the reasons
// apart.
struct RefusalCase {
    const char* name;
    GraphicsPstate::KeyValues settings;
    const char* logged;
    bool notice;  // the not-available notice queued for the writers
};

class GraphicsPstateRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GraphicsPstateRefusals, BuildNoMessage) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, 0x8C);
    GraphicsPstate pstate(9);
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(pstate.initializeCollection(msgs, metadata, GetParam().settings, harness.system(), {}), 1);
    EXPECT_TRUE(msgs.empty());
    // The settings are recorded although the read was refused, so the test has a record to delete.
    EXPECT_EQ(metadata.size(), 1u);
    for (pwr::Metadata* record : metadata) delete record;
    EXPECT_NE(harness.takeLog().find(GetParam().logged), std::string::npos);
    // Only an unusable base queues a notice; other bad settings are just logged.
    EXPECT_EQ(harness.environment().queuedTextMessages.size(), GetParam().notice ? 1u : 0u);
}

// In the first two cases the base is all ones or stays 0, and it is checked first, so the notice
// appears although other settings are missing too. The last case has a usable base and mask but no
// offset, which stays 0 and leads to the parameter warning.
INSTANTIATE_TEST_SUITE_P(
    Settings, GraphicsPstateRefusals,
    ::testing::Values(
        RefusalCase{"base_all_ones", {{"GFX-PSTATE_MMIO-BASEADDR", "0xFFFFFFFF"}, {"GFX-PSTATE_BASEADDR-MASK", "0xFF"}},
                    "Integrated Graphics P-States is not available on this system.\n", true},
        RefusalCase{"no_base", {{"GFX-PSTATE_MMIO-GRAPHICS-FREQ-OFFSET", "0x8"}},
                    "Integrated Graphics P-States is not available on this system.\n", true},
        RefusalCase{"zero_offset", {{"GFX-PSTATE_MMIO-BASEADDR", "0x1000"}, {"GFX-PSTATE_BASEADDR-MASK", "0xFFFF"}},
                    "baseAddress = 0x1000, baseAddressMas = ffff, mmioOffset = 0x0", false}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Empty settings would be refused on other processors because the base would be 0. Here they
// succeed, and with nothing to record there is no metadata either.
TEST(GraphicsPstateSetup, TwoRegisterProcessorsTakeTheirMessagesFromTheConfiguration) {
    ReplayHarness harness;
    hxtest::setProcessor(harness, 0x4C);
    GraphicsPstate pstate(9);
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(pstate.initializeCollection(msgs, metadata, {}, harness.system(), {}), 0);
    EXPECT_TRUE(msgs.empty());
    EXPECT_TRUE(metadata.empty());
}

// A collection of the P-state feature on a generic processor: 50 MHz per step of bits 15:8.
class GraphicsPstateRun : public ::testing::Test {
protected:
    void SetUp() override {
        hxtest::setProcessor(harness, 0x8C);
        // The traced chain is closed at this TSC, so the last traced point in the tests below is
        // at 9000.
        harness.system().stopTsc = 9000;
        harness.addMessage(0, 0, "GRAPHICS-PSTATE", {"POLL"}, {});
        harness.addMessage(0, c_tracedMsg, "TRACED-GFX-PSTATE", {"POLL"}, {});
        // Supplies the unit and mask the decoder needs to turn register values into MHz.
        harness.addMetricRecord(0, c_settings);
    }
    void sample(uint64_t tsc, uint32_t reg) { harness.addRecord(tsc, 0, 0, 0, ReplayHarness::u32s({reg})); }
    void traced(uint64_t tsc, std::vector<std::pair<std::string, std::string>> pairs) {
        harness.addRecord(tsc, 0, 0, c_tracedMsg, ReplayHarness::keyValues(pairs));
    }
    // The path is only logged by the code under test, so its text does not affect the results.
    void frequency(uint64_t tsc, const std::string& mhz) { traced(tsc, {{"/sys/gt/cur_freq", "new_freq=" + mhz}}); }
    std::vector<std::string> tracedPoints() {
        std::vector<std::string> out;
        // Cuts off the part in parentheses, leaving the TSC, entity and frequency.
        for (const std::string& p : points(harness.writer(), "OS Traced GPU P-state")) out.push_back(p.substr(0, p.find('(')));
        return out;
    }

    // Declared before the plug-in so that it is destroyed after it.
    ReplayHarness harness;
    GraphicsState plugin;
};

// The event at 2000 finds no earlier frequency and publishes nothing. The one at 3000 publishes
// 300, and 600 is left for the stop TSC.
TEST_F(GraphicsPstateRun, TracedEventsCloseTheFrequencyBeforeThem) {
    frequency(2000, "300");
    frequency(3000, "600");
    harness.runDirect(plugin);
    EXPECT_EQ(tracedPoints(), (std::vector<std::string>{"3000: GPU=300", "9000: GPU=600"}));
}

// 0x09 is 9 steps, or 450 MHz, and 0x0C is 12 steps, or 600 MHz. The second sample does not
// replace the seed, so the chain ends with 450.
TEST_F(GraphicsPstateRun, TheFirstSampledFrequencySeedsTheTracedChain) {
    sample(2000, 0x0900);
    sample(3000, 0x0C00);
    harness.runDirect(plugin);
    EXPECT_EQ(tracedPoints(), std::vector<std::string>{"9000: GPU=450"});
    EXPECT_EQ(points(harness.writer(), "Integrated Graphics P-State/Frequency"),
              (std::vector<std::string>{"2000: iGPU=450(1000)", "3000: iGPU=600(1000)"}));
}

TEST_F(GraphicsPstateRun, AFailedReadPublishesZeroAndSeedsNothing) {
    sample(2000, 0xFFFFFFFF);
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer(), "Integrated Graphics P-State/Frequency"),
              std::vector<std::string>{"2000: iGPU=0(1000)"});
    EXPECT_TRUE(tracedPoints().empty());
}

// The sample at 3000 is dropped by its reset, while the one at 4000 keeps its value of 11 steps,
// or 550 MHz. Only the text before the parenthesis is compared for that one, because its reset
// changes the duration argument.
TEST_F(GraphicsPstateRun, ResetsDropOrZeroTheSample) {
    sample(2000, 0x0900);
    sample(3000, 0x0A00);
    sample(4000, 0x0B00);
    harness.addReset(0, 0, 3000, 4);
    harness.addReset(0, 0, 4000, 1);
    harness.runDirect(plugin);
    const std::vector<std::string> got = points(harness.writer(), "Integrated Graphics P-State/Frequency");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "2000: iGPU=450(1000)");
    EXPECT_EQ(got[1].substr(0, got[1].find('(')), "4000: iGPU=550");
}

// The frequency is published at 3000, 4000 and the stop TSC, yet all three points share one
// descriptor.
TEST_F(GraphicsPstateRun, OneStatePerFrequency) {
    frequency(2000, "300");
    frequency(3000, "300");
    frequency(4000, "300");
    harness.runDirect(plugin);
    EXPECT_EQ(plugin.pstate()->frequencyDescriptorCount(), 1u);
}

struct TracedFaultCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* logged;
    // What the traced chain holds once the run is over.
    uint32_t frequencyAfter;
};

class GraphicsPstateTracedFaults : public GraphicsPstateRun, public ::testing::WithParamInterface<TracedFaultCase> {};

TEST_P(GraphicsPstateTracedFaults, AreReported) {
    // A valid event first, so that a fault that keeps the stored frequency can be told from one
    // that overwrites it.
    frequency(2000, "300");
    traced(3000, GetParam().pairs);
    harness.runDirect(plugin);
    EXPECT_NE(harness.takeLog().find(GetParam().logged), std::string::npos);
    EXPECT_EQ(plugin.pstate()->tracedFrequency(), GetParam().frequencyAfter);
}

// A wrong prefix or a second pair is refused before the assignment, so 300 stays. The value "abc"
// passes the prefix test and is stored as 0.
INSTANTIATE_TEST_SUITE_P(
    Payloads, GraphicsPstateTracedFaults,
    ::testing::Values(TracedFaultCase{"no_prefix", {{"p", "freq=600"}}, "invalid/unknown value freq=600", 300},
                      TracedFaultCase{"letters", {{"p", "new_freq=abc"}}, "Failed to extract numeric value of abc", 0},
                      TracedFaultCase{"two_pairs", {{"p", "new_freq=1"}, {"q", "new_freq=2"}},
                                      "received 2 one path, value pairs", 300}),
    [](const ::testing::TestParamInfo<TracedFaultCase>& info) { return std::string(info.param.name); });

TEST_F(GraphicsPstateRun, AShortSampleIsRefused) {
    // These two bytes would be a valid 0x0900 if padded with zeros, but a record shorter than four
    // bytes is refused as a whole.
    harness.addRecord(2000, 0, 0, 0, {0x00, 0x09});
    harness.runDirect(plugin);
    EXPECT_TRUE(points(harness.writer(), "Integrated Graphics P-State/Frequency").empty());
    EXPECT_NE(harness.takeLog().find("holds 2 bytes; 4 expected"), std::string::npos);
}

}  // namespace
