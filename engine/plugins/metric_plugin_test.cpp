/*
 * Checks how MetricPlugin decides between processing and dropping a record, and how it answers for
 * metadata and for the help display type. A scripted double logs the callbacks it gets and returns
 * preset answers, so tests can compare the result code with the calls behind it. The fixture puts
 * its own environment behind the global g_pluginEnvironment, and tests steer processMessage by
 * filling that environment's reset tables before the call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "environment/plugin_environment.h"
#include "operations/input_msg.h"
#include "plugins/metric_plugin.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"

namespace {

class ScriptedMetricPlugin : public MetricPlugin {
public:
    ScriptedMetricPlugin() : MetricPlugin("00000000-0000-0000-0000-000000000000") {}
    int initReports(WriterStream*, const pwr::SystemMetadata&) override { return 0; }
    int finalizeReports() override { return 0; }
    int process(const pwr::SystemMetadata&, const hx_driver_msg* msg) override {
        // Keeps the pointer without reading through it, so a null record can be logged too.
        processed.push_back(msg);
        return processAnswer;
    }
    uint8_t reset(ResetReason reason, uint64_t, const pwr::SystemMetadata&) override {
        reasons.push_back(reason);
        return resetAnswer;
    }
    uint8_t pmtDevReset(uint32_t device, uint64_t, const pwr::SystemMetadata&) override {
        devices.push_back(device);
        // Device 9 is the one that objects: 2 stops the record, 1 lets it through.
        return device == 9 ? 2 : 1;
    }

    std::vector<const hx_driver_msg*> processed;
    std::vector<int> reasons;
    std::vector<uint32_t> devices;
    int processAnswer = 0;
    // With 1 a reset drops the record; a test sets 0 to let the record go on to process.
    uint8_t resetAnswer = 1;
};

class MetricPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        g_pluginEnvironment = &m_environment;
        // The 1000 and the 3, 4, 5 have to agree with the key in recordReset, or the reset look-up
        // would miss this record.
        m_msg = hx_driver_msg{1000, 0, 3, 4, 5, 0};
    }
    // Without this the global would still point at the fixture's environment after the fixture is
    // destroyed.
    void TearDown() override { g_pluginEnvironment = m_saved; }
    void recordReset(uint32_t code) { m_environment.resetRecords[reset_record_t{3, 4, 5, 1000}] = code; }

    PluginEnvironment m_environment;
    PluginEnvironment* m_saved = nullptr;
    hx_driver_msg m_msg{};
    pwr::SystemMetadata m_system;
    ScriptedMetricPlugin m_plugin;
};

TEST_F(MetricPluginTest, ResetCodesBecomeReasonsAndDropTheRecord) {
    // Pairs are (reset code, expected reason): 1, 4 and 5 give 0, 1 and 2, while 2, 3, 6 and 40
    // all give RESET_OTHER, which is 5.
    const std::vector<std::pair<uint32_t, int>> table = {{1, 0}, {2, 5}, {3, 5}, {4, 1}, {5, 2}, {6, 5}, {40, 5}};
    for (const auto& row : table) {
        m_plugin.reasons.clear();
        recordReset(row.first);
        EXPECT_EQ(m_plugin.processMessage(m_system, &m_msg), MetricPlugin::c_droppedByReset) << row.first;
        EXPECT_EQ(m_plugin.reasons, std::vector<int>{row.second}) << row.first;
    }
    EXPECT_TRUE(m_plugin.processed.empty());
}

TEST_F(MetricPluginTest, AcceptedResetAndNoResetReachProcess) {
    m_plugin.resetAnswer = 0;
    recordReset(1);
    EXPECT_EQ(m_plugin.processMessage(m_system, &m_msg), MetricPlugin::c_processed);
    m_plugin.processAnswer = 7;
    // An empty table guarantees that the second call finds no reset, so reasons stays at the one
    // entry from the first call.
    m_environment.resetRecords.clear();
    EXPECT_EQ(m_plugin.processMessage(m_system, &m_msg), MetricPlugin::c_processFailed);
    EXPECT_EQ(m_plugin.processed.size(), 2u);
    EXPECT_EQ(m_plugin.reasons.size(), 1u);
}

TEST_F(MetricPluginTest, DeviceResetOfTwoOrMoreStopsTheRecord) {
    m_environment.pmtDeviceResets[1000] = {1, 2};
    EXPECT_EQ(m_plugin.processMessage(m_system, &m_msg), MetricPlugin::c_processed);
    m_environment.pmtDeviceResets[1000] = {1, 9, 3};
    EXPECT_EQ(m_plugin.processMessage(m_system, &m_msg), MetricPlugin::c_droppedByDeviceReset);
    // Devices are asked in list order, and the 2 from device 9 ends the walk, so device 3 is
    // missing here.
    EXPECT_EQ(m_plugin.devices, (std::vector<uint32_t>{1, 2, 1, 9}));
    EXPECT_EQ(m_plugin.processed.size(), 1u);
}

TEST_F(MetricPluginTest, NullRecordSkipsResetChecks) {
    recordReset(1);
    // If a null record were looked up under key 0, device 9 would be asked and would stop it.
    m_environment.pmtDeviceResets[0] = {9};
    EXPECT_EQ(m_plugin.processMessage(m_system, nullptr), MetricPlugin::c_processed);
    m_plugin.processAnswer = 1;
    EXPECT_EQ(m_plugin.processMessage(m_system, nullptr), MetricPlugin::c_processFailed);
    EXPECT_TRUE(m_plugin.reasons.empty());
    EXPECT_TRUE(m_plugin.devices.empty());
}

TEST_F(MetricPluginTest, MetadataOfOtherTypesIsRefused) {
    pwr::MsgMetadata message(1, 2, 3);
    EXPECT_EQ(m_plugin.processMetadata(m_system, &message), 0);
    EXPECT_EQ(m_plugin.processMetadata(m_system, &m_system), -1);
    EXPECT_EQ(m_plugin.processMetadata(m_system, nullptr), -1);
}

class MessageMakingPlugin : public ScriptedMetricPlugin {
public:
    // Adds the scripted number of messages even when the answer is negative, and keeps no pointer
    // to them.
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>&, const KeyValues&,
                             const pwr::SystemMetadata&, const FeatureMetadata&) override {
        for (int i = 0; i < messages; ++i) {
            msgs.push_back(new pwr::InputMsg("M"));
        }
        return answer;
    }
    int messages = 0;
    int answer = 0;
};

// Default initialization gives type 1, two messages with answer 0 give type 0, and a failing
// answer of -1 gives type 2 although the messages were made.
TEST_F(MetricPluginTest, DynamicHelpDisplayTypeFollowsInitialization) {
    EXPECT_EQ(m_plugin.getDynamicHelpDisplayType({}, m_system, {}), 1);
    MessageMakingPlugin plugin;
    plugin.messages = 2;
    EXPECT_EQ(plugin.getDynamicHelpDisplayType({}, m_system, {"F", "P"}), 0);
    plugin.answer = -1;
    EXPECT_EQ(plugin.getDynamicHelpDisplayType({}, m_system, {"F", "P"}), 2);
}

}  // namespace
