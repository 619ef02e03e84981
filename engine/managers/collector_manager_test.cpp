/*
 * Checks how the collector manager picks a collector for a message, filters and configures
 * messages, and routes immediate reads and writes. The fixture registers two fake collectors that
 * both offer MSR, so registration order decides between them. Tests script the fakes' answers,
 * call the manager, then compare its return value with what the fakes recorded. Counters and
 * records carry over between calls within one test, so expectations after a second call build on
 * the first. The partial-collection switch is an environment variable, hence process-wide, and is
 * cleared around every test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "environment/plugin_environment.h"
#include "managers/collector_manager.h"
#include "operations/input_msg.h"
#include "plugins/testing/idle_collector.h"
#include "plugins/plugin_capability.h"
#include "system/system_metadata.h"

namespace {

// An operation with free settings; "BAD" is refused.
class KeyOperation : public pwr::Operation {
public:
    explicit KeyOperation(const std::string& type) : Operation(type) {}
    // A refused key leaves the map untouched and answers -1, which the "refusedKey" case relies
    // on; a repeated key overwrites its earlier value.
    int set(const std::string& key, const std::string& value) override {
        if (key == "BAD") {
            return -1;
        }
        settings[key] = value;
        return 0;
    }
    pwr::OperationMetadata* getOperationMetadata() const override { return nullptr; }
    // The copy takes the settings along, and later changes to it do not reach the original.
    pwr::Operation* clone() const override { return new KeyOperation(*this); }
    std::map<std::string, std::string> settings;
};

// A collector offering operation types, with scripted answers; it records
// what it was given.
class FakeCollector : public IdleCollector {
public:
    // Each type becomes both a capability, whose text ("reads MSR") the usage test expects, and an
    // operation. An empty list gives a collector that offers nothing.
    FakeCollector(const std::string& uuid, std::initializer_list<const char*> types) : IdleCollector(uuid) {
        for (const char* type : types) {
            addCapability(new pwr::PluginCapability(type, std::string("reads ") + type, false));
            addOperation(new KeyOperation(type));
        }
    }
    // Keeps the pointers rather than copies, so tests compare which messages arrived and in what
    // order. The list is replaced on each call while the call counter adds up.
    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata&,
                  std::vector<pwr::Metadata*>&, const std::string&, const std::string&, bool lowOverhead,
                  const std::vector<pwr::HXClockSource*>&, const std::map<int, std::string>&, unsigned) override {
        configured = messages;
        lowOverheadGiven = lowOverhead;
        ++configureCalls;
        return configureAnswer;
    }
    // Counts every question, so a test can tell a message that was accepted from one the manager
    // never asked about.
    bool canCollectMessage(const pwr::InputMsg* message) override {
        ++canCollectCalls;
        return refused.count(message->getName()) == 0;
    }
    // Read answers 7 and write answers 8, so a returned value shows which one ran. Overriding one
    // overload hides the others of that name in the base, hence the using declarations below.
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override {
        record(message);
        results.emplace_back("read", getUUID());
        return 7;
    }
    int doImmediateWrite(const pwr::InputMsg* message) override {
        record(message);
        return 8;
    }
    bool doesSupportLowOverhead() const override { return lowOverhead; }
    using CollectorPlugin::doImmediateRead;
    using CollectorPlugin::doImmediateWrite;

    // Copies the CPU and settings out of the message, so the checks do not depend on how long a
    // message built inside the manager lives.
    void record(const pwr::InputMsg* message) {
        lastCpu = message->getCPU();
        lastSettings.clear();
        for (const pwr::Operation* op : message->getOperations()) {
            // The cast holds because the operations of these tests are KeyOperations; another
            // operation type in a message sent here would break it.
            lastSettings.push_back(static_cast<const KeyOperation*>(op)->settings);
        }
    }

    std::vector<pwr::InputMsg*> configured;
    std::set<std::string> refused;
    // 1 puts the collector in use, 0 leaves it out and -1 fails the whole configuration, as
    // ConfigureAnswersDecideTheThreads shows.
    int configureAnswer = 1;
    int configureCalls = 0;
    int canCollectCalls = 0;
    bool lowOverhead = true;
    bool lowOverheadGiven = false;
    // Stays empty until a read or write arrives, which is how the built-message tests see that the
    // collector was not reached.
    std::string lastCpu;
    std::vector<std::map<std::string, std::string>> lastSettings;
};

// Messages with the same feature and metric number belong to one metric. The order of the types
// matters, since the first one selects the collector.
std::unique_ptr<pwr::InputMsg> message(const std::string& name, const std::string& feature, int metric,
                                       std::initializer_list<const char*> types) {
    auto msg = std::make_unique<pwr::InputMsg>(name, 2, metric, 0);
    msg->setSwitchName(feature);
    for (const char* type : types) {
        msg->addOperation(new KeyOperation(type));
    }
    return msg;
}

class CollectorManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the shell would change which messages are kept.
        unsetenv("PW_ALLOW_PARTIAL_METRIC_COLLECTION");
        m_manager.registerPlugin(&m_first);
        m_manager.registerPlugin(&m_second);
    }
    void TearDown() override { unsetenv("PW_ALLOW_PARTIAL_METRIC_COLLECTION"); }

    int configure(const std::vector<pwr::InputMsg*>& messages, bool lowOverhead = false) {
        std::vector<pwr::Metadata*> metadata;
        return m_manager.configureCollectors(messages, m_system, metadata, "", "", lowOverhead, {}, {}, 100);
    }

    // The collectors are declared before the manager, so they are destroyed after it and its
    // pointers stay valid for its whole life.
    FakeCollector m_first{"1b4e28ba-2fa1-41d2-883f-0016d3cca427", {"MSR", "PCI"}};
    FakeCollector m_second{"1b4e28ba-2fa1-41d2-883f-0016d3cca428", {"MSR", "MMIO", "AGGR-TELEM"}};
    CollectorManager m_manager;
    pwr::SystemMetadata m_system;
};

TEST_F(CollectorManagerTest, FirstRegisteredCollectorOfATypeGetsTheMessages) {
    EXPECT_EQ(m_manager.getCollectorFor_i("MSR", m_system), &m_first);
    EXPECT_EQ(m_manager.getCollectorFor_i("MMIO", m_system), &m_second);
    EXPECT_EQ(m_manager.getCollectorFor_i("NONE", m_system), nullptr);

    // The second message also carries MSR, which the first collector offers, yet its leading MMIO
    // sends it to the second collector.
    auto msr = message("a", "F", 1, {"MSR"}), mmio = message("b", "F", 1, {"MMIO", "MSR"});
    EXPECT_EQ(configure({msr.get(), mmio.get()}), 2);
    EXPECT_EQ(m_first.configured, std::vector<pwr::InputMsg*>{msr.get()});
    EXPECT_EQ(m_second.configured, std::vector<pwr::InputMsg*>{mmio.get()});
    EXPECT_EQ(m_manager.getCollectorsInUse(), (std::set<CollectorPlugin*>{&m_first, &m_second}));
    EXPECT_EQ(m_manager.getThreads().size(), 2u);
}

TEST_F(CollectorManagerTest, AMetricIsCollectedWholeUnlessPartialCollectionIsAllowed) {
    auto kept = message("kept", "G", 2, {"PCI"});
    // These two share feature F and metric 1, so refusing one must drop the other as well; "kept"
    // is a different metric and survives.
    auto a = message("a", "F", 1, {"MSR"}), refused = message("refused", "F", 1, {"MSR"});
    auto orphan = message("orphan", "H", 3, {"NONE"}), empty = message("empty", "E", 4, {});
    m_first.refused = {"refused"};
    const std::vector<pwr::InputMsg*> all = {a.get(), refused.get(), kept.get(), orphan.get(), empty.get()};
    EXPECT_EQ(configure(all), 1);
    EXPECT_EQ(m_first.configured, std::vector<pwr::InputMsg*>{kept.get()});
    // Only the two MSR messages and the PCI one are put to this collector: "orphan" has no
    // collector and "empty" has no operation to choose one by.
    EXPECT_EQ(m_first.canCollectCalls, 3);

    setenv("PW_ALLOW_PARTIAL_METRIC_COLLECTION", "Y", 1);
    EXPECT_EQ(configure(all), 1);
    EXPECT_EQ(m_first.configured, (std::vector<pwr::InputMsg*>{a.get(), refused.get(), kept.get()}));
    // The count is still 3, so with partial collection allowed the collector is not asked at all
    // and even the refused message is passed on.
    EXPECT_EQ(m_first.canCollectCalls, 3);
}

TEST_F(CollectorManagerTest, LowOverheadIsDroppedForAllWhenOneCollectorLacksIt) {
    auto msr = message("a", "F", 1, {"MSR"}), mmio = message("b", "F", 2, {"MMIO"});
    // The first collector still supports the mode, but it must be told false too.
    m_second.lowOverhead = false;
    EXPECT_EQ(configure({msr.get(), mmio.get()}, true), 2);
    EXPECT_FALSE(m_first.lowOverheadGiven);
    EXPECT_FALSE(m_second.lowOverheadGiven);
    EXPECT_FALSE(m_manager.isLowOverheadModeUsed());

    m_system.pollingIntervalUs = 500;
    EXPECT_EQ(configure({msr.get(), mmio.get()}, true), 0);
    // Still one call from the configuration above: with this polling interval the low overhead
    // request ends before any message reaches the collector.
    EXPECT_EQ(m_first.configureCalls, 1);
}

TEST_F(CollectorManagerTest, ConfigureAnswersDecideTheThreads) {
    auto msr = message("a", "F", 1, {"MSR"}), mmio = message("b", "F", 2, {"MMIO"});
    // An answer of 0 drops just this collector, so the total is 1 and the other stays in use.
    m_first.configureAnswer = 0;
    EXPECT_EQ(configure({msr.get(), mmio.get()}), 1);
    EXPECT_EQ(m_manager.getCollectorsInUse(), std::set<CollectorPlugin*>{&m_second});

    m_first.configureAnswer = 1;
    // One failure discards the first collector's success too: the total is 0 and no collector or
    // thread remains.
    m_second.configureAnswer = -1;
    EXPECT_EQ(configure({msr.get(), mmio.get()}), 0);
    EXPECT_TRUE(m_manager.getCollectorsInUse().empty());
    EXPECT_TRUE(m_manager.getThreads().empty());

    // A failed configuration must not block the next one.
    m_second.configureAnswer = 1;
    EXPECT_EQ(configure({msr.get(), mmio.get()}), 2);
}

TEST_F(CollectorManagerTest, ImmediateMessagesGoToTheCollectorOfTheFirstOperation) {
    CollectorManager::Results results;
    auto mmio = message("m", "", 0, {"MMIO", "MSR"}), msr = message("r", "", 0, {"MSR"});
    auto none = message("n", "", 0, {"NONE"}), empty = message("e", "", 0, {});
    EXPECT_EQ(m_manager.doImmediateRead(results, mmio.get(), m_system), 7);
    EXPECT_EQ(m_manager.doImmediateWrite(msr.get(), m_system), 8);
    // Checked before the failing calls below; the single entry carries the second collector's
    // UUID, so the write added nothing.
    EXPECT_EQ(results, (CollectorManager::Results{{"read", m_second.getUUID()}}));
    EXPECT_EQ(m_second.lastSettings.size(), 2u);
    EXPECT_EQ(m_first.lastSettings.size(), 1u);
    EXPECT_EQ(m_manager.doImmediateRead(results, none.get(), m_system), -1);
    EXPECT_EQ(m_manager.doImmediateWrite(none.get(), m_system), -1);
    // A message without operations counts as nothing to do and gives 0, unlike an unknown type,
    // which gives -1.
    EXPECT_EQ(m_manager.doImmediateRead(results, empty.get(), m_system), 0);
    EXPECT_EQ(m_manager.doImmediateWrite(empty.get(), m_system), 0);
}

struct BuiltCase {
    const char* name;
    CollectorManager::Settings settings;
    int readAnswer;
    int writeAnswer;
    const char* cpu;  // empty: the collector is not reached
};

class BuiltImmediate : public CollectorManagerTest, public ::testing::WithParamInterface<BuiltCase> {};

TEST_P(BuiltImmediate, BuildsOneDummyMessage) {
    const BuiltCase& c = GetParam();
    CollectorManager::Results results;
    EXPECT_EQ(m_manager.doImmediateRead(results, "MSR", c.settings, m_system), c.readAnswer);
    EXPECT_EQ(m_first.lastCpu, c.cpu);
    // Cleared so that the write has to set it anew and cannot pass on the value left by the read.
    m_first.lastCpu.clear();
    EXPECT_EQ(m_manager.doImmediateWrite("MSR", c.settings, m_system), c.writeAnswer);
    EXPECT_EQ(m_first.lastCpu, c.cpu);
    if (*c.cpu != '\0') {
        CollectorManager::Settings expected = c.settings;
        // CPU travels in the message and not in the operation: {CPU 2, ADDRESS 0x10} leaves one
        // operation holding only ADDRESS.
        expected.erase("CPU");
        EXPECT_EQ(m_first.lastSettings, std::vector<CollectorManager::Settings>{expected});
    }
}

// A missing or non-numeric CPU becomes "ANY", while "ALL" is not passed on and answers differently
// for read and write. The names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    CollectorManager, BuiltImmediate,
    ::testing::Values(BuiltCase{"cpuNumber", {{"CPU", "2"}, {"ADDRESS", "0x10"}}, 7, 8, "2"},
                      BuiltCase{"noCpu", {{"ADDRESS", "0x10"}}, 7, 8, "ANY"},
                      BuiltCase{"cpuText", {{"CPU", "two"}}, 7, 8, "ANY"},
                      BuiltCase{"allCpus", {{"CPU", "ALL"}}, 1, -1, ""},
                      BuiltCase{"refusedKey", {{"BAD", "1"}}, -1, -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectorManagerTest, BuiltFormsRefuseUnknownTypes) {
    CollectorManager::Results results;
    EXPECT_EQ(m_manager.doImmediateRead(results, "NONE", {}, m_system), -1);
    EXPECT_EQ(m_manager.doImmediateWrite("NONE", {}, m_system), -1);
}

TEST_F(CollectorManagerTest, TelemetryReadsCoverEveryLoadedEndpoint) {
    PluginEnvironment environment;
    PluginEnvironment* saved = g_pluginEnvironment;
    g_pluginEnvironment = &environment;
    // The ids are deliberately unsorted, so the test can tell load order from numeric order.
    for (uint16_t id : {5, 3, 9}) {
        environment.addLoadedPMT(_hx_aggregator_info{0, 0x1234, 64, id, 0, 0});
    }
    // Another GUID, so this endpoint must not appear among the operations.
    environment.addLoadedPMT(_hx_aggregator_info{0, 0x99, 64, 1, 0, 0});
    CollectorManager::Results results;
    EXPECT_EQ(m_manager.doImmediateRead(results, "AGGR-TELEM", {{"GUID", "0x1234"}, {"SAMPLE", "4"}}, m_system), 7);
    // One request grew into three operations in a single message, one for each loaded endpoint
    // with GUID 0x1234.
    ASSERT_EQ(m_second.lastSettings.size(), 3u);
    std::vector<std::string> endpoints;
    for (const auto& settings : m_second.lastSettings) {
        endpoints.push_back(settings.at("ENDPOINT-ID"));
        EXPECT_EQ(settings.at("GUID"), "0x1234");
    }
    EXPECT_EQ(endpoints, (std::vector<std::string>{"5", "3", "9"}));
    EXPECT_EQ(m_manager.doImmediateRead(results, "AGGR-TELEM", {{"GUID", "0x77"}}, m_system), -1);
    // The same unmatched GUID fails a read but not a write, which reaches the collector without
    // needing a loaded endpoint.
    EXPECT_EQ(m_manager.doImmediateWrite("AGGR-TELEM", {{"GUID", "0x77"}}, m_system), 8);
    g_pluginEnvironment = saved;
}

TEST_F(CollectorManagerTest, UsageNumbersEveryCollector) {
    // Offers nothing and so prints no line, yet it still uses up number 1, which is why the third
    // collector shows as [2].
    FakeCollector hidden{"1b4e28ba-2fa1-41d2-883f-0016d3cca429", {}};
    FakeCollector third{"1b4e28ba-2fa1-41d2-883f-0016d3cca42a", {"IPC"}};
    CollectorManager manager;
    manager.registerPlugin(&m_first);
    manager.registerPlugin(&hidden);
    manager.registerPlugin(&third);
    std::ostringstream out;
    manager.getUsage(out, nullptr, m_system, "", false, nullptr);
    // The prefix is 19 spaces, 4 characters of "[0]:" and 17 spaces, 40 in all, so the 40 spaces
    // before PCI line it up under MSR.
    EXPECT_EQ(out.str(), std::string(19, ' ') + "[0]:" + std::string(17, ' ') + "MSR\treads MSR\n" +
                             std::string(40, ' ') + "PCI\treads PCI\n" + std::string(19, ' ') + "[2]:" +
                             std::string(17, ' ') + "IPC\treads IPC\n");
}

}  // namespace
