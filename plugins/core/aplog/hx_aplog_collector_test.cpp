#include "aplog/hx_aplog_collector.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "aplog/aplog_operation.h"
#include "base/test_loggers.h"
#include "child_process.h"
#include "fake_tree.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "system/system_metadata.h"
#include "testing/record_file.h"

namespace {

namespace fs = std::filesystem;

class AplogCollectorTest : public ::testing::Test {
protected:
    AplogCollectorTest() {
        env.env.referenceClock = &clock;
        dir = hxtest::scratchDir() + "/aplogcoll/";
        fs::create_directories(dir);
    }
    ~AplogCollectorTest() override {
        fs::remove_all(dir);
        tree.remove("logs");
        tree.remove("data");
    }

    void message(int msgId, const std::vector<std::string>& triggers) {
        messages.push_back(std::make_unique<pwr::InputMsg>("L" + std::to_string(msgId), 7, 3, msgId));
        messages.back()->addOperation(new pwr::APLOGOperation("WAKELOCK"));
        for (const std::string& trigger : triggers) messages.back()->getTrigger().triggerNames.insert(trigger);
    }
    int configure() {
        std::vector<pwr::InputMsg*> list;
        for (const auto& m : messages) list.push_back(m.get());
        std::vector<pwr::Metadata*> metadata;
        return collector.configure(list, pwr::SystemMetadata(), metadata, dir, "", false, {}, {}, 0);
    }
    std::vector<hxtest::StoredRecord> finish() {
        CollectionData data;
        EXPECT_EQ(collector.finalizeCollection(data), 0);
        EXPECT_EQ(data.stopTimestamp, stopTSC);
        auto records = hxtest::readRecordFile(data.filePath);
        fs::remove(data.filePath);
        return records;
    }
    void append(const std::string& rel, const std::string& text) {
        std::ofstream(tree.path(rel), std::ios::app) << text;
    }

    hxtest::ScopedEnvironment env{2};
    hxtest::StepClock clock;
    hxtest::FakeTree tree;
    HXAplogCollector collector;
    std::string dir;
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
    const uint64_t stopTSC = 900;
};

// The log rotates during the collection: the walk starts with the copy that
// holds the start stamp, takes both ends of the window, skips blank and
// continuation lines, and records each line once per filed message (trigger order).
TEST_F(AplogCollectorTest, RecordsTheWindowAcrossARotation) {
    tree.addFile("logs/aplog", "01-02 03:04:05.000 A\n01-02 03:04:05.499 B\n01-02 03:04:05.500 C\n");
    tree.addFile("logs/aplog.1", "01-02 03:04:06.000 in an older copy\n");
    tree.addFile("logs/aplog.txt", "01-02 03:04:06.000 not a log\n");
    tree.addDir("logs/aplog.3");
    message(1, {"BEGIN"});
    message(2, {"POLL"});
    message(3, {"NOTIFIER"});
    ASSERT_EQ(configure(), 1);

    clock.now = 10;
    ASSERT_EQ(collector.startCollection(), 0);
    fs::rename(tree.path("logs/aplog.1"), tree.path("logs/aplog.2"));
    fs::rename(tree.path("logs/aplog"), tree.path("logs/aplog.1"));
    tree.addFile("logs/aplog", "\tcontinuation\n01-02 03:04:06.000 D\n\n  01-02 03:04:07.000 E  \r\n");
    clock.now = 100;
    ASSERT_EQ(collector.pollCollection(), 0);
    append("logs/aplog", "01-02 03:04:08.000 F\n");
    clock.now = stopTSC;
    ASSERT_EQ(collector.stopCollection(), 0);
    append("logs/aplog", "01-02 03:04:08.001 G\n");

    const auto records = finish();
    const std::vector<std::pair<std::string, std::vector<uint64_t>>> want = {
        {"01-02 03:04:05.500 C", {stopTSC, 100, stopTSC}},
        {"01-02 03:04:06.000 D", {stopTSC, 100, stopTSC}},
        {"01-02 03:04:07.000 E", {stopTSC, 100, stopTSC}},
        {"01-02 03:04:08.000 F", {stopTSC, stopTSC, stopTSC}}};
    ASSERT_EQ(records.size(), want.size() * 3);
    for (size_t line = 0; line < want.size(); ++line) {
        for (size_t m = 0; m < 3; ++m) {
            const hxtest::StoredRecord& record = records[line * 3 + m];
            EXPECT_EQ(record.text(), want[line].first);
            EXPECT_EQ(record.header.tsc, want[line].second[m]) << want[line].first;
            EXPECT_EQ(record.header.msgId, m + 1);
            EXPECT_EQ(record.header.pluginId, 7);
            EXPECT_EQ(record.header.metricId, 3);
            EXPECT_EQ(record.header.cpuidx, 0);
        }
    }
}

TEST_F(AplogCollectorTest, StartsWithTheOldestCopyWhenTheStartPrecedesEveryFile) {
    tree.addFile("logs/aplog", "01-01 00:00:01.000 S\n");
    message(1, {"END"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    tree.addFile("logs/aplog.2", "01-01 00:00:02.000 P\n");
    tree.addFile("logs/aplog.1", "01-01 00:00:03.000 Q\n");
    tree.addFile("logs/aplog", "01-01 00:00:04.000 R\n");
    clock.now = stopTSC;
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text(), "01-01 00:00:02.000 P");
    EXPECT_EQ(records[1].text(), "01-01 00:00:03.000 Q");
    EXPECT_EQ(records[2].text(), "01-01 00:00:04.000 R");
}

TEST_F(AplogCollectorTest, CutsALineLongerThanARecordWithOneWarning) {
    tree.addFile("logs/aplog", "01-01 00:00:01.000 S\n");
    message(1, {"END"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    const std::string longLine = "01-01 00:00:02.000 " + std::string(70000, 'w');
    append("logs/aplog", longLine + "\n" + longLine + "\n");
    clock.now = stopTSC;
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].payload.size(), 65535u);
    EXPECT_EQ(records[1].text(), longLine.substr(0, 65535));
    const std::string warnings = env.output.all();
    EXPECT_EQ(warnings.find("cut to 65535"), warnings.rfind("cut to 65535"));
    EXPECT_NE(warnings.find("cut to 65535"), std::string::npos);
}

TEST_F(AplogCollectorTest, FallsBackToTheDataLogDirectory) {
    tree.addFile("data/logs/aplog", "01-01 00:00:01.000 S\n");
    message(1, {"BEGIN"});
    ASSERT_EQ(configure(), 1);
    EXPECT_EQ(collector.logPath(), tree.path("data/logs/aplog"));
    ASSERT_EQ(collector.startCollection(), 0);
    clock.now = stopTSC;
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text(), "01-01 00:00:01.000 S");
}

TEST_F(AplogCollectorTest, RefusesAMissingLogAndIgnoresNoMessages) {
    EXPECT_EQ(configure(), 0);
    message(1, {"BEGIN"});
    EXPECT_EQ(configure(), -1);
    EXPECT_NE(env.output.all().find("WARNING: Error in opening Aplog file " + tree.path("data/logs/aplog")),
              std::string::npos);
}

TEST_F(AplogCollectorTest, FailsAPollWhoseStampCannotBeRead) {
    tree.addFile("logs/aplog", "01-01 00:00:01.000 S\n");
    message(1, {"POLL"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    tree.addFile("logs/aplog", "short\n");
    EXPECT_EQ(collector.pollCollection(), 1);
}

size_t occurrences(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

// A copy that cannot be opened (a link that leads nowhere) is named each time the
// walk meets it, the walk goes on, and the finalisation fails without a descriptor.
TEST_F(AplogCollectorTest, ACopyThatCannotBeOpenedFailsTheFinalisation) {
    tree.addFile("logs/aplog", "01-01 00:00:01.000 S\n");
    message(1, {"END"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    // Every file now starts after the start stamp: the search meets the link, and
    // the walk starts with it.
    tree.addFile("logs/aplog", "01-01 00:00:02.000 T\n");
    tree.addSymlink("logs/aplog.1", "gone");
    clock.now = stopTSC;
    ASSERT_EQ(collector.stopCollection(), 0);
    CollectionData data;
    EXPECT_EQ(collector.finalizeCollection(data), 1);
    EXPECT_TRUE(data.filePath.empty());
    EXPECT_EQ(occurrences(env.error.all(),
                          "file open error for " + tree.path("logs/aplog.1") + ":\tNo such file or directory\n"),
              2u)
        << env.error.all();
}

// A copy that is a link to a folder opens, as any folder does, and holds no lines.
TEST_F(AplogCollectorTest, ACopyThatLinksToAFolderHoldsNoLines) {
    tree.addFile("logs/aplog", "01-01 00:00:01.000 S\n");
    message(1, {"END"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    tree.addFile("logs/aplog", "01-01 00:00:02.000 T\n");
    tree.addDir("logs/old");
    tree.addSymlink("logs/aplog.1", "old");
    clock.now = stopTSC;
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text(), "01-01 00:00:02.000 T");
    EXPECT_EQ(env.error.all().find("file open error"), std::string::npos) << env.error.all();
}

// A copy that is a device, or a link to one, is passed over as a FIFO is: its reading
// could go on for ever (/dev/zero) or through a whole disk. The finalisation keeps
// every line of the other copies and hands the section over. The device stands at
// the highest number, where the walk would start, and between two copies.
struct DeviceCopy {
    const char* name;
    const char* device;  // an existing device the copies link to; null: a node made here
    mode_t nodeType;     // the node's kind (S_IFCHR or S_IFBLK) and numbers
    unsigned major;
    unsigned minor;
    bool linked;  // the copies link to the node instead of being nodes themselves
};

void PrintTo(const DeviceCopy& copy, std::ostream* out) { *out << copy.name; }

class AplogDeviceCopy : public AplogCollectorTest, public ::testing::WithParamInterface<DeviceCopy> {
protected:
    // Makes `rel` the row's device, or a link to it; false when this process may not make device nodes.
    bool placeDevice(const std::string& rel) {
        const DeviceCopy& copy = GetParam();
        if (copy.device != nullptr) {
            tree.addSymlink(rel, copy.device);
            return true;
        }
        const std::string node = copy.linked ? tree.path("logs/node") : tree.path(rel);
        fs::remove(node);
        if (mknod(node.c_str(), copy.nodeType | 0600, makedev(copy.major, copy.minor)) != 0) {
            nodeRefusal = std::strerror(errno);
            return false;
        }
        if (copy.linked) tree.addSymlink(rel, "node");
        return true;
    }
    std::string nodeRefusal;
};

TEST_P(AplogDeviceCopy, IsPassedOverAndTheOtherCopiesKept) {
    tree.addFile("logs/aplog", "01-01 00:00:01.000 S\n");
    message(1, {"END"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    // Every file now starts after the start stamp: the search meets every copy, and
    // without the device the walk would start with aplog.4.
    if (!placeDevice("logs/aplog.4") || !placeDevice("logs/aplog.2")) {
        GTEST_SKIP() << "no device node can be made here: " << nodeRefusal;
    }
    tree.addFile("logs/aplog.3", "01-01 00:00:02.000 P\n");
    tree.addFile("logs/aplog.1", "01-01 00:00:03.000 Q\n");
    tree.addFile("logs/aplog", "01-01 00:00:04.000 R\n");
    clock.now = stopTSC;
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text(), "01-01 00:00:02.000 P");
    EXPECT_EQ(records[1].text(), "01-01 00:00:03.000 Q");
    EXPECT_EQ(records[2].text(), "01-01 00:00:04.000 R");
    EXPECT_EQ(env.error.all().find("file open error"), std::string::npos) << env.error.all();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AplogDeviceCopy,
    ::testing::Values(DeviceCopy{"LinkToNull", "/dev/null", 0, 0, 0, true},
                      DeviceCopy{"LinkToZero", "/dev/zero", 0, 0, 0, true},
                      DeviceCopy{"CharacterNode", nullptr, S_IFCHR, 1, 5, false},
                      DeviceCopy{"BlockNode", nullptr, S_IFBLK, 7, 0, false},
                      DeviceCopy{"LinkToBlockNode", nullptr, S_IFBLK, 7, 0, true}),
    [](const ::testing::TestParamInfo<DeviceCopy>& info) { return std::string(info.param.name); });

// A record that cannot be written ends the walk and fails the finalisation: the
// section would otherwise be handed over without the line it lost. The temp file
// is limited to less than the long line; the lines around it fit.
TEST_F(AplogCollectorTest, ARecordThatCannotBeWrittenFailsTheFinalisation) {
    tree.addFile("logs/aplog", "01-01 00:00:01.000 S\n");
    message(1, {"BEGIN"});
    const std::string longLine = "01-01 00:00:02.000 " + std::string(8000, 'w');
    pid_t child = 0;
    hxtest::runUnderFileSizeLimit(
        4096,
        [&] {
            if (configure() != 1 || collector.startCollection() != 0) return 1;
            append("logs/aplog", longLine + "\n01-01 00:00:03.000 short\n");
            if (collector.stopCollection() != 0) return 2;
            CollectionData data;
            return collector.finalizeCollection(data) == 1 && data.filePath.empty() ? 0 : 3;
        },
        &child);
}

TEST(AplogElem, TakesTheFirstPollThatSawTheLine) {
    HXAplogCollector::Elem elem;
    elem.updateTimestamp(100, "01-01 00:00:10.000");
    elem.updateTimestamp(200, "01-01 00:00:20.000");
    elem.updateTimestamp(200, "01-01 00:00:30.000");  // a TSC already observed keeps its stamp
    EXPECT_EQ(elem.tscFor("01-01 00:00:05.000", 999), 100u);
    EXPECT_EQ(elem.tscFor("01-01 00:00:15.000", 999), 200u);
    EXPECT_EQ(elem.tscFor("01-01 00:00:20.000", 999), 200u);
    EXPECT_EQ(elem.tscFor("01-01 00:00:25.000", 999), 999u);
}

// A signal that ends the process, during a collection, removes its temp file.
class AplogCollectorSignal : public AplogCollectorTest, public ::testing::WithParamInterface<int> {};

TEST_P(AplogCollectorSignal, EndingSignalRemovesTheTempFile) {
    tree.addFile("logs/aplog", "01-01 00:00:01.000 S\n");
    message(1, {"BEGIN"});
    hxtest::expectSignalRemovesFile(dir, HXAplogCollector::c_tempName, GetParam(),
                                    [&] { return configure() == 1 && collector.startCollection() == 0; });
}

INSTANTIATE_TEST_SUITE_P(Signals, AplogCollectorSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         hxtest::signalName);

}  // namespace
