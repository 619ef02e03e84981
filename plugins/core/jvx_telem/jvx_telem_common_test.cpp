// Counter descriptions (bit ranges, ENTITY rule, attributes, tables of one
// message) and the endpoint topology of the data-centre GPU telemetry metrics.
#include "jvx_telem/jvx_telem_common.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entity/entity_handle.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The topology tests rely on the first guid resolving to a whole device and the second to a tile,
// both with the device string "JVX".
const uint32_t c_cardGuid = 0x41fe79a4;
const uint32_t c_tileGuid = 0xb15a0edc;
const uint32_t c_socGuid = 0x03072005;  // a SoC layout

// Takes a vector of pairs rather than a map, so that repeated keys and their order reach the
// operation unchanged.
std::unique_ptr<pwr::OperationMetadata> operation(const std::string& name, const Pairs& values) {
    auto op = std::make_unique<pwr::OperationMetadata>(name, "AGGR-TELEM", 8);
    for (const auto& [key, value] : values) op->addValue(key, value);
    return op;
}

// Parses single operations with "GPU" as the only accepted device. The default operation name
// yields the counter name COUNTER0, which the expected warnings contain.
class JvxCounterTest : public ::testing::Test {
protected:
    int parse(const Pairs& values, jvx::Counter& out, const std::string& name = "PMT-JVX_COUNTER0_AGGR-TELEM") {
        const auto op = operation(name, values);
        return jvx::parseCounter("jvx-test", "GPU", op.get(), out);
    }
    hxtest::ReplayHarness m_harness;
};

// One BIT-RANGE text and its outcome; msb and lsb are compared only when ok is true.
struct BitRangeCase {
    const char* text;
    bool ok;
    int msb;
    int lsb;
};

class JvxBitRangeTest : public JvxCounterTest, public ::testing::WithParamInterface<BitRangeCase> {};

TEST_P(JvxBitRangeTest, AcceptsOnlyDecimalRangesWithinTheWord) {
    const BitRangeCase& c = GetParam();
    jvx::Counter counter;
    // Drops what has been logged so far, so that the text taken after the parse belongs to this
    // case alone.
    m_harness.takeLog();
    const int result = parse({{"BIT-RANGE", c.text}}, counter);
    const std::string log = m_harness.takeLog();
    if (c.ok) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(counter.msb, c.msb);
        EXPECT_EQ(counter.lsb, c.lsb);
        // Both ends count: 63:0 is 64 bits wide and 5:5 is one bit.
        EXPECT_EQ(counter.width(), static_cast<unsigned>(c.msb - c.lsb + 1));
        EXPECT_EQ(log, "");
    } else {
        EXPECT_EQ(result, 1);
        // The warning quotes the text as it was configured, with its blanks, and is the same for
        // each kind of bad range.
        EXPECT_EQ(log, "WARNING: COUNTER0 has no usable bit range (\"" + std::string(c.text) +
                           "\"); expected <msb>:<lsb> within 63:0\n");
    }
}

// The good texts cover the full word, a single bit, leading zeros and blanks around the numbers.
// The bad ones each break one step: 64 is past the limit, 0:7 has its ends swapped, "1 5" keeps
// its inner blank, ":0" and "7: " lack a number, "63" lacks the colon, and a sign is not a digit.
// The twenty nines would overflow if the limit were tested only at the end.
INSTANTIATE_TEST_SUITE_P(
    Texts, JvxBitRangeTest,
    ::testing::Values(BitRangeCase{"63:0", true, 63, 0}, BitRangeCase{"7:0", true, 7, 0},
                      BitRangeCase{"0063:0", true, 63, 0}, BitRangeCase{" \t15 :\t8 ", true, 15, 8},
                      BitRangeCase{"5:5", true, 5, 5}, BitRangeCase{"64:0", false, 0, 0},
                      BitRangeCase{"0:7", false, 0, 0}, BitRangeCase{"1 5:8", false, 0, 0},
                      BitRangeCase{"a:0", false, 0, 0}, BitRangeCase{":0", false, 0, 0},
                      BitRangeCase{"7: ", false, 0, 0}, BitRangeCase{"63", false, 0, 0},
                      BitRangeCase{"63:0:0", false, 0, 0}, BitRangeCase{"-1:0", false, 0, 0},
                      BitRangeCase{"+7:0", false, 0, 0}, BitRangeCase{"99999999999999999999:0", false, 0, 0},
                      BitRangeCase{"", false, 0, 0}));

// Keys are compared with their case, so "bit-range" is passed over like an unknown key. The range
// text is then still empty after the loop, which is why the warning shows empty quotes.
TEST_F(JvxCounterTest, MissingOrMisspeltBitRangeKeyFails) {
    jvx::Counter counter;
    m_harness.takeLog();
    EXPECT_EQ(parse({{"bit-range", "7:0"}, {"DESCRIPTOR", "Power"}}, counter), 1);
    EXPECT_EQ(m_harness.takeLog(),
              "WARNING: COUNTER0 has no usable bit range (\"\"); expected <msb>:<lsb> within 63:0\n");
}

// BIT-RANGE appears twice: the range is parsed once after all keys are read, so 31:16 replaces 7:0
// completely. The unknown key must not disturb the result.
TEST_F(JvxCounterTest, ReadsAttributesAndLaterKeysOverrideEarlierOnes) {
    jvx::Counter counter;
    ASSERT_EQ(parse({{"BIT-RANGE", "7:0"},
                     {"DESCRIPTOR", "Energy"},
                     {"DATA-FORMAT", "S9.7"},
                     {"SCALE-FACTOR", "0.5"},
                     {"DIVIDER", "1000"},
                     {"BIT-RANGE", "31:16"},
                     {"UNRELATED", "x"}},
                    counter),
              0);
    EXPECT_EQ(counter.name, "COUNTER0");
    EXPECT_EQ(counter.msb, 31);
    EXPECT_EQ(counter.lsb, 16);
    EXPECT_EQ(counter.descriptor, "Energy");
    EXPECT_TRUE(counter.hasDataFormat);
    // "S9.7" splits into the type letter, 9 integer bits and 7 fraction bits.
    EXPECT_EQ(counter.dataFormat.type, 'S');
    EXPECT_EQ(counter.dataFormat.integerBits, 9);
    EXPECT_EQ(counter.dataFormat.fractionBits, 7);
    EXPECT_TRUE(counter.hasScaleFactor);
    EXPECT_DOUBLE_EQ(counter.scaleFactor, 0.5);
    EXPECT_TRUE(counter.hasDivider);
    EXPECT_DOUBLE_EQ(counter.divider, 1000.0);
}

// Uses one Counter for two operations. The second sets only a range, so a descriptor, sub-entity
// or scale factor still present afterwards would have leaked from the first.
TEST_F(JvxCounterTest, ReparsingStartsFromTheDefaults) {
    jvx::Counter counter;
    ASSERT_EQ(parse({{"BIT-RANGE", "7:0"}, {"DESCRIPTOR", "A"}, {"SCALE-FACTOR", "2"}, {"ENTITY", "GPU/HBM0"}},
                    counter),
              0);
    ASSERT_EQ(parse({{"BIT-RANGE", "3:0"}}, counter, "PMT-JVX_OTHER_AGGR-TELEM"), 0);
    EXPECT_EQ(counter.name, "OTHER");
    EXPECT_EQ(counter.descriptor, "");
    EXPECT_EQ(counter.entity, "");
    EXPECT_FALSE(counter.hasScaleFactor);
    // The value has to return to 1.0 along with the flag, not just the flag to false.
    EXPECT_DOUBLE_EQ(counter.scaleFactor, 1.0);
    EXPECT_FALSE(counter.hasDataFormat);
    EXPECT_FALSE(counter.hasDivider);
}

// The counter name is taken from between the underscores of the operation name; "PMTJVX" has none,
// so the extraction gives an empty name and the parse fails although the range is good.
TEST_F(JvxCounterTest, UnnamedOrMissingOperationFails) {
    jvx::Counter counter;
    m_harness.takeLog();
    EXPECT_EQ(parse({{"BIT-RANGE", "7:0"}}, counter, "PMTJVX"), 1);
    EXPECT_EQ(m_harness.takeLog(), "WARNING: Unable to extract counter name from PMTJVX\n");
    EXPECT_EQ(jvx::parseCounter("jvx-test", "GPU", nullptr, counter), 1);
    EXPECT_EQ(m_harness.takeLog(), "WARNING: Missing operation metadata\n");
}

// An ENTITY text, the sub-entity that should remain, and whether the text is refused with a
// warning.
struct EntityCase {
    const char* entity;
    const char* expected;
    bool warns;
};

class JvxEntityTest : public JvxCounterTest, public ::testing::WithParamInterface<EntityCase> {};

TEST_P(JvxEntityTest, KeepsTheSubEntityOfTheFeatureDeviceOnly) {
    const EntityCase& c = GetParam();
    jvx::Counter counter;
    m_harness.takeLog();
    // The result is 0 for refused texts too: a foreign device loses its ENTITY, not the counter.
    EXPECT_EQ(parse({{"BIT-RANGE", "7:0"}, {"ENTITY", c.entity}}, counter), 0);
    EXPECT_EQ(counter.entity, c.expected);
    EXPECT_EQ(m_harness.takeLog(), c.warns ? "WARNING: COUNTER0: ENTITY=" + std::string(c.entity) +
                                                 " ignored; JVX reports GPU only\n"
                                           : std::string());
}

// The part before the first slash must equal the device exactly, so "GPUX/y" fails although it
// starts with GPU, and "gpu/x" fails on case. "GPU/" leaves nothing after the slash and counts as
// the device itself. An empty text skips the check and gives no warning.
INSTANTIATE_TEST_SUITE_P(Texts, JvxEntityTest,
                         ::testing::Values(EntityCase{"GPU/HBM0", "HBM0", false}, EntityCase{"GPU/a/b", "a/b", false},
                                           EntityCase{"GPU", "", false}, EntityCase{"GPU/", "", false},
                                           EntityCase{"", "", false}, EntityCase{"GPUX/y", "", true},
                                           EntityCase{"CPU/x", "", true}, EntityCase{"gpu/x", "", true}));

TEST_F(JvxCounterTest, MessageTableKeepsPayloadOrderAndTheFirstDescription) {
    pwr::MsgMetadata message(2, 0, 0);
    message.addOperation(operation("K_A_OP", {{"BIT-RANGE", "7:0"}, {"DESCRIPTOR", "first"}}));
    message.addOperation(operation("K_B_OP", {{"BIT-RANGE", "15:8"}}));
    message.addOperation(operation("K_A_OP", {{"BIT-RANGE", "31:0"}, {"DESCRIPTOR", "second"}}));
    // Both outputs start with an old entry, to show that a successful parse replaces their
    // contents instead of adding to them.
    std::vector<std::string> names{"stale"};
    jvx::CounterMap counters{{"stale", jvx::Counter()}};
    ASSERT_EQ(jvx::parseCounters("jvx-test", "GPU", &message, names, counters), 0);
    // Three operations give three names because each stands for a payload word, while the map
    // holds two counters. The second A, with range 31:0, does not replace the first, so msb stays
    // 7.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "A"}));
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters.at("A").descriptor, "first");
    EXPECT_EQ(counters.at("A").msb, 7);
    EXPECT_EQ(counters.at("B").lsb, 8);
}

TEST_F(JvxCounterTest, MessageTableStopsAtTheFirstBadOperation) {
    pwr::MsgMetadata message(2, 0, 0);
    message.addOperation(operation("K_A_OP", {{"BIT-RANGE", "7:0"}}));
    message.addOperation(operation("K_B_OP", {{"BIT-RANGE", "15:8"}}));
    // Bit 64 is out of range and ends the parse here. A and B are already stored by then and D is
    // never read, which gives the two entries expected below.
    message.addOperation(operation("K_C_OP", {{"BIT-RANGE", "64:0"}}));
    message.addOperation(operation("K_D_OP", {{"BIT-RANGE", "3:0"}}));
    std::vector<std::string> names;
    jvx::CounterMap counters;
    EXPECT_EQ(jvx::parseCounters("jvx-test", "GPU", &message, names, counters), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(counters.size(), 2u);

    m_harness.takeLog();
    // A null message is refused before the outputs are cleared, so this entry must survive.
    names = {"kept"};
    EXPECT_EQ(jvx::parseCounters("jvx-test", "GPU", nullptr, names, counters), 1);
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
    EXPECT_EQ(m_harness.takeLog(), "WARNING: Missing message metadata\n");
}

// Each test gets a new topology with an empty cache, so tile numbers start at 0. The root's name
// is empty.
class JvxTopologyTest : public ::testing::Test {
protected:
    static size_t childCount(const pwr::EntityHandle* entity) { return entity->getChildren().size(); }
    hxtest::ReplayHarness m_harness;
    jvx::Topology m_topology{""};
};

TEST_F(JvxTopologyTest, TilesAreNumberedPerDeviceInOrderOfFirstResolution) {
    const uint16_t bdf = 0x0003;  // bus 3, device 0, function 0
    // The ids 7 and 3 are resolved in that order and get tiles 0 and 1: the number follows the
    // order of the calls, not the size of the id.
    const pwr::EntityHandle* tileA = m_topology.getEndpointEntity(c_tileGuid, 7, bdf);
    const pwr::EntityHandle* tileB = m_topology.getEndpointEntity(c_tileGuid, 3, bdf);
    ASSERT_NE(tileA, nullptr);
    ASSERT_NE(tileB, nullptr);
    EXPECT_EQ(tileA->getName(), "Tile_0");
    EXPECT_EQ(tileB->getName(), "Tile_1");
    EXPECT_EQ(tileA->getQualifiedName(), "JVX_3:0:0/Tile_0");
    // A repeated id must come from the cache. The child count of 2 on the next line shows that no
    // third tile was made for it.
    EXPECT_EQ(m_topology.getEndpointEntity(c_tileGuid, 7, bdf), tileA);
    EXPECT_EQ(childCount(tileA->getParent()), 2u);

    // Another PCI address is another device with its own numbering.
    const pwr::EntityHandle* otherTile = m_topology.getEndpointEntity(c_tileGuid, 9, 0x0004);
    EXPECT_EQ(otherTile->getQualifiedName(), "JVX_4:0:0/Tile_0");
    EXPECT_NE(otherTile->getParent(), tileA->getParent());
}

TEST_F(JvxTopologyTest, DeviceAndTileEndpointsShareTheDeviceEntity) {
    // The low byte is the bus, the next five bits the device and the top three the function: 0x5F
    // is 010 11111 in binary, so function 2 and device 31.
    const uint16_t bdf = 0x5F00;  // 0:31:2
    const pwr::EntityHandle* card = m_topology.getEndpointEntity(c_cardGuid, 1, bdf);
    const pwr::EntityHandle* tile = m_topology.getEndpointEntity(c_tileGuid, 2, bdf);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(card->getName(), "JVX_0:31:2");
    // The card is resolved first and the tile must hang below that same entity, not below a second
    // device with the same address.
    EXPECT_EQ(tile->getParent(), card);
    EXPECT_EQ(tile->getName(), "Tile_0");
    const pwr::EntityHandle* root = card->getParent();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), "");
    EXPECT_EQ(root->getParent(), pwr::EntityHandle::getSystemHandle());
    // One child shows that both endpoints share a single device entry below the root.
    EXPECT_EQ(childCount(root), 1u);
}

TEST_F(JvxTopologyTest, OtherEndpointsResolveToNothingAndCreateNoEntity) {
    const pwr::EntityHandle* system = pwr::EntityHandle::getSystemHandle();
    ASSERT_NE(system, nullptr);
    // The system entity may already have children, so the test compares with the count before the
    // calls rather than with zero.
    const size_t before = childCount(system);
    EXPECT_EQ(m_topology.getEndpointEntity(c_socGuid, 1, 0), nullptr);
    // The same id is asked for twice because a null result is not cached: the second call goes
    // through the type lookup again and must create nothing either.
    EXPECT_EQ(m_topology.getEndpointEntity(c_socGuid, 1, 0), nullptr);
    EXPECT_EQ(m_topology.getEndpointEntity(0xDEADBEEF, 2, 0), nullptr);
    EXPECT_EQ(childCount(system), before);
}

}  // namespace
