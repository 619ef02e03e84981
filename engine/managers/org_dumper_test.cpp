/*
 * Checks the text OrgDumper writes for hand-built records, in raw form and in timeline form. A
 * test enters one message with its operations into the static metaMap() under the ids its records
 * carry, dumps records given as bytes, flushes and compares the whole stream. The flush has to
 * come before the comparison, because the dumper holds its text in a buffer of its own. Expected
 * strings spell out tabs, spaces and the frame, so a change of layout shows up here too.
 */
#include "managers/org_dumper.h"

#include <gtest/gtest.h>

#include <sstream>

#include "managers/testing/recording_plugins.h"
#include "system/message_metadata.h"

namespace {

struct Op {
    std::string name;
    std::string kind;
    uint32_t size;
};

class OrgDumperTest : public ::testing::Test {
protected:
    // The map is static and holds plain pointers, so an entry left behind would point to the m_msg
    // of a finished test and would also make its message known to the next one.
    void TearDown() override { OrgDumper::metaMap().clear(); }

    // Registers message 7/2/1 with the given operations. The fixture owns the message and the map
    // only points to it; a second call replaces both, as the key stays (7 << 32) | (2 << 16) | 1 =
    // 30064902145.
    const pwr::MsgMetadata& enter(const std::vector<Op>& ops) {
        m_msg = std::make_unique<pwr::MsgMetadata>(7, 2, 1);
        m_msg->setSwitchName("SW");
        m_msg->setMsgName("M");
        for (const Op& op : ops) {
            m_msg->addOperation(std::make_unique<pwr::OperationMetadata>(op.name, op.kind, op.size));
        }
        OrgDumper::metaMap()[OrgDumper::messageKey(7, 2, 1)] = m_msg.get();
        return *m_msg;
    }
    static std::string frame(const std::string& title) {
        const std::string dashes(47, '-');
        return dashes + "\n" + title + "\n" + dashes + "\n";
    }

    std::unique_ptr<pwr::MsgMetadata> m_msg;
    std::ostringstream m_out;
};

struct PayloadCase {
    const char* name;
    std::vector<Op> ops;
    std::vector<uint8_t> payload;
    std::string decoded;
    int result;
};

class OrgDumperPayload : public OrgDumperTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(OrgDumperPayload, RawLineDecodesThePayloadByOperationKind) {
    const PayloadCase& c = GetParam();
    enter(c.ops);
    OrgDumper dumper(2400.0f, false, m_out);
    const auto bytes = hxtest::rawRecord(1000, 3, 7, 2, 1, c.payload);
    EXPECT_EQ(dumper.dump(hxtest::asMsg(bytes), nullptr), c.result);
    dumper.flush();
    // A payload that does not fit its operations keeps its own line and shows its bytes.
    EXPECT_EQ(m_out.str(), frame("Dumping RAW Messages") + "3\t1000\tSW::M" + c.decoded + "\n");
    // A failed decode is reported twice: by the -1 of dump() and by this count, which goes up by
    // one per record.
    EXPECT_EQ(dumper.undecodable(), c.result == 0 ? 0u : 1u);
}

// A key-value payload with the single pair "k" => "v".
const std::vector<uint8_t> c_keyValue = {1, 0, 2, 0, 'k', 0, 2, 0, 'v', 0};

// The decoded column starts with the two spaces that precede each value. Values are little-endian:
// a PCI operation of size 8 reads 01 00 00 00 and ab 00 00 00 as two 4-byte values, 0x1 and 0xab.
// An operation of unknown kind uses up no bytes, so the lone 9 is still there for the I2C
// operation behind it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OrgDumperPayload,
    ::testing::Values(
        PayloadCase{"Msr", {{"A_B", "MSR", 8}}, {0x1f, 0, 0, 0, 0, 0, 0, 0}, "  0x1f", 0},
        PayloadCase{"PciOfSize8GivesTwoValues", {{"A_B", "PCI", 8}}, {1, 0, 0, 0, 0xab, 0, 0, 0}, "  0x1  0xab", 0},
        PayloadCase{"SizeZeroTakesTheTableSize", {{"A_B", "PCI", 0}}, {2, 0, 0, 0}, "  0x2", 0},
        PayloadCase{"UnknownKindIsSkipped", {{"A_B", "NOPE", 4}, {"A_C", "I2C", 1}}, {9}, "  0x9", 0},
        PayloadCase{"Telemetry", {{"A_B", "TELEM", 16}}, {0xff, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, "  ff  1", 0},
        PayloadCase{"KeyValue", {{"A_B", "FILE", 0}}, c_keyValue, "  \"k\"=>v", 0},
        PayloadCase{"UnsupportedSize", {{"A_B", "MSR", 3}}, {1, 2, 3},
                    "  [payload of 3 bytes does not fit its operations: 01 02 03]", -1},
        PayloadCase{"PayloadShorterThanItsOperations", {{"A_B", "MSR", 8}}, {1, 2},
                    "  [payload of 2 bytes does not fit its operations: 01 02]", -1},
        PayloadCase{"PayloadLongerThanItsOperations", {{"A_B", "PCI", 4}}, {0xab, 0, 0, 0, 0xff}, "  0xab", 0},
        PayloadCase{"KeyValueAfterAValue", {{"A_B", "PCI", 4}, {"A_C", "FILE", 0}},
                    {7, 0, 0, 0, 1, 0, 2, 0, 'k', 0, 2, 0, 'v', 0}, "  0x7  \"k\"=>v", 0},
        // A key-value operation takes the rest of the payload: nothing is left for an operation after it.
        PayloadCase{"ValueAfterAKeyValue", {{"A_B", "FILE", 0}, {"A_C", "PCI", 4}}, c_keyValue,
                    "  [payload of 10 bytes does not fit its operations: 01 00 02 00 6b 00 02 00 76 00]", -1},
        PayloadCase{"KeyValueAfterAKeyValue", {{"A_B", "FILE", 0}, {"A_C", "CONSTANT", 0}}, c_keyValue,
                    "  [payload of 10 bytes does not fit its operations: 01 00 02 00 6b 00 02 00 76 00]", -1}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

TEST_F(OrgDumperTest, TimelineShowsMillisecondsSinceTheFirstRecordAndColumnsPerOperation) {
    enter({{"A_first", "MSR", 8}, {"A_skip", "NOPE", 4}, {"lonely", "PCI", 4}, {"A_third", "PCI", 4}});
    OrgDumper dumper(2400.0f, true, m_out);
    // Sixteen bytes cover the MSR value (8) and the two PCI values (4 each); A_skip takes none.
    // The heading uses the part of a name after the underscore, so "lonely" gets no column
    // although its value 0x2 is still printed.
    const std::vector<uint8_t> payload = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    const auto first = hxtest::rawRecord(5000, 0, 7, 2, 1, payload);
    // 2400000 ticks at 2400 MHz are 1000 microseconds, shown as 1.00 ms after the first record.
    const auto later = hxtest::rawRecord(5000 + 2400000, 1, 7, 2, 1, payload);
    ASSERT_EQ(dumper.dump(hxtest::asMsg(first), nullptr), 0);
    ASSERT_EQ(dumper.dump(hxtest::asMsg(later), nullptr), 0);
    dumper.flush();
    EXPECT_EQ(m_out.str(), frame("SW::M\nCPU\t   Time\tfirst\tthird") + "0\t   0.00  0x1  0x2  0x3\n" +
                               "1\t   1.00  0x1  0x2  0x3\n");
}

// The map is empty here, and the frame must stay out as well: it belongs to the first record that
// is really written.
TEST_F(OrgDumperTest, RecordOfAnUnknownMessageIsNotWritten) {
    OrgDumper dumper(1.0f, false, m_out);
    const auto bytes = hxtest::rawRecord(1, 0, 7, 2, 1, {});
    EXPECT_EQ(dumper.dump(hxtest::asMsg(bytes), nullptr), -1);
    dumper.flush();
    EXPECT_EQ(m_out.str(), "");
}

TEST_F(OrgDumperTest, PluginTagAndPayloadTextReplaceTheGenericOnes) {
    class Tagging : public hxtest::RecordingMetric {
    public:
        using RecordingMetric::RecordingMetric;
        void getOrgMsgTag(const hx_driver_msg*, std::string& out) const override { out = "TAG"; }
        void getOrgMsgPayload(const hx_driver_msg*, std::string& out) const override { out = " text"; }
    };
    std::vector<std::string> log;
    const Tagging plugin("00000000-0000-0000-0000-000000000000", "T", log);
    enter({{"A_B", "MSR", 8}});
    OrgDumper dumper(1.0f, false, m_out);
    // The payload is empty although the MSR operation needs 8 bytes. The result is still 0,
    // because the plug-in's own text takes the place of decoding. That text brings its own leading
    // space; nothing is put between tag and payload.
    const auto bytes = hxtest::rawRecord(9, 2, 7, 2, 1, {});
    ASSERT_EQ(dumper.dump(hxtest::asMsg(bytes), &plugin), 0);
    dumper.flush();
    EXPECT_EQ(m_out.str(), frame("Dumping RAW Messages") + "2\t9\tTAG text\n");
}

}  // namespace
