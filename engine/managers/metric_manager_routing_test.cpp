#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/test_loggers.h"
#include "child_process.h"
#include "file_access_override.h"
#include "removal_began.h"
#include "environment/plugin_environment.h"
#include "managers/metric_manager.h"
#include "managers/testing/recording_plugins.h"
#include "resultfile/collection_descriptor.h"
#include "resultfile/record_census.h"
#include "resultfile/result_file_io.h"
#include "resultfile/section_test_util.h"
#include "resultfile/temp_section.h"
#include "system/message_metadata.h"
#include "system/platform_metadata.h"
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

// The log with the function named in the per-record lines (as the compiler writes its
// signature) replaced by "<f>".
std::string withoutSignature(std::string log) {
    for (const char* end : {" ignoring corrupt message", " Corrupt msg: "}) {
        for (size_t at = log.find(end); at != std::string::npos; at = log.find(end, at + 1)) {
            const size_t error = log.rfind("ERROR: ", at);
            const size_t warning = log.rfind("WARNING: ", at);
            const size_t start = error != std::string::npos && (warning == std::string::npos || error > warning)
                                     ? error + 7
                                     : warning + 9;
            if (log.substr(start, at - start).find("MetricManager::process") != std::string::npos) {
                log.replace(start, at - start, "<f>");
                at = start + 3;
            }
        }
    }
    return log;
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
    // A result of nothing but one record of `plugin` that is left out holds nothing usable:
    // the run fails and the error line gives the reason, `why`.
    // The error log of that run.
    std::string expectLoneLeftOutRecordFails(uint64_t tsc, uint8_t plugin, const std::string& why) {
        hxtest::RecordingLogger errors;
        m_environment.errorLogger = &errors;
        m_buffer = hxtest::makeBuffer(1);
        put(tsc, 0, plugin);
        EXPECT_EQ(run(), -1);
        EXPECT_NE(errors.all().find("ERROR: Nothing usable could be read from the result file " + m_resultPath +
                                    ": 1 records (23 bytes) " + why),
                  std::string::npos)
            << errors.all();
        m_environment.errorLogger = nullptr;
        return errors.all();
    }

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

// A plug-in told of each read before its metadata, once however many ids it holds.
class ReadRecordingMetric : public hxtest::RecordingMetric {
public:
    ReadRecordingMetric(const std::string& uuid, Strings& log) : RecordingMetric(uuid, "R", log), m_reads(log) {}
    void beginResultRead() override { m_reads.push_back("R read"); }

private:
    Strings& m_reads;
};

// Every read of a result (a collection post-processed again reads it again) begins
// anew for each plug-in, before the read's metadata reaches it.
TEST_F(MetricManagerRouting, EveryReadBeginsAnewForEachPluginBeforeItsMetadata) {
    const char* const uuid = "44444444-4444-4444-8444-444444444444";
    ReadRecordingMetric plugin(uuid, m_log);
    m_manager.registerPlugin(&plugin);
    const auto id = static_cast<uint8_t>(plugin.getId());
    m_system.pluginIds[plugin.getId()] = uuid;
    m_owned.push_back(message(plugin.getId(), "R", "MSR", 8));
    m_metadata.push_back(m_owned.back().get());
    put(100, 0, id);
    for (int read = 1; read <= 2; ++read) {
        SCOPED_TRACE("read " + std::to_string(read));
        m_log.clear();
        ASSERT_EQ(run(), 0);
        const auto begun = std::find(m_log.begin(), m_log.end(), "R read");
        EXPECT_EQ(std::count(m_log.begin(), m_log.end(), "R read"), 1);
        EXPECT_LT(begun, std::find(m_log.begin(), m_log.end(), "R metadata"));
        EXPECT_NE(std::find(m_log.begin(), m_log.end(), "R @100"), m_log.end());
    }
    m_manager.unregisterPlugin(&plugin);
}

// A result whose records all lie outside its collection's time window gives its
// plug-ins nothing: post-processing it would write nothing, so it fails and says why.
TEST_F(MetricManagerRouting, RecordsAllOutsideTheWindowHoldNothingUsable) {
    hxtest::RecordingLogger errors;
    m_environment.errorLogger = &errors;
    put(99, 0, a());
    put(1001, 1, b());
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(errors.all(), "ERROR: Nothing usable could be read from the result file " + m_resultPath +
                                ": 2 records (46 bytes) lie outside the collection's time window (" +
                                std::to_string(a()) + ", " + std::to_string(b()) + ").\n");
    m_environment.errorLogger = nullptr;
}

// Records of plug-in ids that no metadata describes (a damaged file) are left out: each one
// is warned about in the first pass (level 2) and, without a plug-in of its id, is a corrupt
// message in the second (level 1); the loss is also counted and told once. When they are all a
// result holds, nothing usable is left.
TEST_F(MetricManagerRouting, RecordsOfUndescribedPluginIdsAreToldOneByOneAndCounted) {
    hxtest::RecordingLogger errors;
    hxtest::RecordingLogger warnings;
    m_environment.errorLogger = &errors;
    m_environment.outputLogger = &warnings;
    m_environment.debugLevel = 2;
    put(100, 0, a());
    put(200, 1, 254, {1, 2, 3});
    put(300, 0, 254);
    put(400, 1, 9, {});
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata", "A init", "A @100", "A end", "A finalize"}));
    EXPECT_EQ(withoutSignature(warnings.all()),
              "WARNING: <f> ignoring corrupt message for unexpected sid 254\n"
              "WARNING: <f> ignoring corrupt message for unexpected sid 254\n"
              "WARNING: <f> ignoring corrupt message for unexpected sid 9\n");
    EXPECT_EQ(withoutSignature(errors.all()),
              "ERROR: The result file " + m_resultPath +
                  " is damaged; left out: 3 records (56 bytes) name plug-in ids that the metadata does not describe "
                  "(9, 254).\n"
                  "ERROR: <f> Corrupt msg: plugin id 254, metric id 0, msg id 0\n"
                  "ERROR: <f> Corrupt msg: plugin id 254, metric id 0, msg id 0\n"
                  "ERROR: <f> Corrupt msg: plugin id 9, metric id 0, msg id 0\n");
    m_environment.outputLogger = nullptr;
    m_environment.debugLevel = 1;

    const std::string lone =
        expectLoneLeftOutRecordFails(300, 254, "name plug-in ids that the metadata does not describe (254).\n");
    EXPECT_EQ(withoutSignature(lone).rfind("ERROR: <f> Corrupt msg: plugin id 254, metric id 0, msg id 0\n", 0), 0u)
        << lone;
}

// Metadata no plug-in gets (an id without a plug-in) or its plug-in refuses would leave that
// plug-in's tables short without a word: both are counted and told once.
TEST_F(MetricManagerRouting, MetadataNoPluginCanTakeIsCountedAndTold) {
    hxtest::RecordingLogger errors;
    m_environment.errorLogger = &errors;
    m_owned.push_back(message(77, "S77", "MSR", 8));
    m_metadata.push_back(m_owned.back().get());
    m_b.metadataAnswer = 1;
    put(100, 0, a());
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata", "A init", "A @100", "A end", "A finalize"}));
    EXPECT_EQ(errors.all(), "ERROR: The result file " + m_resultPath + " is damaged; left out: 1 metadata records "
                            "name plug-in ids that no plug-in of the result takes (77); 1 metadata records could not "
                            "be used by their plug-ins (plug-in id " + std::to_string(b()) + ": UUID " + c_uuidB +
                            ").\n");
    m_environment.errorLogger = nullptr;
}

// An operation record that stands on its own (a feature's register value stored at set-up)
// names no plug-in: it is no damage and no plug-in is handed it.
TEST_F(MetricManagerRouting, AStandAloneOperationRecordIsNoDamage) {
    hxtest::RecordingLogger errors;
    m_environment.errorLogger = &errors;
    const auto operation = std::make_unique<pwr::OperationMetadata>("HWP_ENABLE", "1", 0);
    m_metadata.push_back(operation.get());
    put(100, 0, a());
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata", "A init", "A @100", "A end", "A finalize"}));
    EXPECT_EQ(errors.all(), "");
    m_environment.errorLogger = nullptr;
}

TEST_F(MetricManagerRouting, EmptyBufferInitialisesNoPlugin) {
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata"}));
}

// Its records are left out, counted and told once; when they are all a result holds,
// nothing usable is left.
TEST_F(MetricManagerRouting, PluginWhoseReportsFailGetsNoRecordsAndNoEnd) {
    hxtest::RecordingLogger errors;
    m_environment.errorLogger = &errors;
    m_a.initAnswer = 1;
    put(100, 0, a());
    put(110, 0, b());
    put(120, 0, a(), {1, 2, 3});
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata", "A init", "B init", "B @110", "B end", "B finalize"}));
    const std::string left = "2 records (41 bytes) belong to plug-ins that could not start their reports from the "
                             "file's metadata (plug-in id " + std::to_string(a()) + ": UUID " + m_a.getUUID() + ")";
    EXPECT_EQ(errors.all(), "ERROR: The result file " + m_resultPath + " is damaged; left out: " + left + ".\n");
    expectLoneLeftOutRecordFails(100, a(), "belong to plug-ins that could not start their reports");
}

// Records their plug-in refuses are left out as well: counted, told once, and a result of
// nothing else fails. Records a reset drops are meant to go and are not told.
TEST_F(MetricManagerRouting, RecordsThePluginRefusesAreCountedAndTold) {
    hxtest::RecordingLogger errors;
    m_environment.errorLogger = &errors;
    m_a.processAnswer = 1;
    m_b.resetAnswer = 1;
    put(100, 0, a());
    put(102, 0, b());
    put(105, 1, 0, systemEvent(1));
    put(110, 0, b());
    put(120, 0, a(), {1, 2, 3});
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(m_log, (Strings{"A metadata", "B metadata", "A init", "B init", "A @100", "B @102", "B reset 1 @110",
                              "A reset 1 @120", "A @120", "A end", "A finalize", "B end", "B finalize"}));
    EXPECT_EQ(errors.all(), "ERROR: The result file " + m_resultPath + " is damaged; left out: 2 records (41 bytes) "
                            "could not be used by their plug-ins (plug-in id " + std::to_string(a()) + ": UUID " +
                            m_a.getUUID() + ").\n");
    expectLoneLeftOutRecordFails(100, a(), "could not be used by their plug-ins");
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

// A symbolic link at the dump's path leads the dump to the file it points at, which it
// replaces whole, as an open of the path for writing (truncated) writes it; the link stays.
TEST_F(MetricManagerRouting, DumpIsWrittenThroughALinkAtItsPath) {
    const std::string target = m_resultPath + "_target";
    const std::string dump = m_resultPath + ".org";
    std::ofstream(target) << "earlier";
    std::remove(dump.c_str());
    ASSERT_EQ(symlink(target.c_str(), dump.c_str()), 0);
    put(100, 3, a());
    EXPECT_EQ(run({"ALL"}), 0);
    struct stat status {};
    EXPECT_TRUE(lstat(dump.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) << "the link stays";
    std::remove(dump.c_str());
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("earlier"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nDumping RAW Messages\n"), std::string::npos) << text.str();
    std::remove(target.c_str());
    EXPECT_NE(std::find(m_log.begin(), m_log.end(), "A @100"), m_log.end());
}

// What stands at the dump's path and may not be opened for writing (a folder, a file this
// thread may not write) is left as it is: the warning names the dump, and the records are
// routed without it.
TEST_F(MetricManagerRouting, DumpIsNotMadeOverWhatCannotBeOpenedForWriting) {
    const std::string dump = m_resultPath + ".org";
    hxtest::RecordingLogger output;
    m_environment.debugLevel = 2;
    m_environment.outputLogger = &output;
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "read-only file");
        std::remove(dump.c_str());
        if (folder) {
            ASSERT_EQ(mkdir(dump.c_str(), 0700), 0);
        } else {
            std::ofstream(dump) << "earlier";
            ASSERT_EQ(chmod(dump.c_str(), 0444), 0);
        }
        m_log.clear();
        m_buffer = hxtest::makeBuffer(2);
        put(100, 3, a());
        {
            const hxtest::FileAccessOverrideDropped permissionsBind;
            EXPECT_EQ(run({"ALL"}), 0);
        }
        EXPECT_NE(output.all().find("WARNING: told to dump original samples, but couldn't open file " + dump +
                                    " for writing!\n"),
                  std::string::npos)
            << output.all();
        EXPECT_NE(std::find(m_log.begin(), m_log.end(), "A @100"), m_log.end()) << "records are routed without the dump";
        if (folder) {
            EXPECT_EQ(rmdir(dump.c_str()), 0) << "the folder is left, empty";
        } else {
            std::ifstream in(dump);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), "earlier");
            std::remove(dump.c_str());
        }
    }
    m_environment.outputLogger = nullptr;
}

// A dump that outgrows the file-size limit is not left cut under its name: the error line
// names it and says why.
TEST_F(MetricManagerRouting, DumpBeyondTheFileSizeLimitIsToldAndAbsent) {
    const std::string dump = m_resultPath + ".org";
    std::remove(dump.c_str());
    for (uint64_t i = 0; i < 800; ++i) {
        put(100 + i, static_cast<uint16_t>(i % 4), a());
    }
    const auto body = [&] {
        hxtest::RecordingLogger errors;
        m_environment.errorLogger = &errors;
        run({"ALL"});
        const std::string expected = "ERROR: The raw-record dump " + dump + " could not be written: File too large.\n";
        if (errors.all().find(expected) == std::string::npos) {
            std::fprintf(stderr, "%s", errors.all().c_str());
            return 1;
        }
        return 0;
    };
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runUnderFileSizeLimit(8 << 10, body, &child));
    std::ifstream cut(dump);
    EXPECT_FALSE(cut.good()) << "no cut dump under its name";
    std::ifstream staged(dump + "." + std::to_string(child) + ".part");
    EXPECT_FALSE(staged.good());
}

// Once a signal's removal began (another thread of the process took it), the dump is
// not made: the warning names it, and the records are routed without it.
TEST_F(MetricManagerRouting, DumpIsNotMadeOnceASignalsRemovalBegan) {
    const std::string dump = m_resultPath + ".org";
    std::remove(dump.c_str());
    put(100, 3, a());
    const auto body = [&] {
        hxtest::RecordingLogger output;
        hxtest::RecordingLogger errors;
        m_environment.debugLevel = 2;
        m_environment.outputLogger = &output;
        m_environment.errorLogger = &errors;
        const bool routed = run({"ALL"}) == 0 && std::find(m_log.begin(), m_log.end(), "A @100") != m_log.end();
        const std::string log = output.all() + errors.all();
        const std::string told = "WARNING: told to dump original samples, but couldn't open file " + dump +
                                 " for writing!\n";
        if (routed && log.find(told) != std::string::npos) {
            return 0;
        }
        std::fprintf(stderr, "routed: %d\n%s", routed, log.c_str());
        return 1;
    };
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(body, &child));
    std::ifstream made(dump);
    EXPECT_FALSE(made.good());
    std::ifstream staged(dump + "." + std::to_string(child) + ".part");
    EXPECT_FALSE(staged.good());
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

// Result files read back and routed with the census their read takes and without
// it: both ways route as worked out by hand. A, B: the recording plug-ins, S: the
// system handler, U: a plug-in id no metadata describes.
struct RoutedRecord {
    uint64_t tsc;
    uint16_t cpu;
    char who;
    std::vector<uint8_t> payload{0x1f, 0, 0, 0, 0, 0, 0, 0};
};
struct RoutedFile {
    const char* name;
    std::vector<std::pair<uint16_t, std::vector<RoutedRecord>>> sections;  // sorting level, records
    Strings log;  // "told: " lines are what reaches the error log
    uint64_t sliceStart = 0;  // a later start of the window, as a slice of the result gives
};

// Appends every flushed piece of text to a log, "told: " in front.
class LogTeller : public pwr::Logger {
public:
    explicit LogTeller(Strings& log) : m_log(log) {}

protected:
    void flush_i() override { m_log.push_back("told: " + std::string(pendingText().begin(), pendingText().end())); }

private:
    Strings& m_log;
};

class MetricManagerCensus : public MetricManagerRouting, public ::testing::WithParamInterface<RoutedFile> {
protected:
    uint8_t idOf(char who) const { return who == 'A' ? a() : who == 'B' ? b() : who == 'S' ? 0 : 9; }
    // Writes the result file of the case's sections for the fixture's system (two CPUs) and metadata.
    std::string writeFile() {
        std::vector<std::string> temps;
        for (const auto& [sorting, records] : GetParam().sections) {
            std::vector<uint8_t> payload;
            for (const RoutedRecord& r : records) {
                hxtest::append(payload, rawRecord(r.tsc, r.cpu, idOf(r.who), 0, 0, r.payload));
            }
            std::string temp;
            pwr::TempPath registration;
            FILE* f = pwr::createCollectorTempFile(std::getenv("TMPDIR"), "census", temp, registration);
            const auto bytes = hxtest::section(payload, sorting);
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
            temps.push_back(temp);
        }
        m_system.appVersion = c_version;
        auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0x8C, 1);
        for (int t = 0; t < 2; ++t) cpu->getCPUTopology().addNode(t, t, -1, 0);
        m_system.setPlatformMetadata(pwr::PlatformMetadataType(1), std::move(cpu));
        const std::string path = m_resultPath + ".hx2";
        EXPECT_EQ(pwr::writeResultFile(path, m_system, m_metadata, temps), 0);
        for (const auto& t : temps) unlink(t.c_str());
        return path;
    }
    // Reads the file back and routes it; the log of the routing.
    Strings route(const std::string& path, bool withCensus) {
        pwr::SystemMetadata system;
        std::vector<pwr::Metadata*> metadata;
        pwr::HXBuffer buffer(nullptr, 0, 0);
        pwr::RecordCensus census;
        EXPECT_EQ(pwr::readResultFile(path, c_version, system, metadata, buffer, &census), 0);
        if (GetParam().sliceStart != 0) {
            system.startTsc = GetParam().sliceStart;
        }
        m_log.clear();
        LogTeller teller(m_log);
        m_environment.errorLogger = &teller;
        EXPECT_EQ(m_manager.process(nullptr, buffer, system, metadata, path, {}, false, withCensus ? &census : nullptr), 0);
        m_environment.errorLogger = nullptr;
        for (auto* m : metadata) delete m;
        for (std::string& line : m_log) line = withoutSignature(line);
        return m_log;
    }

    static constexpr unsigned c_version = 0x07EA0100;
};

TEST_P(MetricManagerCensus, RoutesAsReadingTheBufferTwiceWould) {
    const std::string path = writeFile();
    Strings expected;
    for (const std::string& line : GetParam().log) {
        const size_t at = line.find("<path>");
        expected.push_back(at == std::string::npos ? line : line.substr(0, at) + path + line.substr(at + 6));
    }
    EXPECT_EQ(route(path, false), expected) << "without the census";
    EXPECT_EQ(route(path, true), expected) << "with the census";
}

const Strings c_metadataLog = {"A metadata", "B metadata"};
Strings withMetadata(const Strings& rest) {
    Strings log = c_metadataLog;
    log.insert(log.end(), rest.begin(), rest.end());
    return log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricManagerCensus,
    ::testing::Values(
        RoutedFile{"first_records_by_time_across_cpu_lanes",
                   {{pwr::SORTING_PER_CPU, {{300, 1, 'A'}, {200, 0, 'B'}}}},
                   withMetadata({"B init", "A init", "B @200", "A @300", "B end", "B finalize", "A end", "A finalize"})},
        RoutedFile{"equal_times_go_by_section",
                   {{pwr::SORTING_GLOBAL, {{300, 0, 'B'}}}, {pwr::SORTING_GLOBAL, {{300, 1, 'A'}, {400, 1, 'A'}}}},
                   withMetadata({"B init", "A init", "B @300", "A @300", "A @400", "B end", "B finalize", "A end",
                                 "A finalize"})},
        RoutedFile{"records_before_the_window_do_not_decide_the_order",
                   {{pwr::SORTING_GLOBAL, {{50, 0, 'A'}, {150, 0, 'B'}, {200, 0, 'A'}}}},
                   withMetadata({"B init", "A init", "B @150", "A @200", "B end", "B finalize", "A end", "A finalize"})},
        RoutedFile{"records_before_a_slice_do_not_decide_the_order",
                   {{pwr::SORTING_GLOBAL, {{200, 0, 'B'}, {300, 0, 'A'}, {400, 0, 'B'}}}},
                   withMetadata({"A init", "B init", "A @300", "B @400", "A end", "A finalize", "B end", "B finalize"}),
                   250},
        RoutedFile{"undescribed_plug_in_ids_are_told_before_any_report",
                   {{pwr::SORTING_PER_CPU, {{200, 1, 'U', {1, 2, 3}}, {100, 0, 'A'}, {300, 0, 'U'}}}},
                   withMetadata({"told: ERROR: The result file <path> is damaged; left out: 2 records (41 bytes) name "
                                 "plug-in ids that the metadata does not describe (9).\n",
                                 "A init", "A @100", "told: ERROR: <f> Corrupt msg: plugin id 9, metric id 0, msg id 0\n",
                                 "told: ERROR: <f> Corrupt msg: plugin id 9, metric id 0, msg id 0\n", "A end",
                                 "A finalize"})},
        RoutedFile{"system_records_decide_the_resets",
                   {{pwr::SORTING_GLOBAL, {{100, 0, 'A'}, {150, 1, 'S', systemEvent(1)}, {200, 0, 'A'}}}},
                   withMetadata({"A init", "A @100", "A reset 1 @200", "A @200", "A end", "A finalize"})},
        RoutedFile{"a_section_out_of_time_order_is_sorted",
                   {{pwr::SORTING_GLOBAL, {{300, 0, 'A'}, {200, 1, 'B'}, {250, 1, 'A'}}}},
                   withMetadata({"B init", "A init", "B @200", "A @250", "A @300", "B end", "B finalize", "A end",
                                 "A finalize"})}),
    [](const ::testing::TestParamInfo<RoutedFile>& info) { return std::string(info.param.name); });

}  // namespace
