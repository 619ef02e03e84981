/*
 * Checks the keys, default sizes, commands and clones of the ioctl, PCI and MMIO operations.
 * Settings go in through set() or the typed setters and are read back as text, with 0 for accepted
 * and -1 for refused. The MMIO cases run from a table, on the operation and then on its clone.
 */
#include "operations/device_operations.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/test_loggers.h"

namespace {

TEST(DeviceOperations, KeysAndCommandsPerKind) {
    hxtest::ScopedEnvironment scope(0);
    PCIOperation pci;
    EXPECT_EQ(pci.getType(), "PCI");
    EXPECT_EQ(pci.getSize(), 4u);
    EXPECT_EQ(pci.set("ADDRESS", "1"), -1);
    EXPECT_EQ(pci.setOffset(0x40), 0);
    // Numbers are stored in decimal: 0x40 reads back as "64".
    EXPECT_EQ(pci.getSetting("OFFSET"), "64");
    EXPECT_TRUE(pci.isValidCommand_i(pwr::HX_OP_WRITE));

    IOCTLOperation ioctl(0x80086407ull, "RW");
    EXPECT_EQ(ioctl.getSize(), 8u);
    EXPECT_EQ(ioctl.getSetting("NUMBER"), "2148033543");
    EXPECT_EQ(ioctl.getSetting("TYPE"), "RW");
    EXPECT_EQ(ioctl.setType("X"), -1);
    EXPECT_EQ(ioctl.getSetting("TYPE"), "RW");
    // The ioctl kind keeps the base rule, which admits reads alone, even with direction "RW".
    EXPECT_FALSE(ioctl.isValidCommand_i(pwr::HX_OP_WRITE));
    EXPECT_EQ(ioctl.set("INPUT_PARAM", "1,2,3"), 0);
    std::unique_ptr<pwr::Operation> copy(ioctl.clone());
    EXPECT_EQ(dynamic_cast<IOCTLOperation&>(*copy).getSetting("INPUT_PARAM"), "1,2,3");
}

TEST(DeviceOperations, IoctlDirectionMustBeExact) {
    // Wrong case, empty text, swapped letters and a trailing space: the comparison is exact, with
    // no trimming.
    for (const char* type : {"r", "", "WR", "R "}) {
        try {
            IOCTLOperation op(1, type);
            ADD_FAILURE() << "accepted " << type;
        } catch (const char* text) {
            EXPECT_STREQ(text, "Invalid parameters passed to IOCTL Read operation constructor!");
        }
    }
}

// One MMIO operation, made with or without an address, and the set() calls tried on it in order;
// later results depend on earlier steps.
struct CategoryCase {
    bool withAddress;
    std::vector<std::pair<const char*, int>> steps;  // key, expected result of set
};

TEST(DeviceOperations, MmioIsAddressedAbsolutelyOrRelativeToAPciDevice) {
    const CategoryCase cases[] = {
        {true, {{"BUS", -1}, {"BAR-OFFSET", -1}, {"ADDRESS", 0}, {"VALUE", 0}, {"GBE", 0}}},
        {false, {{"BUS", 0}, {"ADDRESS", -1}, {"BAR-OFFSET", 0}, {"ADDR-MASK", 0}, {"VALUE-MASK", 0}}},
        {false, {{"ADDRESS", 0}, {"DEVICE", -1}, {"ADDR-OFFSET", -1}}},
    };
    hxtest::ScopedEnvironment scope(0);
    for (const CategoryCase& c : cases) {
        std::unique_ptr<MMIOOperation> op = c.withAddress ? std::make_unique<MMIOOperation>(0x1000) : std::make_unique<MMIOOperation>();
        for (const auto& [key, result] : c.steps) {
            EXPECT_EQ(op->set(key, "1"), result) << key;
        }
        // The clone starts with the settings left by the steps above, so the addressing form is
        // already chosen and every step must give the same result again.
        std::unique_ptr<pwr::Operation> copy(op->clone());
        for (const auto& [key, result] : c.steps) {
            EXPECT_EQ(copy->set(key, "2"), result) << "clone " << key;
        }
    }
}

}  // namespace
