/*
 * Checks the metadata records by writing them, reading the bytes back and comparing fields, dumps
 * and log text. The cases lean on two helpers: write gives a record's bytes with its tag, and
 * readOne reads a single record under a chosen version. Layouts of older versions and records that
 * end early are put together by hand, in the order the reader takes the fields. The last cases
 * cut, damage and overstate records to see that reading ends.
 */
#include "system/metadata.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/test_loggers.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/record_test_util.h"

namespace {

using namespace pwr;

// Packs 2025.6.1, as 0x7E9 is 2025. It lies above all three version gates, so tag, pairs and
// trigger lists are read by default.
constexpr unsigned c_current = 0x07E90601;

// Only the first record is read and bytes left over go unnoticed, so a test that reads newer bytes
// under an older version still gets its record.
std::unique_ptr<Metadata> readOne(const std::vector<char>& data, unsigned version = c_current) {
    Serializer in(data);
    return Metadata::deserialize(in, version);
}

std::vector<char> write(const Metadata& record) {
    return hxtest::written([&](Serializer& s) { record.serialize(s); });
}

// The concrete class is HWOperationMetadata, but it is written with the operation tag and comes
// back as an OperationMetadata. The pair of empty texts makes the round trips that use it cover
// zero-length strings.
std::unique_ptr<OperationMetadata> operation(const std::string& tag) {
    auto op = std::make_unique<HWOperationMetadata>("op", "MMIO", 4);
    op->setMsgTag(tag);
    op->addValue("ENTITY", "CPU");
    op->addValue("", "");
    return op;
}

// Has one operation with a tag and one without, and an entry in each name list.
// AnOperationThatCannotBeReadFailsTheMessage computes a byte offset from these texts, so changing
// them means changing that sum.
std::unique_ptr<MsgMetadata> message() {
    auto msg = std::make_unique<MsgMetadata>(1, 2, 3);
    msg->setSwitchName("cpu-cstate");
    msg->groupNames() = {"a", "b"};
    msg->setMsgName("msg");
    msg->addOperation(operation("tag"));
    msg->addOperation(operation(""));
    msg->triggerNames() = {"POLL"};
    msg->tracepointNames() = {"tp"};
    return msg;
}

TEST(MetricMetadata, MatchesTheDocumentedBytes) {
    MetricMetadata metric(2, 5);
    metric.addValue("k", "v");
    const auto data = write(metric);
    // Tag 1, plug-in 2 and metric 5 take four bytes each, low byte first. Then come a two-byte
    // pair count and, for each text, a two-byte length before its characters; 0x6B is k and 0x76
    // is v.
    EXPECT_EQ(data, hxtest::bytes({1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 1, 0, 1, 0, 0x6B, 1, 0, 0x76}));
    auto back = readOne(data);
    ASSERT_NE(back, nullptr);
    auto* m = dynamic_cast<MetricMetadata*>(back.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getPluginID(), 2);
    EXPECT_EQ(m->getMetricID(), 5);
    EXPECT_EQ(m->getValues(), metric.getValues());
}

TEST(MetricMetadata, WithoutPairsIsFourteenBytes) {
    const auto data = write(MetricMetadata(7, 8));
    EXPECT_EQ(data.size(), 14u);
    auto back = readOne(data);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(dynamic_cast<MetricMetadata&>(*back).getValues().empty());
}

TEST(Metadata, EveryKindRoundTripsIncludingEmptyTexts) {
    CollectorMetadata collector;
    collector.setName("");
    collector.addValue("", "value");
    MetricMetadata metric(-1, 0);
    metric.addValue("dup", "1");
    metric.addValue("dup", "");
    auto msg = message();
    msg->setSwitchName("");

    auto c = readOne(write(collector));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dynamic_cast<CollectorMetadata&>(*c).getValues(), collector.getValues());
    auto m = readOne(write(metric));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dynamic_cast<MetricMetadata&>(*m).getValues(), metric.getValues());
    auto r = readOne(write(*msg));
    ASSERT_NE(r, nullptr);
    auto& back = dynamic_cast<MsgMetadata&>(*r);
    EXPECT_EQ(back.getPluginID(), 1);
    EXPECT_EQ(back.getMetricID(), 2);
    EXPECT_EQ(back.getMsgID(), 3);
    EXPECT_EQ(back.getSwitchName(), "");
    EXPECT_EQ(back.groupNames(), msg->groupNames());
    EXPECT_EQ(back.triggerNames(), msg->triggerNames());
    EXPECT_EQ(back.tracepointNames(), msg->tracepointNames());
    ASSERT_EQ(back.getOperations().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& op = *back.getOperations()[i];
        EXPECT_EQ(op.getType(), METADATA_OPERATION);
        EXPECT_EQ(op.getName(), "op");
        EXPECT_EQ(op.getOperation(), "MMIO");
        EXPECT_EQ(op.getSize(), 4u);
        EXPECT_EQ(op.getMsgTag(), msg->getOperations()[i]->getMsgTag());
        EXPECT_EQ(op.getValues(), msg->getOperations()[i]->getValues());
    }
}

TEST(Metadata, EndOfDataAndUnknownTags) {
    EXPECT_EQ(readOne({}), nullptr);
    EXPECT_EQ(readOne(hxtest::bytes({0, 0, 0})), nullptr);
    // The tag is printed as a signed number, so 0xFFFFFFFF appears as -1.
    for (auto [tag, text] : std::vector<std::pair<uint32_t, std::string>>{{7, "7"}, {0xFFFFFFFF, "-1"}}) {
        std::vector<char> data;
        hxtest::put(data, tag);
        testing::internal::CaptureStderr();
        EXPECT_EQ(readOne(data), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: unsupported Metadata Data Type " + text + "\n");
    }
}

TEST(OperationMetadata, VersionGatesDecideTheFieldsRead) {
    const auto data = write(*operation("tag"));
    struct Case {
        unsigned version;
        std::string tag;
        size_t pairs;
    };
    // The same bytes under three versions: 0x20100 lies below the tag gate at 0x20200, 0x20200
    // opens that gate but not the one for pairs, and 0x7E80300 is exactly the pair gate. The two
    // pairs include the empty one.
    for (const Case& c : {Case{0x20100, "", 0}, Case{0x20200, "tag", 0}, Case{0x7E80300, "tag", 2}}) {
        auto r = readOne(data, c.version);
        ASSERT_NE(r, nullptr) << c.version;
        auto& op = dynamic_cast<OperationMetadata&>(*r);
        EXPECT_EQ(op.getMsgTag(), c.tag);
        EXPECT_EQ(op.getValues().size(), c.pairs);
    }
}

// A record that ends before its pair count reads as it is; from the version that
// has pairs on, the missing count is warned about (level 2).
struct ShortOperation {
    const char* what;
    bool withTag;
    unsigned version;
    // Exact output expected at level 2; empty when the version has no pairs to miss.
    const char* warning;
};

class OperationEndingEarly : public testing::TestWithParam<ShortOperation> {};

TEST_P(OperationEndingEarly, ReadsWithTheCountWarning) {
    const ShortOperation& c = GetParam();
    std::vector<char> data;
    hxtest::put(data, uint32_t{3});
    hxtest::putText(data, "op");
    hxtest::putText(data, "PCI");
    hxtest::put(data, uint32_t{8});
    if (c.withTag) {
        hxtest::putText(data, "");
    }
    // The second round, at level 1, shows that the record still reads while the warning is held
    // back. The environment is made anew in each round, so output does not carry over.
    for (const int level : {2, 1}) {
        SCOPED_TRACE(level);
        hxtest::ScopedEnvironment env(level);
        auto r = readOne(data, c.version);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(env.output.all(), level == 2 ? c.warning : "");
        EXPECT_EQ(env.error.all(), "");
        std::ostringstream dump;
        dump << dynamic_cast<OperationMetadata&>(*r);
        // A missing tag and an empty one dump alike: the tag part is left out.
        EXPECT_EQ(dump.str(), "Operation Meta: Name = op, Operation = PCI, Size = 8");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, OperationEndingEarly,
    testing::Values(
        ShortOperation{"AfterTheTag", true, 0x7E80300, "WARNING: Unable to read values size from operation metadata!\n"},
        ShortOperation{"BeforeTheTag", false, 0x7E80300, "WARNING: Unable to read values size from operation metadata!\n"},
        ShortOperation{"BeforeTheTagOfAnOlderFile", false, 0x20200, ""}),
    [](const testing::TestParamInfo<ShortOperation>& info) { return std::string(info.param.what); });

TEST(OperationMetadata, PairCountIsCappedAtOneByte) {
    OperationMetadata op("op", "MMIO", 4);
    // A count cut to its low byte would come back as 300 - 256 = 44; 255 shows that the count
    // stops at its largest value and the remaining 45 pairs are dropped.
    for (int i = 0; i < 300; ++i) {
        op.addValue("k" + std::to_string(i), "v");
    }
    auto r = readOne(write(op));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(dynamic_cast<OperationMetadata&>(*r).getValues().size(), 255u);
}

TEST(MsgMetadata, OlderVersionsHaveNoTriggersAndSetsDropRepeats) {
    std::vector<char> data;
    hxtest::put(data, uint32_t{0});
    for (int32_t id : {4, 5, 6}) {
        hxtest::put(data, id);
    }
    hxtest::putText(data, "switch");
    // Three group names are announced and all three must be read, the repeat included, for the
    // next text to be found in its place.
    hxtest::put(data, uint16_t{3});
    for (const char* g : {"g", "g", "a"}) {
        hxtest::putText(data, g);
    }
    hxtest::putText(data, "name");
    hxtest::put(data, uint16_t{0});
    // One below the trigger gate 0x20301, so the message ends with its operation count and nothing
    // may be expected after it.
    auto r = readOne(data, 0x20300);
    ASSERT_NE(r, nullptr);
    auto& msg = dynamic_cast<MsgMetadata&>(*r);
    EXPECT_EQ(msg.groupNames(), (PWSet<std::string>{"a", "g"}));
    EXPECT_TRUE(msg.triggerNames().empty());
    EXPECT_TRUE(msg.tracepointNames().empty());
}

// A whole record of another kind where an operation stands is passed over: the
// message keeps the operations around it and reads on.
TEST(MsgMetadata, ARecordOfAnotherKindAmongTheOperationsIsPassedOver) {
    std::vector<char> data;
    hxtest::put(data, uint32_t{0});
    for (int32_t id : {1, 2, 3}) {
        hxtest::put(data, id);
    }
    hxtest::putText(data, "switch");
    hxtest::put(data, uint16_t{0});
    hxtest::putText(data, "msg");
    hxtest::put(data, uint16_t{3});
    MetricMetadata metric(7, 8);
    metric.addValue("k", "v");
    for (const auto& record : {write(*operation("first")), write(metric), write(*operation("last"))}) {
        data.insert(data.end(), record.begin(), record.end());
    }
    // Trigger and tracepoint lists follow the operations, so reading POLL proves that the metric
    // record was consumed to its last byte.
    hxtest::put(data, uint16_t{1});
    hxtest::putText(data, "POLL");
    hxtest::put(data, uint16_t{0});
    hxtest::ScopedEnvironment env;
    auto r = readOne(data);
    ASSERT_NE(r, nullptr);
    const auto& msg = dynamic_cast<MsgMetadata&>(*r);
    ASSERT_EQ(msg.getOperations().size(), 2u);
    EXPECT_EQ(msg.getOperations()[0]->getMsgTag(), "first");
    EXPECT_EQ(msg.getOperations()[1]->getMsgTag(), "last");
    EXPECT_EQ(msg.triggerNames(), (PWSet<std::string>{"POLL"}));
    EXPECT_EQ(env.output.all() + env.error.all(), "");
    std::ostringstream dump;
    dump << msg;
    EXPECT_NE(dump.str().find("Org msg tag = last"), std::string::npos);
}

// An operation that cannot be read leaves the reader at an unknown place in the
// data: the whole message is refused. Read on, a message of a file older than the
// trigger lists would pass as whole with an operation lost.
TEST(MsgMetadata, AnOperationThatCannotBeReadFailsTheMessage) {
    auto msg = message();
    auto data = write(*msg);
    // The first operation's tag becomes an unknown record tag.
    const size_t opTag = 4 + 12 + 2 + 10 + 2 + 3 + 3 + 2 + 3 + 2;
    // The sum is 43: record tag 4, three ids 12, switch name 2 + 10, group count 2, groups a and b
    // 3 each, msg 2 + 3, operation count 2. This check fails first if message() or the layout
    // changes.
    ASSERT_EQ(data[opTag], 3);
    data[opTag] = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readOne(data), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: unsupported Metadata Data Type 7\n");

    // A message of an older file (no pairs, no trigger lists) cut inside its last operation.
    std::vector<char> older;
    hxtest::put(older, uint32_t{0});
    for (int32_t id : {1, 2, 3}) {
        hxtest::put(older, id);
    }
    hxtest::putText(older, "switch");
    hxtest::put(older, uint16_t{0});
    hxtest::putText(older, "msg");
    hxtest::put(older, uint16_t{2});
    for (const char* tag : {"a", "b"}) {
        hxtest::put(older, uint32_t{3});
        hxtest::putText(older, "op");
        hxtest::putText(older, "MMIO");
        hxtest::put(older, uint32_t{4});
        hxtest::putText(older, tag);
    }
    auto whole = readOne(older, 0x20300);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(dynamic_cast<MsgMetadata&>(*whole).getOperations().size(), 2u);
    // The last operation ends in a four-byte size and a three-byte tag text; five bytes less
    // leaves two bytes of the size.
    EXPECT_EQ(readOne(hxtest::prefix(older, older.size() - 5), 0x20300), nullptr);  // inside its size
}

// The second operation has no tag and its dump skips that part, and the empty pair shows as a bare
// equals sign. Tracepoint names are not part of the expected text although the message has one.
TEST(MsgMetadata, DumpListsOperationsAndTriggers) {
    std::ostringstream out;
    out << *message();
    EXPECT_EQ(out.str(),
              "Msg Metadata Plugin ID: 1\nMsg Metadata Metric ID: 2\nMsg Metadata MSG ID: 3\n"
              "Msg Metadata Switch name: cpu-cstate\nMsg Metadata group names: a b \nMsg Metadata Msg name: msg\n"
              "\tOperation Meta: Name = op, Operation = MMIO, Size = 4, Org msg tag = tag, ENTITY = CPU,  = \n"
              "\tOperation Meta: Name = op, Operation = MMIO, Size = 4, ENTITY = CPU,  = \n"
              "Msg Metadata triggers: \tPOLL\n");
}

TEST(KeyValueMetadata, DumpsNumberThePairs) {
    MetricMetadata metric(1, 2);
    metric.addValue("a", "b");
    CollectorMetadata collector;
    collector.setName("c");
    collector.addValue("x", "y");
    std::ostringstream out;
    // Both dumps end in a newline, so they can be checked as one string; numbering starts at 0
    // again for the second record.
    out << metric << collector;
    EXPECT_EQ(out.str(),
              "Metric Metadata plugin ID: 1\nMetric Metadata metric ID: 2\n"
              "\tMetric Metadata payload[0]: key = a, value = b\n"
              "Collector Meta: Name = c\n\tCollector Metadata payload[0]: key = x, value = y\n");
}

TEST(KeyValueMetadata, ShortRecordsNameTheField) {
    MetricMetadata metric(1, 2);
    metric.addValue("key", "value");
    const auto data = write(metric);
    // The lengths cut the 26-byte record after the tag, the plug-in id, the metric id, the count
    // and the key, and one byte before the end. A missing value and an incomplete one give the
    // same message.
    const std::vector<std::pair<size_t, std::string>> cases = {
        {4, "plugin ID"}, {8, "metric ID"}, {12, "map size"}, {14, "key"}, {19, "value"}, {25, "value"}};
    for (const auto& [length, field] : cases) {
        hxtest::ScopedEnvironment env;
        EXPECT_EQ(readOne(hxtest::prefix(data, length)), nullptr);
        EXPECT_EQ(env.output.all(), "WARNING: ERROR reading " + field + " while deserializing metric metadata message!\n");
    }
    CollectorMetadata collector;
    collector.setName("name");
    hxtest::ScopedEnvironment env;
    // Seven bytes are the tag, the name's length and one of its four letters.
    EXPECT_EQ(readOne(hxtest::prefix(write(collector), 7)), nullptr);
    EXPECT_EQ(env.output.all(), "WARNING: ERROR reading name while deserializing collector metadata message!\n");
}

// Every prefix and every damaged copy of a record of each kind either reads
// or fails cleanly; a prefix shorter than the whole record never reads as
// the whole record.
TEST(Metadata, TruncatedAndCorruptedRecordsFailCleanly) {
    MetricMetadata metric(1, 2);
    metric.addValue("k", "v");
    CollectorMetadata collector;
    collector.setName("n");
    collector.addValue("k", "v");
    const std::vector<std::vector<char>> records = {write(*message()), write(metric), write(collector),
                                                    write(*operation("t"))};
    hxtest::ScopedEnvironment env(0);
    for (const auto& full : records) {
        ASSERT_NE(readOne(full), nullptr);
        for (size_t n = 0; n < full.size(); ++n) {
            Serializer in(hxtest::prefix(full, n));
            auto r = Metadata::deserialize(in, c_current);
            if (r != nullptr) {
                // Only an operation record may end early (its pair count is optional).
                EXPECT_EQ(r->getType(), METADATA_OPERATION) << n;
            }
        }
        for (size_t start = 0; start < 8; ++start) {
            for (size_t stride : {3u, 5u, 11u}) {
                // The result is dropped on purpose: damaged bytes may still form a readable
                // record, so the case only needs the 24 reads per record to return.
                readOne(hxtest::damaged(full, start, stride));
            }
        }
    }
}

TEST(Metadata, HugeCountsEndAtTheEndOfTheData) {
    std::vector<char> data;
    hxtest::put(data, uint32_t{1});
    hxtest::put(data, int32_t{1});
    hxtest::put(data, int32_t{2});
    // 65535 pairs are announced but only one key follows: reading must stop at the missing value
    // instead of working through the count.
    hxtest::put(data, uint16_t{0xFFFF});
    hxtest::putText(data, std::string(10, 'k'));
    hxtest::ScopedEnvironment env(0);
    EXPECT_EQ(readOne(data), nullptr);
}

}  // namespace
