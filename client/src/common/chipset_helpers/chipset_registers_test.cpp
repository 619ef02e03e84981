/*
 * Checks the register access helpers against a simulated register file instead of real hardware.
 * The fixture fills twelve bytes of configuration space; its tests call the helpers, compare what
 * comes back, and then mark an address as failing to see the failure results. The last test runs
 * with no register file at all and expects the same results as for a failing address.
 */
#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "operations/testing/register_file_collector.h"
#include "utils/chipset_helpers.h"

namespace {

using hxtest::RegisterFileCollector;

// Configuration space of 0:31:2 holds bytes 0x40.. = 11 22 33 44 55 66 77 88 99 aa bb cc.
class ChipsetRegisters : public ::testing::Test {
protected:
    ChipsetRegisters() {
        registers.setPci(0, 31, 2, 0x40, 0x8877665544332211ull, 8);
        registers.setPci(0, 31, 2, 0x48, 0xccbbaa99u, 4);
    }
    // Declared before registers, so it is constructed first and destroyed last.
    hxtest::ScopedEnvironment scope{0};
    RegisterFileCollector registers;
};

TEST_F(ChipsetRegisters, PciReadsAtAnyByteOffset) {
    struct Case {
        uint32_t offset;
        uint64_t expected32;
        uint64_t expected64;
        int reads;  // dword-aligned offsets take one read per call
    };
    const Case cases[] = {
        {0x40, 0x44332211u, 0x8877665544332211ull, 2},
        {0x41, 0x55443322u, 0x9988776655443322ull, 4},
        {0x44, 0x88776655u, 0xccbbaa9988776655ull, 2},
        {0x43, 0x77665544u, 0xbbaa998877665544ull, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The count covers both calls below: an aligned offset costs 1 + 1 reads, any other 2 + 2.
        const int before = registers.reads();
        EXPECT_EQ(pwr::pciRead32(0, 31, 2, c.offset), c.expected32);
        EXPECT_EQ(pwr::pciRead64(0, 31, 2, c.offset), c.expected64);
        EXPECT_EQ(registers.reads() - before, c.reads);
    }
    // Comes after the loop, since the cases at 0x40, 0x41 and 0x43 need this address to be
    // readable.
    registers.failAt(RegisterFileCollector::pciAddress(0, 31, 2, 0x40));
    EXPECT_EQ(pwr::pciRead32(0, 31, 2, 0x40), 0xFFFFFFFFu);
    EXPECT_EQ(pwr::pciRead64(0, 31, 2, 0x40), ~uint64_t{0});
}

TEST_F(ChipsetRegisters, MmioReadsAndMaskedWrites) {
    registers.setMmio(0x5000, 0x1122334455667788ull, 8);
    EXPECT_EQ(pwr::mmioRead32(0x5000), 0x55667788u);
    EXPECT_EQ(pwr::mmioRead64(0x5000), 0x1122334455667788ull);
    EXPECT_EQ(pwr::mmioWrite32(0x5000, 0xAABBCCDD, 0x0000FF00), 0);
    // Mask 0x0000FF00 lets only the byte CC of 0xAABBCCDD through, so 0x55667788 becomes
    // 0x5566CC88.
    EXPECT_EQ(pwr::mmioRead32(0x5000), 0x5566CC88u);
    EXPECT_EQ(pwr::mmioWrite64(0x5000, 0xF000000000000000ull, 0xF000000000000000ull), 0);
    EXPECT_EQ(pwr::mmioRead64(0x5000), 0xF12233445566CC88ull);
    EXPECT_EQ(registers.writes().back(),
              (hxtest::RecordedWrite{"MMIO", 0x5000, 8, 0xF000000000000000ull, 0xF000000000000000ull}));
    registers.failAt(0x6000);
    EXPECT_EQ(pwr::mmioRead32(0x6000), 0xFFFFFFFFu);
    EXPECT_EQ(pwr::mmioRead64(0x6000), ~uint64_t{0});
    EXPECT_EQ(pwr::mmioWrite32(0x6000, 1, 1), 1);
}

TEST(ChipsetRegistersWithoutCollector, WritesFail) {
    hxtest::ScopedEnvironment scope(0);
    EXPECT_EQ(pwr::mmioWrite32(0x5000, 1, 1), 1);
    EXPECT_EQ(pwr::mmioRead32(0x5000), 0xFFFFFFFFu);
}

}  // namespace
