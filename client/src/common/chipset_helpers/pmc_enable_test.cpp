/*
 * Checks how settings become register records, and how those records check, write and restore a
 * register in a simulated register file. The first tests feed key and value pairs to the parser
 * and look at the records it leaves. The later ones build a record directly, always for address
 * 0x1020, and compare both the result and the register's content afterwards. The restore test
 * follows the order the code needs: save the old value, write the field, then execute the saved
 * message.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/test_loggers.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "operations/testing/register_file_collector.h"
#include "utils/chipset_helpers.h"

namespace {

using pwr::KeyValuePair;

// Leaves out BASE_SSRAMBASE on purpose of the tests: the text "SSRAMBASE" is known to the parser
// but has no address here, which is a failure of its own.
const std::unordered_map<uint32_t, uint64_t> c_bases = {{pwr::BASE_PWRMBASE, 0xFE000000ull}};

// `records` is the number of registers left after the call, which can be above 0 even when
// `result` is 1.
struct InfoCase {
    const char* what;
    std::vector<KeyValuePair> entries;
    int result;
    size_t records;
};

TEST(PmcEnable, RegisterInfoFromSettings) {
    const InfoCase cases[] = {
        {"one register", {{"R1:OP-TYPE", "WRITE"}, {"R1:BIT-POSITION", "3"}, {"R1:WRITE-VALUE", "1"}}, 0, 1},
        {"key without field skipped", {{"R1", "x"}, {"R1:A:B", "y"}}, 0, 0},
        {"unknown field", {{"R1:OP-TYPE", "READ"}, {"R1:COLOR", "red"}, {"R2:SIZE", "4"}}, 1, 1},
        {"unknown base text", {{"R1:BASE-ADDRESS", "PWRMBASEX"}}, 1, 0},
        {"base not in the map", {{"R1:BASE-ADDRESS", "SSRAMBASE"}}, 1, 0},
        // An operation text outside the table selects a check (read).
        {"unknown operation text", {{"R1:OFFSET", "4"}, {"R2:OP-TYPE", "write"}}, 0, 2},
    };
    // In the "unknown field" case R1 is stored by its first entry, COLOR then ends the call, and
    // R2 is never reached: result 1 with one record. In both base address cases the failing entry
    // is the first for R1, so no record is stored.
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.what);
        pwr::EnableRegisters registers;
        EXPECT_EQ(pwr::addEnableRegisterInfo(c.entries, c_bases, "feature", registers), c.result);
        EXPECT_EQ(registers.size(), c.records);
    }
}

// R1 is set to WRITE first, so the check also shows that a later unknown text replaces an earlier
// valid one.
TEST(PmcEnable, AnUnknownOperationTextSelectsACheck) {
    pwr::EnableRegisters registers;
    ASSERT_EQ(pwr::addEnableRegisterInfo({{"R1:OP-TYPE", "WRITE"}, {"R1:OP-TYPE", "SET"}, {"R2:OP-TYPE", ""}},
                                         c_bases, "feature", registers),
              0);
    EXPECT_EQ(registers.at("R1")->operationType, pwr::ENABLE_REG_READ);
    EXPECT_EQ(registers.at("R2")->operationType, pwr::ENABLE_REG_READ);
}

TEST(PmcEnable, FieldsOfARecord) {
    pwr::EnableRegisters registers;
    // Eight entries with one id give a single record. The offset is given in hexadecimal and the
    // other numbers in decimal, so both forms are covered.
    ASSERT_EQ(pwr::addEnableRegisterInfo({{"R1:BASE-ADDRESS", "PWRMBASE"},
                                          {"R1:OFFSET", "0x1F30"},
                                          {"R1:SIZE", "8"},
                                          {"R1:BIT-POSITION", "31"},
                                          {"R1:OP-TYPE", "READ"},
                                          {"R1:EXPECTED-READ-VALUE", "1"},
                                          {"R1:WRITE-VALUE", "1"},
                                          {"R1:COUNT-OPTION", "TRUE"}},
                                         c_bases, "feature", registers),
              0);
    const pwr::EnableRegisterPMC& r = *registers.at("R1");
    EXPECT_EQ(r.getName(), "feature");
    EXPECT_EQ(r.baseAddressType, pwr::BASE_PWRMBASE);
    EXPECT_EQ(r.baseAddress, 0xFE000000ull);
    EXPECT_EQ(r.offset, 0x1F30u);
    EXPECT_EQ(r.size, 8u);
    EXPECT_EQ(r.bitPosition, 31u);
    EXPECT_EQ(r.operationType, pwr::ENABLE_REG_READ);
    EXPECT_EQ(r.expectedReadValue, 1u);
    EXPECT_EQ(r.writeValue, 1u);
    EXPECT_TRUE(r.countOption);
}

// A record for the register at 0x1000 + 0x20 = 0x1020. `value` serves as the value to write and as
// the expected one, so one helper covers both operation types. Size 0 stands for a missing SIZE
// setting.
pwr::EnableRegisterPMC reg(pwr::_EnableRegOpType type, uint32_t bit, uint64_t value, uint32_t size = 0) {
    pwr::EnableRegisterPMC r("feature");
    r.baseAddress = 0x1000;
    r.offset = 0x20;
    r.operationType = type;
    r.bitPosition = bit;
    r.writeValue = value;
    r.expectedReadValue = value;
    r.size = size;
    return r;
}

// The width of a written field follows from its value. Writing 0 at bit 16 clears that one bit, so
// 0xFFFF0004 becomes 0xFFFE0004. Value 3 at bit 31 needs two bits where a 4-byte register has one
// left, so it is refused. Bit 36 fits an 8-byte register and adds 0x1000000000.
TEST(PmcEnable, ChecksAndWritesTouchOnlyTheField) {
    struct Case {
        pwr::_EnableRegOpType type;
        uint32_t bit;
        uint64_t value;
        uint32_t size;
        int result;
        uint64_t after;
    };
    // The register at 0x1020 holds 0xFFFF0004 before each case.
    const Case cases[] = {
        {pwr::ENABLE_REG_READ, 2, 1, 0, 0, 0xFFFF0004},    // bit set, expected set
        {pwr::ENABLE_REG_READ, 3, 1, 0, 1, 0xFFFF0004},    // bit clear, expected set
        {pwr::ENABLE_REG_READ, 3, 0, 0, 0, 0xFFFF0004},
        {pwr::ENABLE_REG_READ, 40, 0, 8, 1, 0xFFFF0004},   // beyond the 4 bytes read
        {pwr::ENABLE_REG_WRITE, 3, 1, 0, 0, 0xFFFF000C},   // other bits kept
        {pwr::ENABLE_REG_WRITE, 16, 0, 4, 0, 0xFFFE0004},
        {pwr::ENABLE_REG_WRITE, 32, 1, 4, 1, 0xFFFF0004},  // refused: past the register
        {pwr::ENABLE_REG_WRITE, 31, 3, 4, 1, 0xFFFF0004},  // refused: the field would not fit
        {pwr::ENABLE_REG_WRITE, 70, 1, 8, 1, 0xFFFF0004},
        {pwr::ENABLE_REG_WRITE, 36, 1, 8, 0, 0x10FFFF0004ull},
        {pwr::ENABLE_REG_OP_NOT_SET, 3, 1, 0, 1, 0xFFFF0004},
    };
    hxtest::ScopedEnvironment scope(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " bit " + std::to_string(c.bit));
        // A new register file for each case, so a write in one case cannot reach the next.
        hxtest::RegisterFileCollector registers;
        registers.setMmio(0x1020, 0xFFFF0004, 8);
        pwr::EnableRegisterPMC r = reg(c.type, c.bit, c.value, c.size);
        EXPECT_EQ(r.handleRegister(), c.result);
        // Reads all 8 bytes, so a write that strayed above bit 31 would show, and so that the bit
        // 36 case can be seen.
        EXPECT_EQ(registers.mmio(0x1020, 8), c.after);
    }
}

TEST(PmcEnable, RestoreMessagePutsTheFieldBackAtFini) {
    hxtest::ScopedEnvironment scope(0);
    hxtest::RegisterFileCollector registers;
    registers.setMmio(0x1020, 0xFFFF0004, 4);
    std::vector<pwr::InputMsg*> messages;
    // A record that only checks changes nothing, so it succeeds without adding a message.
    pwr::EnableRegisterPMC check = reg(pwr::ENABLE_REG_READ, 2, 1);
    EXPECT_EQ(check.addRestoreMessage(7, 9, "R0", messages), 0);
    EXPECT_TRUE(messages.empty());

    pwr::EnableRegisterPMC r = reg(pwr::ENABLE_REG_WRITE, 3, 1);  // no SIZE setting: 4 bytes
    ASSERT_EQ(r.addRestoreMessage(7, 9, "R1", messages), 0);
    ASSERT_EQ(messages.size(), 1u);
    // Takes over the message to free it at the end. The list keeps its plain pointer, which is why
    // its size is still 1 in the last check.
    std::unique_ptr<pwr::InputMsg> message(messages.front());
    EXPECT_EQ(r.savedValue, 0xFFFF0004u);
    EXPECT_EQ(message->getName(), "PMC Residency: R1");
    EXPECT_EQ(message->getPluginId(), 7);
    EXPECT_EQ(message->getMetricId(), 9);
    EXPECT_EQ(message->getCPU(), "ANY");
    EXPECT_EQ(message->getCommand(), pwr::HX_OP_WRITE);
    EXPECT_EQ(message->getTrigger().triggerNames, (pwr::PWSet<std::string>{"FINI"}));
    ASSERT_EQ(message->getOperations().size(), 1u);
    const auto& op = dynamic_cast<const MMIOOperation&>(*message->getOperations()[0]);
    // The settings are decimal texts: 4128 is 0x1020, 4294901764 is the saved 0xFFFF0004, and the
    // mask 8 is bit 3 alone.
    EXPECT_EQ(op.getSetting("ADDRESS"), "4128");
    EXPECT_EQ(op.getSetting("VALUE"), "4294901764");
    EXPECT_EQ(op.getSetting("VALUE-MASK"), "8");
    EXPECT_EQ(op.getSize(), 4u);

    EXPECT_EQ(r.handleRegister(), 0);
    EXPECT_EQ(registers.mmio(0x1020), 0xFFFF000Cu);
    registers.setMmio(0x1020, 0x0000000C);  // other bits changed by the hardware meanwhile
    pwr::InputMsg::Results results;
    EXPECT_EQ(message->execute(results), 0);
    // The saved value has bit 3 clear, so 0x0000000C becomes 0x00000004. The upper half stays 0
    // although it was 0xFFFF when saved, which shows that only the field is restored.
    EXPECT_EQ(registers.mmio(0x1020), 0x00000004u);

    // With the old value unreadable there is nothing to restore, so the call fails and the list
    // does not grow.
    registers.failAt(0x1020);
    EXPECT_EQ(r.addRestoreMessage(7, 9, "R1", messages), 1);
    EXPECT_EQ(messages.size(), 1u);
}

}  // namespace
