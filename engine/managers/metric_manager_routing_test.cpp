#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/test_loggers.h"
#include "environment/plugin_environment.h"
#include "managers/metric_manager.h"
#include "managers/testing/recording_plugins.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"

namespace {

using hxtest::rawRecord;
using Strings = std::vector<std::string>;

const char* const c_uuidA = "11111111-1111-4111-8111-111111111111";
const char* const c_uuidB = "22222222-2222-4222-8222-222222222222";
const char* const c_uuidUnloaded = "33333333-3333-4333-8333-333333333333";

// System record payload: event in the low 16 bits, cancel flag in the high 16 bits.
std::vector<uint8_t> systemEvent(uint16_t event, uint16_t cancel = 0) {
    return {static_cast<uint8_t>(event), static_cast<uint8_t>(event >> 8), static_cast<uint8_t>(cancel),
            static_cast<uint8_t>(cancel >> 8)};
}

std::unique_ptr<pwr::MsgMetadata> message(int plugin, const std::string& switchName, const std::string& op,
                                          uint32_t size) {
    auto msg = std::make_unique<pwr::MsgMetadata>(plugin, 0, 0);
    msg->setSwitchName(switchName);
    msg->setMsgName("MSG" + std::to_string(plugin));
    msg->addOperation(std::make_unique<pwr::OperationMetadata>("X_" + switchName, op, size));
    return msg;
}

class MetricManagerRouting : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        g_pluginEnvironment = &m_environment;
        m_manager.registerPlugin(&m_a);
        m_manager.registerPlugin(&m_b);
        m_system.pluginIds = {{m_a.getId(), c_uuidA}, {m_b.getId(), c_uuidB}, {5, c_uuidUnloaded}};
        m_system.startTsc = 100;
        m_system.stopTsc = 1000;
        m_system.clockFreqMHz = 1000.0f;
        for (int plugin : {0, m_a.getId(), m_b.getId(), 5}) {
            m_owned.push_back(message(plugin, "S" + std::to_string(plugin), "MSR", 8));
            m_metadata.push_back(m_owned.back().get());
        }
        m_buffer = hxtest::makeBuffer(2);
    }
    void TearDown() override { g_pluginEnvironment = m_saved; }

    void put(uint64_t tsc, uint16_t cpu, uint8_t plugin, const std::vector<uint8_t>& payload = {0x1f, 0, 0, 0, 0, 0, 0, 0}) {
        const auto bytes = rawRecord(tsc, cpu, plugin, 0, 0, payload);
        ASSERT_EQ(m_buffer->put_msg(hxtest::asMsg(bytes), cpu), 0);
    }
    int run(const Strings& dump = {}, bool perMessage = false) {
        return m_manager.process(nullptr, *m_buffer, m_system, m_metadata, m_resultPath, dump, perMessage);
    }
    uint8_t a() const { return static_cast<uint8_t>(m_a.getId()); }
    uint8_t b() const { return static_cast<uint8_t>(m_b.getId()); }

    PluginEnvironment m_environment;
    PluginEnvironment* m_saved = nullptr;
    Strings m_log;
    hxtest::RecordingMetric m_a{c_uuidA, "A", m_log};
    hxtest::RecordingMetric m_b{c_uuidB, "B", m_log};
    MetricManager m_manager;
    pwr::SystemMetadata m_system;
    std::vector<std::unique_ptr<pwr::MsgMetadata>> m_owned;
    std::vector<pwr::Metadata*> m_metadata;
    std::unique_ptr<pwr::HXBuffer> m_buffer;
    std::string m_resultPath = std::string(std::getenv("TMPDIR")) + "/routing_result";
};

TEST_F(MetricManagerRouting, RecordsReachTheirPluginsInTimeOrderInsideTheWindowWithResetsRecordedFirst) {
    put(99, 0, a());     // before the window
    put(100, 0, a());    // first tick of the window
    put(120, 1, b());
    put(150, 1, 0, systemEvent(1));
    put(200, 0, a());    // first record of A after the system event: a reset
    put(300, 1, 5);      // plug-in no longer loaded
    put(400, 1, 9);      // plug-in without metadata
    put(1000, 1, b());   // last tick of the window
    put(1001, 0, a());   // after the window
    ASSERT_EQ(run(), 0);
    const Strings expected = {"A metadata", "B metadata", "A init", "B init", "A @100", "B @120",
                              "A reset 1 @200", "A @200", "B reset 1 @1000", "B @1000", "A end", "A finalize", "B end", "B finalize"};
    EXPECT_EQ(m_log, expected);
    EXPECT_EQ(m_environment.systemStates, (std::map<uint64_t, uint32_t>{{150, 4}}));
}

// Records of plug-in ids that no metadata describes (a damaged file) are left out, counted
// as they are and told once; when they are all a result holds, nothing usable is left.
TEST_F(MetricManagerRouting, RecordsOfUndescribedPluginIdsAreCountedAndTold) {
    hxtest::RecordingLogger errors;
    m_environment.errorLogger = &errors;
    put(100, 0, a());
    put(200, 1, 254, {1, 2, 3});
    put(300, 0, 254);
    put(400, 1, 9, {});
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata", "A init", "A @100", "A end", "A finalize"}));
    EXPECT_EQ(errors.all(), "ERROR: The result file " + m_resultPath +
                                " is damaged; left out: 3 records (56 bytes) name plug-in ids that the metadata does "
                                "not describe (9, 254).\n");

    m_buffer = hxtest::makeBuffer(1);
    put(300, 0, 254);
    EXPECT_EQ(run(), -1);
    EXPECT_NE(errors.all().find("ERROR: Nothing usable could be read from the result file " + m_resultPath +
                                ": 1 records (23 bytes) name plug-in ids that the metadata does not describe (254).\n"),
              std::string::npos)
        << errors.all();
    m_environment.errorLogger = nullptr;
}

TEST_F(MetricManagerRouting, EmptyBufferInitialisesNoPlugin) {
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata"}));
}

TEST_F(MetricManagerRouting, PluginWhoseReportsFailGetsNoRecordsAndNoEnd) {
    m_a.initAnswer = 1;
    put(100, 0, a());
    put(110, 0, b());
    put(120, 0, a());
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata", "A init", "B init", "B @110", "B end", "B finalize"}));
}

TEST_F(MetricManagerRouting, ResetStateOfOneResultDoesNotLeakIntoTheNext) {
    put(150, 1, 0, systemEvent(3));
    put(200, 0, a());
    put(300, 0, a());
    ASSERT_EQ(run(), 0);
    m_log.clear();
    m_buffer = hxtest::makeBuffer(1);
    put(200, 0, a());
    put(300, 0, a());
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata", "A init", "A @200", "A @300", "A end", "A finalize"}));
}

TEST_F(MetricManagerRouting, DumpWritesMetadataAndOneLinePerSelectedRecord) {
    put(100, 3, a(), {0x1f, 0, 0, 0, 0, 0, 0, 0});
    put(120, 1, b(), {0x2a, 0, 0, 0, 0, 0, 0, 0});
    put(1001, 0, a(), {0x01, 0, 0, 0, 0, 0, 0, 0});  // dumped although outside the window
    ASSERT_EQ(run({"S" + std::to_string(a())}), 0);

    std::ifstream in(m_resultPath + ".org");
    std::stringstream text;
    text << in.rdbuf();
    const std::string dashes(47, '-');
    std::ostringstream expected;
    expected << dashes << "\nDumping SYSTEM metadata\n" << dashes << '\n' << m_system;
    expected << dashes << "\nDumping MSG and METRIC metadata\n" << dashes << '\n' << *m_owned[1];
    expected << dashes << "\nDumping RAW Messages\n" << dashes << '\n';
    const std::string tag = "S" + std::to_string(a()) + "::MSG" + std::to_string(a());
    expected << "3\t100\t" << tag << "  0x1f\n" << "0\t1001\t" << tag << "  0x1\n";
    EXPECT_EQ(text.str(), expected.str());
}

// Metadata whose operation size no longer fits the records (a changed byte) leaves every
// record on its own line, with its payload's bytes, and says so once.
TEST_F(MetricManagerRouting, DumpOfRecordsThatDoNotFitTheirMetadataKeepsOneLineEach) {
    hxtest::RecordingLogger errors;
    m_environment.errorLogger = &errors;
    m_owned[1] = message(a(), "S" + std::to_string(a()), "MSR", 16);
    m_metadata[1] = m_owned[1].get();
    put(100, 3, a(), {0x1f, 0, 0, 0, 0, 0, 0, 0});
    put(120, 1, a(), {0x2a, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(run({"ALL"}), 0);
    m_environment.errorLogger = nullptr;

    std::ifstream in(m_resultPath + ".org");
    std::vector<std::string> records;
    bool raw = false;
    for (std::string line; std::getline(in, line);) {
        if (raw && line.rfind("---", 0) != 0) {
            records.push_back(line);
        }
        raw = raw || line == "Dumping RAW Messages";
    }
    const std::string tag = "S" + std::to_string(a()) + "::MSG" + std::to_string(a());
    EXPECT_EQ(records, (Strings{"3\t100\t" + tag + "  [payload of 8 bytes does not fit its operations: 1f 00 00 00 00 00 00 00]",
                                "1\t120\t" + tag + "  [payload of 8 bytes does not fit its operations: 2a 00 00 00 00 00 00 00]"}));
    EXPECT_EQ(errors.all(), "ERROR: 2 records in the raw dump " + m_resultPath +
                                ".org have payloads that do not fit the operations their message's metadata describes "
                                "(the metadata may be damaged); their lines show the payload bytes.\n");
}

TEST_F(MetricManagerRouting, DumpIsNotWrittenThroughALinkAtItsPath) {
    const std::string target = m_resultPath + "_victim";
    const std::string dump = m_resultPath + ".org";
    std::ofstream(target) << "precious";
    std::remove(dump.c_str());
    ASSERT_EQ(symlink(target.c_str(), dump.c_str()), 0);
    put(100, 3, a());
    EXPECT_EQ(run({"ALL"}), 0);
    std::remove(dump.c_str());
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "precious");
    EXPECT_NE(std::find(m_log.begin(), m_log.end(), "A @100"), m_log.end()) << "records are routed without the dump";
}

TEST_F(MetricManagerRouting, ContinuousRoadInitialisesOncePerCollectionAndFinalisesAtTheEnd) {
    m_system.activeMetricPluginIds = {static_cast<uint32_t>(a()) << 8};
    for (int collection = 0; collection < 2; ++collection) {
        m_log.clear();
        for (uint64_t period = 0; period < 2; ++period) {
            m_buffer = hxtest::makeBuffer(1);
            put(10 + period, 0, a());
            put(20 + period, 0, b());  // not an active metric
            ASSERT_EQ(m_manager.processContinuous(nullptr, *m_buffer, m_system, m_metadata, period == 1), 0);
        }
        EXPECT_EQ(m_log, (Strings{"A metadata", "A init", "A @10", "A @11", "A finalize"}));
    }
}

TEST_F(MetricManagerRouting, ContinuousPluginWhoseReportsFailIsLeftOut) {
    m_system.activeMetricPluginIds = {static_cast<uint32_t>(a()) << 8};
    m_a.initAnswer = 1;
    for (int period = 0; period < 2; ++period) {
        m_buffer = hxtest::makeBuffer(1);
        put(10, 0, a());
        EXPECT_EQ(m_manager.processContinuous(nullptr, *m_buffer, m_system, m_metadata, false), period == 0 ? -1 : 0);
    }
    EXPECT_EQ(m_log, (Strings{"A metadata", "A init"}));
}

}  // namespace
