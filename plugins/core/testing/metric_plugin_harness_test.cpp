// The metric plug-in harness drives a plug-in in the engine's order and hands
// it only what a stored collection keeps: a probe plug-in logs every call.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "base/log.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "testing/metric_plugin_harness.h"

namespace {

using hxtest::MetricPluginHarness;

// Answers its set-up with one POLL message (id 3 of metric 9) and one metric record.
class ProbePlugin : public MetricPlugin {
public:
    ProbePlugin() : MetricPlugin("probe-uuid") {}

    // Both objects are handed over as raw pointers that the harness takes into ownership, and they
    // are handed over whatever the answer is. That lets a refusing probe show what the harness
    // keeps and what it drops.
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata&,
                             const FeatureMetadata& feature) override {
        calls.push_back("init " + feature.featureName + " " + feature.platformName);
        auto* message = new pwr::InputMsg("PROBE-READ", getId(), 9, 3);
        // The trigger has to reach the stored message record through the harness's copy of the
        // active trigger's names; the log shows it as POLL=1.
        message->addReadTrigger("POLL");
        msgs.push_back(message);
        auto* record = new pwr::MetricMetadata(getId(), 9);
        for (const auto& [key, value] : initValues) record->addValue(key, value);
        metadata.push_back(record);
        return answer;
    }
    // The dynamic type picks the log line. Records of other kinds add no line, so the expected
    // list holds only the probe's own two records.
    int processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) override {
        if (const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata)) {
            std::string text = "metric";
            for (const auto& [key, value] : metric->getValues()) text += " " + key + "=" + value;
            calls.push_back(text);
        } else if (const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata)) {
            calls.push_back("message " + message->getMsgName() + " " + message->getSwitchName() + " " +
                            std::to_string(message->getPluginID()) + "/" + std::to_string(message->getMetricID()) +
                            "/" + std::to_string(message->getMsgID()) + " POLL=" +
                            std::to_string(message->triggerNames().count("POLL")));
        }
        return 0;
    }
    int initReports(WriterStream*, const pwr::SystemMetadata&) override {
        calls.push_back("initReports");
        return 0;
    }
    int process(const pwr::SystemMetadata&, const hx_driver_msg* msg) override {
        // A null message marks the end of the replay and is logged as "end", so the timestamp is
        // read only from a real record.
        calls.push_back(msg == nullptr ? "end" : "record " + std::to_string(msg->tsc));
        return 0;
    }
    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) override {
        calls.push_back("reset " + std::to_string(static_cast<int>(reason)) + " " + std::to_string(tsc));
        return 1;
    }
    uint8_t pmtDevReset(uint32_t device, uint64_t tsc, const pwr::SystemMetadata&) override {
        calls.push_back("device reset " + std::to_string(device) + " " + std::to_string(tsc));
        return 0;
    }
    int finalizeReports() override {
        calls.push_back("finalizeReports");
        return 0;
    }

    // Result of the set-up; a test that wants a refusal sets it before calling
    // initializeCollection.
    int answer = 0;
    std::vector<std::string> calls;
};

TEST(MetricPluginHarness, DrivesThePluginInTheEnginesOrder) {
    MetricPluginHarness harness;
    ProbePlugin plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "probe", {{"PROBE_KEY", "0x10"}}, "MARTELEM"), 0);
    ASSERT_EQ(harness.capturedMessages().size(), 1u);
    ASSERT_EQ(harness.capturedMetricRecords().size(), 1u);
    // The later record is added first on purpose: the expected calls follow the timestamps, 2000
    // before 3000, and not the order of adding.
    harness.addCounters(3000, 0, 9, 3, {7});
    harness.addCounters(2000, 0, 9, 3, {5});
    harness.addReset(9, 3, 3000, 1);
    // Keyed by timestamp: device 4 is reset at 2000, the time of the first record.
    harness.environment().pmtDeviceResets[2000] = {4};
    harness.run(plugin);
    const int id = harness.pluginId();
    // The metric record comes before the message record because the harness stores the handed-back
    // records first. The message carries the feature name "probe" as its switch name, and 9/3 are
    // its metric and message ids. The device reset at 2000 comes just before the record of that
    // time, while at 3000 the reset, which the probe answers with 1, stands alone and no "record
    // 3000" follows.
    EXPECT_EQ(plugin.calls, (std::vector<std::string>{
                                "init probe MARTELEM", "metric PROBE_KEY=0x10",
                                "message PROBE-READ probe " + std::to_string(id) + "/9/3 POLL=1", "initReports",
                                "device reset 4 2000", "record 2000", "reset 0 3000", "end", "finalizeReports"}));
}

// A refused set-up keeps its messages for inspection but stores no record.
TEST(MetricPluginHarness, RefusedSetUpStoresNothing) {
    MetricPluginHarness harness;
    ProbePlugin plugin;
    // 1 is neither 0 nor 2, the two results the harness accepts, so it returns before storing
    // anything.
    plugin.answer = 1;
    EXPECT_EQ(harness.initializeCollection(plugin, "probe"), 1);
    EXPECT_EQ(harness.capturedMessages().size(), 1u);
    EXPECT_TRUE(harness.metadata().empty());
}

}  // namespace

namespace {

// Packages of two dies each: the cores sit below their die, half the package's cores per die.
TEST(MetricPluginHarness, BuildsDiesBetweenPackagesAndCores) {
    // Two packages with two dies each give 4 dies, and 2 packages x 4 cores x 1 thread give 8
    // threads, so each die holds two cores.
    hxtest::ReplayTopology topology;
    topology.packages = 2;
    topology.coresPerPackage = 4;
    topology.threadsPerCore = 1;
    topology.diesPerPackage = 2;
    topology.model = 0x4C;
    MetricPluginHarness harness(topology);
    const pwr::CPUMetadata* cpu = harness.system().getCPUMetadata();
    // A fatal check, because the pointer is dereferenced in the lines below.
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->model, 0x4C);
    EXPECT_EQ(cpu->getCPUTopology().getNumPackages(), 2u);
    EXPECT_EQ(cpu->getCPUTopology().getNumDies(), 4u);
    std::list<pwr::TNode*> threads;
    cpu->getCPUTopology().getAllThreads(threads);
    ASSERT_EQ(threads.size(), 8u);
    // From a thread, the first parent is its core and the second the die. The last thread of the
    // list is expected in the last die of the last package.
    const pwr::TNode* die = threads.back()->getParent()->getParent();
    EXPECT_EQ(die->getType(), pwr::TOP_DIE);
    // Die ids restart in each package: the last of the four dies has id 1, not 3.
    EXPECT_EQ(die->getID(), 1);
    EXPECT_EQ(die->getParent()->getID(), 1);
}

// Each call hands out only the lines logged since the previous one, on either logger.
TEST(MetricPluginHarness, TakeLogHandsOutFreshLinesOfBothLoggers) {
    MetricPluginHarness harness;
    PW_LOG_TAG("t", pwr::PW_LOG_WARNING, "WARNING: one\n");
    PW_LOG_TAG("t", pwr::PW_LOG_ERROR, "ERROR: two\n");
    // One call joins the lines of both loggers, the warning ahead of the error, and uses them up.
    EXPECT_EQ(harness.takeLog(), "WARNING: one\nERROR: two\n");
    // With only a warning logged since, the earlier error must not come back; this shows that the
    // previous call moved on in both logs.
    PW_LOG_TAG("t", pwr::PW_LOG_WARNING, "WARNING: three\n");
    EXPECT_EQ(harness.takeLog(), "WARNING: three\n");
    // The same check the other way round: only an error is new, and neither earlier warning may
    // reappear.
    PW_LOG_TAG("t", pwr::PW_LOG_ERROR, "ERROR: four\n");
    EXPECT_EQ(harness.takeLog(), "ERROR: four\n");
}

}  // namespace
