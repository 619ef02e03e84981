// The chipset unit model, the residency arithmetic of the output streams and
// the MODPHY lane bookkeeping, with the worked examples of their design.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pch_active/pch_out_streams.h"
#include "pch_active/pch_out_tables.h"
#include "pch_active/pch_units.h"

namespace {

// One decoding example. The scale is text so that a case can also supply something that is not a
// number.
struct DecodeCase {
    uint32_t startBit;
    uint64_t mask;
    const char* scale;
    bool byteSwap;
    uint32_t raw;
    uint64_t expected;
};

class HWMetaInfoDecode : public ::testing::TestWithParam<DecodeCase> {};

// The fields are set as text, the way a configuration supplies them. Their order does not matter,
// since interpret combines them only when it is called.
TEST_P(HWMetaInfoDecode, ShiftsMasksAndScales) {
    const DecodeCase& c = GetParam();
    HWMetaInfo info;
    info.set(META_START_BIT, std::to_string(c.startBit));
    info.set(META_MASK, std::to_string(c.mask));
    info.set(META_SCALE, c.scale);
    info.set(META_BYTE_SWAP, c.byteSwap ? "1" : "0");
    EXPECT_EQ(info.interpret(c.raw), c.expected);
}

// In the first case 0xF0 shifted right by 4 is 0xF, and 15 times 2.0 is 30; the second reaches the
// same word by swapping 0xF0000000. 7 times 0.5 is 3.5 and comes out as 3. The scale "x" counts as
// 0. A start bit of 32 shifts by 0, which leaves the low byte 0x78.
INSTANTIATE_TEST_SUITE_P(Examples, HWMetaInfoDecode,
                         ::testing::Values(DecodeCase{4, 0xF, "2.0", false, 0x000000F0, 30},
                                           DecodeCase{4, 0xF, "2.0", true, 0xF0000000, 30},
                                           DecodeCase{0, 0xFFFFFFFF, "1", false, 0xFFFFFFFF, 0xFFFFFFFF},
                                           DecodeCase{0, 0xFFFFFFFF, "0.5", false, 7, 3},
                                           DecodeCase{0, 0xFF, "x", false, 9, 0},
                                           DecodeCase{36, 0xF, "1", false, 0x000000F0, 15},  // bit 36 is bit 4
                                           DecodeCase{32, 0xFF, "1", false, 0x12345678, 0x78}));

TEST(HWMetaInfo, KeepsItsStartBitRefusesOutOfRangeScalesAndFormatsItsFields) {
    HWMetaInfo info;
    EXPECT_TRUE(info.set(META_START_BIT, "33"));
    // The text returns the bit as it was given; the modulo is applied only while decoding.
    EXPECT_EQ(info.get(META_START_BIT), "33");
    EXPECT_FALSE(info.set(META_SCALE, "-1"));
    EXPECT_TRUE(info.set(META_SCALE, "1.23456789"));
    EXPECT_EQ(info.get(META_SCALE), "1.23457");
    // The stored scale keeps the digits that the text form drops.
    EXPECT_DOUBLE_EQ(info.scale(), 1.23456789);
    EXPECT_EQ(info.get(META_MASK), "4294967295");
    // 7 is outside the known field types, so the fallback text is expected.
    EXPECT_EQ(info.get(7), "unknown");
}

TEST(UnitModel, PropertiesStoreAndMessages) {
    UnitStore store;
    // The first unit is named "B" and the second "A", so insertion order and name order differ and
    // the later checks can tell them apart.
    auto* a = store.add(std::make_unique<PCHComponent>("B", std::make_unique<UnitProperty>()));
    auto* b = store.add(std::make_unique<PCHComponent>("A", std::make_unique<UnitProperty>()));
    b->setProperty(PROPERTY_METHOD, "0");
    // Reading a missing description adds it, empty.
    EXPECT_EQ(a->getProperty(PROPERTY_DESCRIPTION), "");
    PropertySet properties;
    a->getProperties(properties);
    // The set sorts by key text, so "description" comes before "name" although it was added later.
    EXPECT_EQ(properties, (PropertySet{{"description", ""}, {"name", "B"}}));
    // Types 9 and PROPERTY_UNKNOWN share one key, so a value written through one is read through
    // the other.
    a->setProperty(9, "x");
    EXPECT_EQ(a->getProperty(PROPERTY_UNKNOWN), "x");
    // Insertion order, whatever the addresses.
    a->setProperty(PROPERTY_METHOD, "0");
    // The first unit got its method after the second one did, yet it is found first: its position
    // in the store decides, not when the property was set.
    EXPECT_EQ(store.getOne({"method", "0"}), a);
    std::vector<Unit*> all;
    store.getAll({"method", "0"}, all);
    EXPECT_EQ(all, (std::vector<Unit*>{a, b}));
    EXPECT_EQ(store.count({"", "0"}), 0u);
    EXPECT_FALSE(store.insert(nullptr));

    PCHMessage message("PCH-ACTIVE", 20, std::make_unique<UnitProperty>());
    message.addComponent(b);
    message.addComponent(a);
    message.addComponent(b);
    // Both components have method "0", so the result repeats the message's own order, including
    // the second use of the same component.
    EXPECT_EQ(message.getComponents({"method", "0"}), (std::vector<PCHComponent*>{b, a, b}));
    // Three components occupy indexes 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(message.getComponent(3), nullptr);
    EXPECT_EQ(message.getProperty(PROPERTY_MSGID), "20");
}

// Records each call as "name=value", so a test can check the number of calls, their order and
// their content together.
class CountingObserver : public Observer {
public:
    void update(const std::string& name, uint64_t value) override { seen.push_back(name + "=" + std::to_string(value)); }
    std::vector<std::string> seen;
};

TEST(UnitModel, ObserverAddedTwiceIsNotifiedTwice) {
    PCHComponent component("PMC", std::make_unique<UnitProperty>());
    CountingObserver observer;
    component.addObserver(&observer);
    component.addObserver(&observer);
    component.setValue(5);
    component.notifyObservers();
    EXPECT_EQ(observer.seen, (std::vector<std::string>{"PMC=5", "PMC=5"}));
    EXPECT_FALSE(component.addOutStream(nullptr));
}

// One split of a duration. The expected parts, first and second, add up to the duration in each
// example below.
struct ResidencyCase {
    bool complement;
    uint64_t value, reference, duration;
    uint64_t first, second;
};

class Residency : public ::testing::TestWithParam<ResidencyCase> {};

TEST_P(Residency, SplitsTheDuration) {
    const ResidencyCase& c = GetParam();
    ResidencyUseRefAsDivisor divisor;
    ResidencyUseRefAsComplement complement;
    // The cast gives both branches of the conditional the common base type; the two derived types
    // have no conversion to each other.
    const ResidencyBehavior& behavior = c.complement ? static_cast<const ResidencyBehavior&>(complement) : divisor;
    EXPECT_EQ(behavior.compute(c.value, c.reference, c.duration), std::make_pair(c.first, c.second));
}

// As divisor, 600 of 1000 over 2000 gives 1200 and leaves 800; 1500 of 1000 is held at the full
// 2000, and a zero reference puts everything in the second part. As complement, 250 of 1000 counts
// as the second part, so the first gets 750.
INSTANTIATE_TEST_SUITE_P(Examples, Residency,
                         ::testing::Values(ResidencyCase{false, 600, 1000, 2000, 1200, 800},
                                           ResidencyCase{false, 1500, 1000, 2000, 2000, 0},
                                           ResidencyCase{false, 0, 1000, 2000, 0, 2000},
                                           ResidencyCase{false, 5, 0, 2000, 0, 2000},
                                           ResidencyCase{true, 0, 1000, 700, 700, 0},
                                           ResidencyCase{true, 250, 1000, 1000, 750, 250}));

TEST(CounterIncrease, WrapsAtTheMask) {
    // From 0xFFFFFFF0 the 32-bit counter takes 0x10 steps to wrap to zero and 0x10 more to reach
    // 0x10, together 0x20.
    EXPECT_EQ(counterIncrease(0xFFFFFFF0, 0x10, 0xFFFFFFFF, 1.0), 0x20u);
    EXPECT_EQ(counterIncrease(10, 25, 0xFF, 1.0), 15u);
    // A previous value beyond the counter's range cannot wrap: no increase rather than a huge one.
    EXPECT_EQ(counterIncrease(0x10000, 5, 0xFF, 1.0), 0u);
}

TEST(ModPhy, LanesFromComponentNamesAndTheirTable) {
    ModphyOutTable table("ModPhy", nullptr, {}, {}, std::make_unique<UnitProperty>(), 4, "T");
    // The lane number is read from the end of the name with its prefix respected: "0x1A" is
    // hexadecimal 26 and "010" is octal 8. A name with neither FUNC nor RATE before the lane is
    // neither kind.
    ModPhyOutStream function(&table, "MODPHY-FUNC-LANE0x1A");
    ModPhyOutStream rate(&table, "X-RATE-LANE010");
    ModPhyOutStream neither(&table, "MODPHY-LANE1");
    EXPECT_TRUE(function.isFunction());
    EXPECT_EQ(function.lane(), 26u);
    EXPECT_TRUE(rate.isRate());
    EXPECT_EQ(rate.lane(), 8u);
    EXPECT_FALSE(neither.isFunction() || neither.isRate());
    table.updateModPhyFunc(1, 3);
    table.updateModPhyRate(6, 3);
    function.flushDataElement(1, 7);
    EXPECT_EQ(table.lanesUsed(), 2u);
}

}  // namespace
