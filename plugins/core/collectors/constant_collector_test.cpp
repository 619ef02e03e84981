/*
 * Drives the constant collector through configuration, passes and finalizing, with a clock the
 * test sets and a scratch folder for each test. The finished temp file is read back and compared
 * with byte values worked out by hand. Further cases cover configurations that are refused or have
 * nothing to write, immediate reads, and the removal of the temp file when a signal ends the
 * process. Small helpers build the messages, so a test shows only its pairs and triggers.
 */
#include "collectors/constant_collector.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "child_process.h"
#include "collectors/constant_operation.h"
#include "fake_tree.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "plugins/plugin_capability.h"
#include "resultfile/collection_descriptor.h"
#include "system/system_metadata.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Pairs = pwr::ConstantPairs;

// A reference clock whose reading the test sets.
class SetClock : public pwr::HXClockSource {
public:
    SetClock() : HXClockSource("7e1f0c2a-0000-4000-8000-000000000001", "SET", "test clock") {}
    float getFreqMHz() override { return 1.0f; }
    uint64_t getTime() override { return now; }
    // Tests change this between calls to tell the passes apart by their time.
    uint64_t now = 0;
};

// An operation of another class, for which the collector's dynamic_cast to CONSTANTOperation gives
// null.
class OtherOperation : public pwr::Operation {
public:
    OtherOperation() : Operation("MSR", "") {}
    int set(const std::string&, const std::string&) override { return 0; }
    pwr::OperationMetadata* getOperationMetadata() const override { return nullptr; }
    pwr::Operation* clone() const override { return new OtherOperation(*this); }
};

pwr::Operation* constants(const Pairs& pairs) {
    auto* operation = new pwr::CONSTANTOperation;
    for (const auto& pair : pairs) operation->set(pair.first, pair.second);
    return operation;
}

// Each inner list becomes one operation. A list holding an empty list thus gives one operation
// without pairs, while an empty outer list gives a message with no operation at all. The numbers
// 7, 2 and msgId return as three bytes of the record header.
std::unique_ptr<pwr::InputMsg> message(const std::vector<Pairs>& operations, const std::vector<std::string>& triggers,
                                       int msgId = 3) {
    auto msg = std::make_unique<pwr::InputMsg>("M", 7, 2, msgId);
    for (const Pairs& pairs : operations) msg->addOperation(constants(pairs));
    for (const std::string& trigger : triggers) msg->getTrigger().triggerNames.insert(trigger);
    return msg;
}

// A file that cannot be opened gives an empty vector, which the size checks of the tests then
// report.
Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ConstantCollectorTest : public ::testing::Test {
protected:
    ConstantCollectorTest() {
        env.env.referenceClock = &clock;
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterized tests have a slash in their name, as in
        // "NotifierAndTracepointAreRefused/begin", which would otherwise be taken as a folder
        // inside a folder.
        std::replace(name.begin(), name.end(), '/', '_');
        dir = hxtest::scratchDir() + "/" + name + "/";
        fs::create_directories(dir);
    }
    ~ConstantCollectorTest() override { fs::remove_all(dir); }

    // Only the messages and the folder matter here; the collector ignores the other arguments.
    int configure(const std::vector<pwr::InputMsg*>& messages) {
        std::vector<pwr::Metadata*> metadata;
        return collector.configure(messages, pwr::SystemMetadata(), metadata, dir, "", false, {}, {}, 0);
    }
    bool dirEmpty() const { return fs::is_empty(dir); }

    hxtest::ScopedEnvironment env{2};
    SetClock clock;
    std::string dir;
    // Declared last and so destroyed first, while the clock and the environment still exist.
    CONSTANTCollector collector;
};

TEST_F(ConstantCollectorTest, BeginAndEndMessageIsWrittenAtStartAndStopBehindTheDescriptor) {
    auto msg = message({{{"A", "1"}}}, {"BEGIN", "END"});
    ASSERT_EQ(configure({msg.get()}), 1);
    clock.now = 100;
    ASSERT_EQ(collector.startCollection(), 0);
    // The message is not filed under POLL, so this pass must succeed without adding a record.
    ASSERT_EQ(collector.pollCollection(), 0);
    clock.now = 300;
    ASSERT_EQ(collector.stopCollection(), 0);
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollection(data), 0);

    EXPECT_EQ(data.startTimestamp, 100u);
    EXPECT_EQ(data.stopTimestamp, 300u);
    EXPECT_EQ(data.clockUUID, clock.getUUID());
    // A search limited to position 0 is a test for the prefix; the rest of the name differs from
    // run to run.
    ASSERT_EQ(data.filePath.rfind(dir + "HXConstantCollector_tmp", 0), 0u) << data.filePath;
    const Bytes file = readAll(data.filePath);
    // payload: count 1, key "A" (length 2), value "1" (length 2)
    const Bytes payload = {1, 0, 2, 0, 'A', 0, 2, 0, '1', 0};
    Bytes expected;
    // These are the low bytes of the two times: 100 fits in one byte, and 300 is 256 + 44, so 44
    // is followed by a 1.
    for (uint8_t tsc : {100, 44}) {  // 300 = 0x012C
        // Eight bytes of time, two zero bytes, the numbers 7, 2 and 3, and the payload length 10
        // in two bytes make 15.
        const Bytes header = {tsc, static_cast<uint8_t>(tsc == 44 ? 1 : 0), 0, 0, 0, 0, 0, 0, 0, 0, 7, 2, 3, 10, 0};
        expected.insert(expected.end(), header.begin(), header.end());
        expected.insert(expected.end(), payload.begin(), payload.end());
    }
    ASSERT_EQ(file.size(), pwr::c_collectionDescriptorSize + expected.size());
    const pwr::CollectionDescriptor descriptor = pwr::CollectionDescriptor::decode(file.data());
    // Two records of 15 + 10 bytes. The descriptor's own size is not counted.
    EXPECT_EQ(descriptor.byteCount, 50u);
    EXPECT_EQ(descriptor.sortingLevel, pwr::SORTING_GLOBAL);
    EXPECT_EQ(descriptor.clockUUID, clock.getUUID());
    EXPECT_EQ(Bytes(file.begin() + pwr::c_collectionDescriptorSize, file.end()), expected);
}

// Start and stop run as well but must write nothing, so the file holds exactly the two poll
// records.
TEST_F(ConstantCollectorTest, PollMessageIsWrittenOncePerPollWithThatPollsTime) {
    auto msg = message({{{"K", ""}}}, {"POLL"});
    ASSERT_EQ(configure({msg.get()}), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    for (uint64_t tsc : {10, 20}) {
        clock.now = tsc;
        ASSERT_EQ(collector.pollCollection(), 0);
    }
    ASSERT_EQ(collector.stopCollection(), 0);
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollection(data), 0);
    const Bytes file = readAll(data.filePath);
    // Header 15, count 2, key "K" 4 (length, letter, NUL) and the empty value 3, which makes 24
    // bytes.
    const size_t record = 15 + 2 + 4 + 3;
    ASSERT_EQ(file.size(), pwr::c_collectionDescriptorSize + 2 * record);
    // The first byte of a record is the low byte of its time, enough to tell 10 from 20.
    EXPECT_EQ(file[pwr::c_collectionDescriptorSize], 10);
    EXPECT_EQ(file[pwr::c_collectionDescriptorSize + record], 20);
}

// An empty text still has its 2-byte length, which is 1 for the NUL, and the NUL itself.
TEST_F(ConstantCollectorTest, EmptyKeysAndValuesTakeThreeBytesEach) {
    auto msg = message({{{"", ""}}}, {"BEGIN"});
    ASSERT_EQ(configure({msg.get()}), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    ASSERT_EQ(collector.stopCollection(), 0);
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollection(data), 0);
    const Bytes file = readAll(data.filePath);
    // Skipping 13 of the 15 header bytes keeps the payload length in view: 8, made of the count's
    // 2 bytes and 3 for each text.
    const Bytes record(file.begin() + pwr::c_collectionDescriptorSize + 13, file.end());
    EXPECT_EQ(record, (Bytes{8, 0, 1, 0, 1, 0, 0, 1, 0, 0}));
}

// Two operations with two and three pairs must give one record with a count of 5, not a record for
// each operation.
TEST_F(ConstantCollectorTest, PairsOfAllOperationsOfAMessageShareOneRecord) {
    auto msg = message({{{"a", "1"}, {"b", "2"}}, {{"c", "3"}, {"d", "4"}, {"e", "5"}}}, {"END"});
    ASSERT_EQ(configure({msg.get()}), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    ASSERT_EQ(collector.stopCollection(), 0);
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollection(data), 0);
    const Bytes file = readAll(data.filePath);
    ASSERT_EQ(file.size(), pwr::c_collectionDescriptorSize + 15 + 42);  // 2 + 5 pairs of 8 bytes
    const uint8_t* payload = file.data() + pwr::c_collectionDescriptorSize + 15;
    EXPECT_EQ(payload[0], 5);
    EXPECT_EQ(payload[1], 0);
    // third pair: behind the count and two 8-byte pairs, after its key length
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload) + 2 + 2 * 8 + 2), "c");
}

// Covers both ways of having no pairs: an operation that holds none, and a message without
// operations. No temp file is created, so start and finalizing both fail, and only finalizing logs
// a line.
TEST_F(ConstantCollectorTest, MessagesWithoutPairsLeaveNothingToCollect) {
    auto empty = message({{}}, {"BEGIN"});
    auto none = message({}, {"BEGIN"});
    EXPECT_EQ(configure({empty.get(), none.get()}), 0);
    EXPECT_TRUE(dirEmpty());
    EXPECT_EQ(collector.startCollection(), -1);
    CollectionData data;
    EXPECT_EQ(collector.finalizeCollection(data), -1);
    EXPECT_EQ(env.output.all(), "WARNING: nothing to finalize in CONSTANTCollector!\n");
}

TEST_F(ConstantCollectorTest, AConfigurationReplacesThePreviousOneAndRemovesItsTempFile) {
    auto msg = message({{{"A", "1"}}}, {"BEGIN"});
    ASSERT_EQ(configure({msg.get()}), 1);
    EXPECT_FALSE(dirEmpty());
    // An empty list returns 0, yet the earlier file has to go, because the collector replaces its
    // whole state before it looks at the messages.
    EXPECT_EQ(configure({}), 0);
    EXPECT_TRUE(dirEmpty());
}

struct TriggerCase {
    const char* name;
    const char* trigger;
    // The expected result of configuration: 1 when the trigger is accepted, -1 when it is refused.
    int configured;
    const char* log;
};

class ConstantCollectorTrigger : public ConstantCollectorTest, public ::testing::WithParamInterface<TriggerCase> {};

// Also checks the three accepted triggers, which must leave the log empty. The whole log is
// compared, so an additional line would fail the case.
TEST_P(ConstantCollectorTrigger, NotifierAndTracepointAreRefused) {
    const TriggerCase c = GetParam();
    auto msg = message({{{"A", "1"}}}, {c.trigger});
    EXPECT_EQ(configure({msg.get()}), c.configured);
    EXPECT_EQ(env.output.all(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, ConstantCollectorTrigger,
    ::testing::Values(TriggerCase{"begin", "BEGIN", 1, ""}, TriggerCase{"poll", "POLL", 1, ""},
                      TriggerCase{"end", "END", 1, ""},
                      TriggerCase{"notifier", "NOTIFIER", -1, "WARNING: Invalid trigger 2 passed to constant collector!\n"},
                      TriggerCase{"tracepoint", "TRACEPOINT", -1,
                                  "WARNING: Invalid trigger 3 passed to constant collector!\n"}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) { return std::string(info.param.name); });

TEST_F(ConstantCollectorTest, AnOperationOfAnotherKindMakesConfigurationFail) {
    auto msg = message({{{"A", "1"}}}, {"BEGIN"});
    // Placed behind a valid operation, so the pair encoded first must not lead to a record or a
    // temp file.
    msg->addOperation(new OtherOperation);
    EXPECT_EQ(configure({msg.get()}), -1);
    EXPECT_TRUE(dirEmpty());
}

TEST_F(ConstantCollectorTest, ImmediateReadGivesThePairsOfEveryOperationInOrder) {
    auto msg = message({{{"a", "1"}}, {{"b", ""}, {"c", "3"}}}, {"BEGIN"});
    // The entry "x" is there beforehand to show that pairs are appended and earlier results kept.
    CollectorPlugin::Results results = {{"x", "0"}};
    EXPECT_EQ(collector.doImmediateRead(msg.get(), results), 0);
    EXPECT_EQ(results, (CollectorPlugin::Results{{"x", "0"}, {"a", "1"}, {"b", ""}, {"c", "3"}}));

    msg->addOperation(new OtherOperation);
    results.clear();
    EXPECT_EQ(collector.doImmediateRead(msg.get(), results), -1);
    // The foreign operation comes last, so the three pairs ahead of it were added before the call
    // failed.
    EXPECT_EQ(results.size(), 3u);

    auto none = message({}, {"BEGIN"});
    results.clear();
    EXPECT_EQ(collector.doImmediateRead(none.get(), results), 0);
    EXPECT_TRUE(results.empty());
}

TEST(ConstantCollectorIdentity, OffersTheConstantOperation) {
    hxtest::ScopedEnvironment env;
    CONSTANTCollector collector;
    // Written out instead of using c_uuid, so that a change of the constant is noticed.
    EXPECT_EQ(collector.getUUID(), "60951310-9822-11e4-bd06-0800200c9a66");
    ASSERT_EQ(collector.getCapabilities().size(), 1u);
    EXPECT_EQ(collector.getCapabilities()[0]->getName(), "CONSTANT");
    ASSERT_EQ(collector.getOperations().size(), 1u);
    EXPECT_NE(dynamic_cast<pwr::CONSTANTOperation*>(collector.getOperations()[0]), nullptr);
}

// A signal that ends the process removes the temp file a configuration made.
class ConstantCollectorSignal : public ConstantCollectorTest, public ::testing::WithParamInterface<int> {};

// The configuration must return 1, since only then is there a temp file for the signal to remove.
// No pass has run by then, so the file is removed before any record was written.
TEST_P(ConstantCollectorSignal, EndingSignalRemovesTheTempFile) {
    auto msg = message({{{"A", "1"}}}, {"BEGIN", "END"});
    hxtest::expectSignalRemovesFile(dir, CONSTANTCollector::c_tempName, GetParam(),
                                    [&] { return configure({msg.get()}) == 1; });
}

INSTANTIATE_TEST_SUITE_P(Signals, ConstantCollectorSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         hxtest::signalName);

}  // namespace
