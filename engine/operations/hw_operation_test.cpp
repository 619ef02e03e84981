/*
 * Exercises the shared base of the hardware operations: its settings store, immediate reads and
 * writes, metadata records and requirements. Small subclasses stand for a bare operation, while
 * the PCI and MMIO kinds serve where real keys matter. Reads and writes go through a register file
 * collector that the test creates, and the scoped environment captures the log text that several
 * tests compare literally. Failed reads are checked for leaving the caller's variable as it was.
 */
#include "operations/hw_operation.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/test_loggers.h"
#include "operations/device_operations.h"
#include "operations/testing/register_file_collector.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/plugin_requirements.h"

namespace {

// Adds nothing but clone(), so the tests see the base's own behaviour, with SIZE, ENTITY and
// DESCRIPTOR as its keys.
class PlainOperation : public HWOperation {
public:
    using HWOperation::HWOperation;
    pwr::Operation* clone() const override { return new PlainOperation(*this); }
};

// An operation that learns a key after it was made, as no operation of the engine does yet.
class KeyedOperation : public PlainOperation {
public:
    using PlainOperation::PlainOperation;
    // Needed again at this level: the inherited version would produce a PlainOperation, and the
    // downcast in the test below would be invalid.
    pwr::Operation* clone() const override { return new KeyedOperation(*this); }
    void learn(const std::string& key) { addValidKey(key); }
};

TEST(HWOperation, ACloneSharesTheKeysUntilOneOfThemLearnsAKey) {
    hxtest::ScopedEnvironment scope(2);
    KeyedOperation op("MMIO", 4);
    const std::unique_ptr<pwr::Operation> copy(op.clone());
    EXPECT_EQ(copy->getValidKeys(), op.getValidKeys());
    // Learning on the copy must not reach the original, and the later learn() on the original must
    // not reach the copy, so both directions are tried.
    static_cast<KeyedOperation&>(*copy).learn("ADDRESS");
    EXPECT_EQ(copy->set("ADDRESS", "5"), 0);
    EXPECT_EQ(op.set("ADDRESS", "5"), -1) << "the original keeps its own keys";
    op.learn("OFFSET");
    EXPECT_EQ(copy->getValidKeys().count("OFFSET"), 0u);
    EXPECT_EQ(op.getValidKeys().count("OFFSET"), 1u);
    EXPECT_EQ(op.getValidKeys().count("SIZE"), 1u);
}

TEST(HWOperation, SizeAndSettings) {
    hxtest::ScopedEnvironment scope(2);
    PlainOperation op("MMIO", 4);
    EXPECT_EQ(op.getSize(), 4u);
    EXPECT_EQ(op.setSize(8), 0);
    EXPECT_EQ(op.getSize(), 8u);
    // Text with a 0x prefix is read as hexadecimal, giving 16.
    EXPECT_EQ(op.set("SIZE", "0x10"), 0);
    EXPECT_EQ(op.getSize(), 16u);
    // Picks the template overload, which turns the number into text before storing it.
    EXPECT_EQ(op.set<uint32_t>("SIZE", 2), 0);
    EXPECT_EQ(op.getSetting("SIZE"), "2");
    // This constructor took no address, so ADDRESS is not a registered key.
    EXPECT_EQ(op.set("ADDRESS", "5"), -1);
    // Compared before getAddress() is called below, as that logs a warning of its own.
    EXPECT_EQ(scope.output.all(), "WARNING: Key ADDRESS is invalid!\n");
    // The 7 is a marker: get() has to return false and leave it alone.
    uint64_t out = 7;
    EXPECT_FALSE(op.get("ENTITY", out));
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(op.getAddress(), 0u);
    // Until setName() is called, the name equals the type.
    EXPECT_EQ(op.getName(), "MMIO");
}

// Settings set in any order read back in key order, one entry per key, also
// once they outgrow the room an operation starts with.
TEST(HWOperation, SettingsStayInKeyOrderAsTheyGrow) {
    hxtest::ScopedEnvironment scope(2);
    // ADDRESS is stored by the constructor and SIZE is the second setting, so ENTITY is the one
    // that outgrows the initial room for two.
    PlainOperation op("MMIO", 0x10, 4);
    EXPECT_EQ(op.set("SIZE", "8"), 0);
    EXPECT_EQ(op.set("ENTITY", "package"), 0);
    EXPECT_EQ(op.set("DESCRIPTOR", "c6"), 0);
    EXPECT_EQ(op.setAddress(0x20), 0);
    // Replaces the "8" from above, so SIZE still appears once.
    EXPECT_EQ(op.set("SIZE", "4"), 0);
    const HWOperation::Settings expected = {
        {"ADDRESS", "32"}, {"DESCRIPTOR", "c6"}, {"ENTITY", "package"}, {"SIZE", "4"}};
    EXPECT_EQ(op.getSettings(), expected);
    EXPECT_EQ(op.getSetting("ENTITY"), "package");
    EXPECT_EQ(op.getAddress(), 0x20u);
    EXPECT_EQ(op.getSize(), 4u);
}

// One read of `size` bytes for which the collector delivers `shortBy` bytes fewer. For the 32-bit
// and the 64-bit read it gives the expected return code and the variable's content afterwards,
// which is the preset marker when the read fails.
struct ReadCase {
    uint32_t size;
    uint32_t shortBy;
    int result32;
    uint32_t value32;
    int result64;
    uint64_t value64;
};

// Memory at 0x1000 holds 0x8877665544332211.
TEST(HWOperation, ReadsCopyOnlyTheBytesRead) {
    // A read needs the smaller of the operation's size and the variable's width. With size 8 and 7
    // bytes delivered, the 32-bit read needs 4 and succeeds, while the 64-bit read needs 8 and
    // returns -1. With size 2 only 0x2211 arrives and the upper bytes are zero.
    const ReadCase cases[] = {
        {2, 0, 0, 0x2211, 0, 0x2211},
        {4, 0, 0, 0x44332211, 0, 0x44332211},
        {8, 0, 0, 0x44332211, 0, 0x8877665544332211ull},
        {4, 2, -1, 0xAAAA, -1, 0xBBBB},  // the collector returned fewer bytes than the size
        {8, 1, 0, 0x44332211, -1, 0xBBBB},
    };
    hxtest::ScopedEnvironment scope(0);
    hxtest::RegisterFileCollector registers;
    registers.setMmio(0x1000, 0x8877665544332211ull, 8);
    for (const ReadCase& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " short " + std::to_string(c.shortBy));
        registers.shortenReads(c.shortBy);
        MMIOOperation op(0x1000);
        op.setSize(c.size);
        // Markers that differ from any bytes in memory, so an untouched variable is recognisable.
        uint32_t v32 = 0xAAAA;
        uint64_t v64 = 0xBBBB;
        EXPECT_EQ(op.read(v32), c.result32);
        EXPECT_EQ(v32, c.value32);
        EXPECT_EQ(op.read(v64), c.result64);
        EXPECT_EQ(v64, c.value64);
    }
}

// Walks through the refusals in turn: no type at all, no collector present, and a collector that
// does not handle the type. Each returns -1 and logs its own message.
TEST(HWOperation, DispatchNeedsTypeParserAndCollector) {
    hxtest::ScopedEnvironment scope(1);
    uint32_t value = 0;
    PlainOperation untyped("", 4);
    // With an empty type, the name set here is what identifies the operation in the message.
    untyped.setName("op1");
    EXPECT_EQ(untyped.read(value), -1);
    PlainOperation mmio("MMIO", 4);
    EXPECT_EQ(mmio.read(value), -1);
    EXPECT_EQ(mmio.write("ANY"), -1);
    {
        // Lives in this block only; the MMIO calls above must run without it to get the parser
        // message.
        hxtest::RegisterFileCollector registers;
        PlainOperation other("MSR", 8);
        EXPECT_EQ(other.read(value), -1);
    }
    EXPECT_EQ(scope.error.all(),
              "1ERROR: Trying to do immediate read of operation op1 without a valid packet?!\n"
              "1ERROR: Trying to do immediate read of operation MMIO without a valid parser?!\n"
              "1ERROR: Trying to do immediate write of operation MMIO without a valid parser?!\n"
              "1ERROR: Trying to do immediate read of operation MSR with invalid type MSR?!\n");
}

// The operation has an address, a value and a collector, so the failure comes from the entity form
// alone. Writing returns -1 and reaches no register, whereas reading throws a std::string.
TEST(HWOperation, EntityFormsAreNotSupported) {
    hxtest::ScopedEnvironment scope(2);
    hxtest::RegisterFileCollector registers;
    MMIOOperation op(0x1000);
    op.set("VALUE", "1");
    EXPECT_EQ(op.write(static_cast<const pwr::EntityHandle*>(nullptr)), -1);
    EXPECT_TRUE(registers.writes().empty());
    EXPECT_THROW(pwr::Operation::dispatchRead(&op, static_cast<const pwr::EntityHandle*>(nullptr)), std::string);
    EXPECT_EQ(scope.output.all(),
              "WARNING: static int pwr::Operation::dispatchWrite(Operation *, const pwr::EntityHandle *) functionality "
              "is TODO!\n"
              "WARNING: static int pwr::Operation::dispatchRead(pwr::Operation *, const pwr::EntityHandle *) "
              "functionality is TODO!\n");
}

TEST(HWOperation, Metadata) {
    hxtest::ScopedEnvironment scope(2);
    PCIOperation pci;
    pci.setName("pci-op");
    pci.set("ENTITY", "package");
    pci.set("DESCRIPTOR", "c6");
    // The record is handed over to the caller, so the test holds it in a unique_ptr.
    std::unique_ptr<pwr::OperationMetadata> record(pci.getOperationMetadata());
    // PCI takes no ADDRESS, so the tag is made from the fallback 0, and the lookup logs the
    // warning checked below.
    EXPECT_EQ(record->getMsgTag(), "0x0");
    EXPECT_EQ(record->getName(), "pci-op");
    EXPECT_EQ(record->getOperation(), "PCI");
    EXPECT_EQ(record->getSize(), 4u);
    // ENTITY comes first here although DESCRIPTOR sorts before it in the settings.
    EXPECT_EQ(record->getValues(), (pwr::KeyValueList{{"ENTITY", "package"}, {"DESCRIPTOR", "c6"}}));
    EXPECT_EQ(scope.output.all(), "WARNING: Unable to retrieve operation address\n");

    MMIOOperation mmio(0xFED81F00ull);
    mmio.setSize(0);
    record.reset(mmio.getOperationMetadata());
    EXPECT_EQ(record->getMsgTag(), "0xfed81f00");
    EXPECT_EQ(record->getSize(), 4u);  // the default size when SIZE is 0
    EXPECT_TRUE(record->getValues().empty());
}

// The answer is 1 with no requirement, 2 when the requirement is met and 0 when one is not.
TEST(HWOperation, SuitabilityFromRequirements) {
    pwr::SystemMetadata system;
    system.scuVersion = 3;
    PCIOperation op;
    EXPECT_EQ(op.isOperationSuitableFor(system), 1);
    op.addRequirement(std::make_shared<pwr::SCUPluginRequirement>(3u, false));
    EXPECT_EQ(op.isOperationSuitableFor(system), 2);
    std::unique_ptr<pwr::Operation> copy(op.clone());
    // Goes into the clone's own list: the clone drops to 0 while the original stays at 2.
    copy->addRequirement(std::make_shared<pwr::SCUPluginRequirement>(3u, true));
    EXPECT_EQ(copy->isOperationSuitableFor(system), 0);
    EXPECT_EQ(op.isOperationSuitableFor(system), 2);
}

}  // namespace
