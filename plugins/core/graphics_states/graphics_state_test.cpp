// Graphics state plug-in: its features, the routing of set-up, metadata and
// samples to the C-state and P-state computations, pending resets, report
// set-up on the first sample (and its retry), and finalisation.
#include <gtest/gtest.h>

#include <cstring>

#include "graphics_states/graphics_state.h"
#include "graphics_states/graphics_test_support.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"

namespace {

using hxtest::ReplayHarness;

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(GraphicsState, OffersTheCStateAndPStateFeatures) {
    GraphicsState plugin;
    EXPECT_EQ(plugin.getUUID(), "d7d3be49-62c8-4f43-bf23-f14b1f099585");
    ASSERT_EQ(plugin.getCapabilities().size(), 2u);
    // The positions follow the addCapability calls in the constructor, C-state first.
    const auto* cstate = dynamic_cast<const pwr::MetricPluginCapability*>(plugin.getCapabilities()[0]);
    const auto* pstate = dynamic_cast<const pwr::MetricPluginCapability*>(plugin.getCapabilities()[1]);
    ASSERT_TRUE(cstate != nullptr && pstate != nullptr);
    EXPECT_EQ(cstate->getName(), "hw-igfx-cstate");
    EXPECT_EQ(cstate->getConfigurationPrefix(), "HW-IGFX-CSTATE");
    EXPECT_EQ(cstate->getMetricId(), 1);
    EXPECT_EQ(pstate->getName(), "hw-igfx-pstate");
    EXPECT_EQ(pstate->getMetricId(), 0);
    for (const char* group : {"gfx-cstate", "hw-gfx-cstate", "gfx-hw", "igfx", "gfx", "sys"}) {
        EXPECT_EQ(cstate->groupNames().count(group), 1u) << group;
    }
    EXPECT_EQ(pstate->groupNames().count("hw-gfx-pstate"), 1u);
    ReplayHarness harness;
    // With igfxCapable at 0 the integrated-GPU requirement is not met, so the feature must not be
    // offered for this system.
    hxtest::setProcessor(harness, 0x8C, false);
    std::vector<pwr::PluginCapability*> found;
    plugin.getCapabilitiesFor(found, "hw-igfx-pstate", harness.system());
    EXPECT_TRUE(found.empty());
}

TEST(GraphicsState, ASampleOfAnotherMetricIsRefusedAndMakesNothing) {
    ReplayHarness harness;
    GraphicsState plugin;
    // The buffer is zeroed, so the metric id set next decides the outcome: 2 matches neither 0 nor
    // 1.
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg), 0);
    auto* msg = reinterpret_cast<hx_driver_msg*>(bytes.data());
    msg->metricId = 2;
    EXPECT_EQ(plugin.process(harness.system(), msg), 1);
    EXPECT_EQ(plugin.cstate(), nullptr);
    EXPECT_EQ(plugin.pstate(), nullptr);
}

TEST(GraphicsState, MetadataIsRoutedByMetricId) {
    ReplayHarness harness;
    // Metric 0 makes the P-state computation, but the name is not the traced one, so the traced id
    // keeps its initial -1.
    harness.addMessage(0, 3, "ANY-NAME", {"POLL"}, {});
    GraphicsState plugin;
    EXPECT_EQ(plugin.processMetadata(harness.system(), harness.metadata()[0]), 0);
    ASSERT_NE(plugin.pstate(), nullptr);
    EXPECT_EQ(plugin.pstate()->tracedMsgId(), -1);
    EXPECT_EQ(plugin.cstate(), nullptr);
    // The second argument is the message id, which must arrive as the traced id.
    harness.addMessage(0, 6, "TRACED-GFX-PSTATE", {"POLL"}, {});
    plugin.processMetadata(harness.system(), harness.metadata()[1]);
    EXPECT_EQ(plugin.pstate()->tracedMsgId(), 6);
    // Metric 7 is not the C-state id, so the record goes to the P-state side and the C-state
    // computation must still be absent.
    harness.addMetricRecord(7, {{"GFX-PSTATE_FREQ-UNIT", "1"}});
    plugin.processMetadata(harness.system(), harness.metadata()[2]);
    EXPECT_EQ(plugin.cstate(), nullptr);
    harness.addMetricRecord(1, {{"HW-IGFX-CSTATE_IP-STRING-NAMES", "Render"}});
    plugin.processMetadata(harness.system(), harness.metadata()[3]);
    ASSERT_NE(plugin.cstate(), nullptr);
}

TEST(GraphicsState, FinalizingWithoutAStreamIsFatal) {
    ReplayHarness harness;
    GraphicsState plugin;
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_NE(harness.takeLog().find("FATAL: Summary stream must be provided\n"), std::string::npos);
}

// A P-state collection on a generic processor: 50 MHz per step of bits 15:8.
class GraphicsStateRun : public ::testing::Test {
protected:
    // The mask picks bits 15:8, so a payload of 0x0900 is step 9, which is 9 * 50 = 450 MHz.
    void SetUp() override {
        hxtest::setProcessor(harness, 0x8C);
        harness.addMetricRecord(0, {{"GFX-PSTATE_FREQ-UNIT", "50000"}, {"GFX-PSTATE_FREQ-MASK", "0xFF00"}});
    }
    // The prefix is 45 characters long, so what remains of each line starts with the timestamp.
    std::vector<std::string> frequencies() {
        std::vector<std::string> out;
        for (const std::string& line : harness.writer().lines) {
            if (line.rfind("point Integrated Graphics P-State/Frequency @", 0) == 0) out.push_back(line.substr(45));
        }
        return out;
    }

    // Declared before the plug-in, so it is destroyed after it.
    ReplayHarness harness;
    GraphicsState plugin;
};

TEST_F(GraphicsStateRun, APendingResetAppliesToTheSampleOfItsTimestampOnly) {
    // Set before the metadata, because the computation is given the id when it is created.
    plugin.setId(harness.pluginId());
    plugin.processMetadata(harness.system(), harness.metadata()[0]);
    plugin.initReports(nullptr, harness.system());
    const std::vector<uint8_t> payload = ReplayHarness::u32s({0x0900});
    // Header and payload share one buffer. The zeroed header leaves the metric id at 0, the
    // P-state.
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + payload.size());
    auto* msg = reinterpret_cast<hx_driver_msg*>(bytes.data());
    std::memcpy(bytes.data() + sizeof(hx_driver_msg), payload.data(), payload.size());
    msg->payloadLength = static_cast<uint16_t>(payload.size());
    // Recorded ahead of the samples: the one at 2000 must not use it up, the one at 3000 must
    // yield no point, and 4000 must be back to normal.
    plugin.reset(Plugin::RESET_STATE_4, 3000, harness.system());
    // A point reaches the writer when the next one is set: the sample at 5000 pushes out the one at 4000.
    for (uint64_t tsc : {2000, 3000, 4000, 5000}) {
        msg->tsc = tsc;
        EXPECT_EQ(plugin.process(harness.system(), msg), 0);
    }
    std::vector<std::string> got;
    // Keeps the timestamp before the colon. 5000 is missing from the expected list because no
    // later sample pushes it out.
    for (const std::string& p : frequencies()) got.push_back(p.substr(0, p.find(':')));
    EXPECT_EQ(got, (std::vector<std::string>{"2000", "4000"}));
}

TEST_F(GraphicsStateRun, ReportsAreMadeOnTheFirstSampleAndRetriedUntilTheyCanBe) {
    harness.clearRecords();
    harness.addRecord(2000, 0, 0, 0, ReplayHarness::u32s({0x0900}));
    harness.addRecord(3000, 0, 0, 0, ReplayHarness::u32s({0x0A00}));
    harness.runDirect(plugin);
    EXPECT_EQ(frequencies().size(), 2u);
    EXPECT_EQ(count(harness.takeLog(), "Encountered error"), 0u);

    ReplayHarness incomplete;
    hxtest::setProcessor(incomplete, 0x8C);
    // There is no FREQ-MASK, so making the reports fails on both samples. Each message is
    // therefore expected twice, which shows that a failure does not set the ready flag.
    incomplete.addMetricRecord(0, {{"GFX-PSTATE_FREQ-UNIT", "50000"}});
    incomplete.addRecord(2000, 0, 0, 0, ReplayHarness::u32s({0x0900}));
    incomplete.addRecord(3000, 0, 0, 0, ReplayHarness::u32s({0x0A00}));
    GraphicsState retrying;
    incomplete.runDirect(retrying);
    const std::string log = incomplete.takeLog();
    EXPECT_EQ(count(log, "Required init values were not received for GPU frequency calculation"), 2u);
    EXPECT_EQ(count(log, "Encountered error"), 2u);
    EXPECT_EQ(incomplete.writer().dump().find("point Integrated Graphics P-State/Frequency"), std::string::npos);
}

TEST_F(GraphicsStateRun, AnotherSetUpOfAFeatureMakesItsReportsAnew) {
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    harness.addRecord(2000, 0, 0, 0, ReplayHarness::u32s({0x0900}));
    harness.runDirect(plugin);
    // Replaces the computation and clears its ready flag. With the flag left set, the next run
    // would feed samples to a computation that has no reports.
    plugin.initializeCollection(msgs, metadata, {{"GFX-PSTATE_FREQ-UNIT", "50000"}}, harness.system(),
                                {"hw-igfx-pstate", ""});
    for (pwr::Metadata* record : metadata) delete record;
    harness.runDirect(plugin);
    // One point from each of the two runs of the single sample.
    EXPECT_EQ(frequencies().size(), 2u);
}

}  // namespace
