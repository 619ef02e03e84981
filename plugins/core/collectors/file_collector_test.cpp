/*
 * Runs the collector against a fake file tree and decodes what it writes. The fixture builds
 * messages, configures the collector and drives start, polls, stop and finalize with a settable
 * clock, so tests can compare record times, ids and pairs exactly. Messages must be added before
 * configure is called, and collect needs a configure that returned 1. Other tests cover the
 * dry-run listing, immediate reads and the removal of the temp file when a signal ends the
 * process.
 */
#include "collectors/file_collector.h"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "child_process.h"
#include "collectors/file_operation.h"
#include "driver/byte_order.h"
#include "driver/driver_record.h"
#include "fake_tree.h"
#include "operations/core_operations.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "resultfile/collection_descriptor.h"
#include "system/system_metadata.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Pair = std::pair<std::string, std::string>;  // key, raw value bytes (with the NUL)

// A clock that stands still until a test sets now, so each record's time can be predicted.
class StepClock : public pwr::HXClockSource {
public:
    StepClock() : HXClockSource("7e1f0c2a-0000-4000-8000-000000000003", "SET", "test clock") {}
    float getFreqMHz() override { return 1.0f; }
    uint64_t getTime() override { return now; }
    uint64_t now = 0;
};

struct Record {
    hx_driver_msg header;
    std::vector<Pair> pairs;
};

// Decodes every record behind the descriptor; pairs keep the value's bytes as stored.
std::vector<Record> decode(const Bytes& file) {
    // The layout walked here is a descriptor, then records of header and payload. A payload is a
    // 16-bit pair count followed by pairs, where key and value each have a 16-bit length in front.
    std::vector<Record> out;
    size_t at = pwr::c_collectionDescriptorSize;
    while (at + pwr::c_recordHeaderSize <= file.size()) {
        Record record{};
        pwr::decodeRecordHeader(file.data() + at, record.header);
        at += pwr::c_recordHeaderSize;
        const size_t end = at + record.header.payloadLength;
        const uint16_t count = pwr::le::getU16(file.data() + at);
        at += 2;
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t keyLength = pwr::le::getU16(file.data() + at);
            // The stored key length includes the terminating NUL, which is dropped here; the value
            // below keeps its NUL so that tests can check it.
            const std::string key(reinterpret_cast<const char*>(file.data() + at + 2), keyLength - 1u);
            at += 2 + keyLength;
            const uint16_t valueLength = pwr::le::getU16(file.data() + at);
            const std::string value(reinterpret_cast<const char*>(file.data() + at + 2), valueLength);
            at += 2 + valueLength;
            record.pairs.emplace_back(key, value);
        }
        // The pairs must fill the payload exactly. Continuing from end keeps the following records
        // readable if they do not.
        EXPECT_EQ(at, end);
        at = end;
        out.push_back(record);
    }
    return out;
}

class FileCollectorTest : public ::testing::Test {
protected:
    FileCollectorTest() {
        // Record times are taken from the reference clock, so this makes now appear as the tsc of
        // the records.
        env.env.referenceClock = &clock;
        dir = hxtest::scratchDir() + "/filecoll/";
        fs::create_directories(dir);
    }
    ~FileCollectorTest() override {
        fs::remove_all(dir);
        tree.remove("sys");
    }

    // Adds a message with one FILE operation for each path; plugin 9 and metric 4 are fixed and
    // return in the expected headers and dry-run keys. The fixture owns the message, and the
    // returned pointer lets a test alter it before configure.
    pwr::InputMsg* message(const std::vector<std::string>& paths, const std::vector<std::string>& triggers,
                           int msgId = 1, int64_t size = -1) {
        messages.push_back(std::make_unique<pwr::InputMsg>("F" + std::to_string(msgId), 9, 4, msgId));
        pwr::InputMsg* msg = messages.back().get();
        for (const std::string& path : paths) {
            auto* operation = new pwr::FILEOperation(path);
            // With -1 the option is left unset, so the operation keeps its default byte count.
            if (size != -1) operation->set("SIZE", std::to_string(size));
            msg->addOperation(operation);
        }
        for (const std::string& trigger : triggers) msg->getTrigger().triggerNames.insert(trigger);
        return msg;
    }
    // An empty map asks for a real collection, a filled one for a dry run.
    int configure(const std::map<int, std::string>& dryRun = {}) {
        std::vector<pwr::InputMsg*> list;
        for (const auto& m : messages) list.push_back(m.get());
        std::vector<pwr::Metadata*> metadata;
        return collector.configure(list, pwr::SystemMetadata(), metadata, dir, "", false, {}, dryRun, 0);
    }
    // start, `polls` polls and stop, each pass at its own clock reading; the finished file.
    Bytes collect(int polls) {
        clock.now = 10;
        EXPECT_EQ(collector.startCollection(), 0);
        for (int i = 0; i < polls; ++i) {
            // Polls are read at 20, 21 and so on, between the start at 10 and the stop at 90,
            // which makes the passes distinguishable by time.
            clock.now = 20 + static_cast<uint64_t>(i);
            EXPECT_EQ(collector.pollCollection(), 0);
        }
        clock.now = 90;
        EXPECT_EQ(collector.stopCollection(), 0);
        CollectionData data;
        EXPECT_EQ(collector.finalizeCollection(data), 0);
        std::ifstream in(data.filePath, std::ios::binary);
        Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const pwr::CollectionDescriptor descriptor = pwr::CollectionDescriptor::decode(file.data());
        // The byte count in the descriptor covers the records without the descriptor itself.
        EXPECT_EQ(descriptor.byteCount + pwr::c_collectionDescriptorSize, file.size());
        EXPECT_EQ(descriptor.sortingLevel, 1);
        // After finalize the collector no longer removes the file, so the test has to.
        fs::remove(data.filePath);
        return file;
    }

    hxtest::ScopedEnvironment env{2};
    StepClock clock;
    hxtest::FakeTree tree;
    HXFileCollector collector;
    std::string dir;
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
};

// One file content with the byte count to read and the bytes expected in the record.
struct ValueCase {
    const char* name;
    std::string content;
    int64_t size;
    std::string stored;  // empty: no pair
};

class FileValues : public FileCollectorTest, public ::testing::WithParamInterface<ValueCase> {};

// The value ends in one NUL: a trailing newline becomes it, otherwise it is added.
TEST_P(FileValues, AreStoredWithATerminatingNul) {
    const ValueCase c = GetParam();
    tree.addFile("sys/fake/value", c.content);
    tree.addFile("sys/fake/other", "x\n");
    // The second file shows that a value without a pair does not disturb the one behind it. The
    // size applies to both files.
    message({"/sys/fake/value", "/sys/fake/other"}, {"BEGIN"}, 1, c.size);
    ASSERT_EQ(configure(), 1);
    const std::vector<Record> records = decode(collect(0));
    std::vector<Pair> expected;
    // The only_newline case stores a single NUL, a string of length 1, so it does expect a pair;
    // the empty file expects none.
    if (!c.stored.empty()) expected.emplace_back("/sys/fake/value", c.stored);
    // The length is passed explicitly because a string built from the literal alone would stop at
    // the NUL. With size 0 this file gives no pair either.
    if (c.size != 0) expected.emplace_back("/sys/fake/other", std::string("x\0", 2));
    // Without any pair the message leaves no record at all.
    ASSERT_EQ(records.size(), expected.empty() ? 0u : 1u);
    if (!expected.empty()) {
        EXPECT_EQ(records[0].pairs, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, FileValues,
    ::testing::Values(ValueCase{"newline", "abc\n", -1, std::string("abc\0", 4)},
                      ValueCase{"no_newline", "abc", -1, std::string("abc\0", 4)},
                      ValueCase{"only_newline", "\n", -1, std::string("\0", 1)},
                      ValueCase{"empty", "", -1, ""},
                      ValueCase{"size_cuts", "abcdef\n", 2, std::string("ab\0", 3)},
                      ValueCase{"size_zero", "abc\n", 0, ""}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST_F(FileCollectorTest, EachPassRecordsItsTriggersMessagesWithThePassTime) {
    tree.addFile("sys/fake/a1", "1\n");
    tree.addFile("sys/fake/a2", "2\n");
    tree.addFile("sys/fake/b", "b\n");
    // The pattern is written in double quotes, yet the recorded paths carry none.
    message({"\"/sys/fake/a*\""}, {"BEGIN", "POLL", "END"}, 1);
    // The missing file must neither fail the poll nor add a pair: the record of message 2 holds
    // just the pair of b.
    message({"/sys/fake/b", "/sys/fake/missing"}, {"POLL"}, 2);
    // No start, poll or stop pass reads a message that has just the NOTIFIER trigger, so id 3 must
    // not appear.
    message({"/sys/fake/b"}, {"NOTIFIER"}, 3);
    ASSERT_EQ(configure(), 1);
    const std::vector<Record> records = decode(collect(2));
    ASSERT_EQ(records.size(), 6u);
    // Start gives message 1 at 10, the two polls give messages 1 and 2 at 20 and again at 21, and
    // stop gives message 1 at 90: six records in all.
    const uint64_t tsc[] = {10, 20, 20, 21, 21, 90};
    const int ids[] = {1, 1, 2, 1, 2, 1};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(uint64_t{records[i].header.tsc}, tsc[i]) << i;
        EXPECT_EQ(records[i].header.msgId, ids[i]) << i;
        EXPECT_EQ(uint16_t{records[i].header.cpuidx}, 0);
        EXPECT_EQ(records[i].header.pluginId, 9);
        EXPECT_EQ(records[i].header.metricId, 4);
    }
    EXPECT_EQ(records[0].pairs, (std::vector<Pair>{{"/sys/fake/a1", std::string("1\0", 2)},
                                                  {"/sys/fake/a2", std::string("2\0", 2)}}));
    EXPECT_EQ(records[2].pairs, (std::vector<Pair>{{"/sys/fake/b", std::string("b\0", 2)}}));
}

// The regular files of a directory as the directory stream lists them, in its order.
std::vector<std::string> regularFilesInStreamOrder(const std::string& directory) {
    std::vector<std::string> names;
    DIR* stream = opendir(directory.c_str());
    EXPECT_NE(stream, nullptr) << directory;
    if (stream == nullptr) return names;
    while (const dirent* entry = readdir(stream)) {
        if (fs::is_regular_file(fs::symlink_status(directory + "/" + entry->d_name))) names.emplace_back(entry->d_name);
    }
    closedir(stream);
    return names;
}

// One pair per regular file (subdirectories are not entered), in the order the
// directory stream returns the entries, whatever that order is.
TEST_F(FileCollectorTest, ADirectoryGivesOnePairPerRegularFileInStreamOrder) {
    const std::vector<std::string> files = {"one", "two", "three", "four", "five", "six", "seven", "eight"};
    for (size_t i = 0; i < files.size(); ++i) tree.addFile("sys/fake/dir/" + files[i], std::to_string(i) + "\n");
    tree.addFile("sys/fake/dir/sub/nine", "9\n");
    message({"/sys/fake/dir"}, {"END"});
    ASSERT_EQ(configure(), 1);
    const std::vector<Record> records = decode(collect(0));
    ASSERT_EQ(records.size(), 1u);
    std::vector<Pair> expected;
    for (const std::string& name : regularFilesInStreamOrder(tree.path("sys/fake/dir"))) {
        // Each file contains its own index in the list, so name and contents can be matched in
        // whatever order the stream returns them.
        const size_t index = static_cast<size_t>(std::find(files.begin(), files.end(), name) - files.begin());
        expected.emplace_back("/sys/fake/dir/" + name, std::to_string(index) + std::string(1, '\0'));
    }
    // Also shows that sub/nine is missing from the expected list, which would otherwise hold nine
    // entries.
    ASSERT_EQ(expected.size(), files.size());
    EXPECT_EQ(records[0].pairs, expected);
}

// A file read "as much as fits" is cut to the room its record has left; when a
// record has no room left, the next file starts a new one.
TEST_F(FileCollectorTest, LargeReadsAreSplitIntoRecordsOfAtMost65535Bytes) {
    const std::string big(30000, 'x');
    // Names of equal length and equal contents keep the sizes below valid for any directory order.
    for (const char* name : {"b1", "b2", "b3"}) tree.addFile(std::string("sys/fake/dir/") + name, big);
    tree.addFile("sys/fake/huge", std::string(70000, 'y'));
    message({"/sys/fake/dir", "/sys/fake/huge"}, {"BEGIN"});
    ASSERT_EQ(configure(), 1);
    const std::vector<Record> records = decode(collect(0));
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(records[0].pairs.size(), 3u);
    EXPECT_EQ(uint16_t{records[0].header.payloadLength}, 65535u);
    EXPECT_EQ(records[0].pairs[1].second, big + '\0');
    // A pair takes 2 + 17 bytes for the key and 2 bytes plus the value. After the count, two full
    // files use 2 + 2 * (21 + 30001) = 60046 bytes, leaving 5489. Less 21 for the third pair's key
    // and lengths that is 5468: 5467 characters and the NUL.
    EXPECT_EQ(records[0].pairs[2].second, std::string(5467, 'x') + '\0');
    ASSERT_EQ(records[1].pairs.size(), 1u);
    EXPECT_EQ(records[1].pairs[0].first, "/sys/fake/huge");
    // The 70000 bytes are cut rather than continued in a third record: count, key and lengths take
    // 21 bytes, so 65513 characters and the NUL remain.
    EXPECT_EQ(uint16_t{records[1].header.payloadLength}, 65535u);
}

TEST_F(FileCollectorTest, DryRunListsWhatEachMessageWouldReadAndOpensNothing) {
    message({"/sys/fake/a*"}, {"POLL"}, 1, 64);
    pwr::InputMsg* traced = message({"/proc/stat"}, {"TRACEPOINT"}, 2);
    traced->getTrigger().tracepointNames.insert("SCHED");
    // Both messages map to the same name, so their lines are gathered under one heading. The
    // result is 0 because a dry run collects nothing.
    ASSERT_EQ(configure({{9 * 65536 + 4 * 256 + 1, "wake"}, {9 * 65536 + 4 * 256 + 2, "wake"}}), 0);
    const std::string printed = env.error.all();
    EXPECT_NE(printed.find("Plugin: wake\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\tPOLL => \n\t\t FILE ::=> PATH =/sys/fake/a*, SIZE = 64\n"), std::string::npos) << printed;
    // The tracepoint's own name heads the entry, and the size is -1 because the message sets none.
    EXPECT_NE(printed.find("\tTRACEPOINT, \"SCHED\" => \n\t\t FILE ::=> PATH =/proc/stat, SIZE = -1\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(FileCollectorTest, ImmediateReadsReturnPathValuePairs) {
    tree.addFile("sys/fake/a1", "one\n");
    tree.addFile("sys/fake/a2", "two");
    pwr::InputMsg* msg = message({"/sys/fake/a*"}, {});
    CollectorPlugin::Results results;
    ASSERT_EQ(collector.doImmediateRead(msg, results), 0);
    // Immediate values come back as plain text, without the newline or the NUL that a record
    // stores.
    EXPECT_EQ(results, (CollectorPlugin::Results{{"/sys/fake/a1", "one"}, {"/sys/fake/a2", "two"}}));

    pwr::FILEOperation nothing("/sys/fake/none*");
    // A pattern that matches no file is a failure here, whereas a collection pass goes on without
    // it.
    EXPECT_EQ(collector.doImmediateRead(&nothing, ""), -1);
    // One operation of another type makes the whole message fail, although its FILE operation can
    // still be read.
    msg->addOperation(new MSROperation(0x10));
    results.clear();
    EXPECT_EQ(collector.doImmediateRead(msg, results), -1);
    // A list entry without an operation object is refused, never dereferenced.
    pwr::InputMsg* empty = message({}, {});
    empty->addOperation(nullptr);
    EXPECT_EQ(collector.doImmediateRead(empty, results), -1);
}

// A signal that ends the process, during a collection, removes its temp file.
class FileCollectorSignal : public FileCollectorTest, public ::testing::WithParamInterface<int> {};

TEST_P(FileCollectorSignal, EndingSignalRemovesTheTempFile) {
    tree.addFile("sys/fake/b", "b\n");
    message({"/sys/fake/b"}, {"BEGIN", "POLL", "END"});
    // The collection is left after a poll, without stop or finalize, so the temp file still
    // belongs to the collector when the signal arrives.
    hxtest::expectSignalRemovesFile(dir, HXFileCollector::c_tempName, GetParam(), [&] {
        return configure() == 1 && collector.startCollection() == 0 && collector.pollCollection() == 0;
    });
}

INSTANTIATE_TEST_SUITE_P(Signals, FileCollectorSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         hxtest::signalName);

}  // namespace
