/*
 * Checks where the base address register is looked for and how reads of the shared SRAM are
 * switched on, using a simulated register file. The location tests cover building a location and
 * choosing the first usable one from a list. The enable tests cover the early ends, where neither
 * a write nor a message may appear, then a full round of enabling and restoring, and at last a
 * write that fails.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/test_loggers.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "operations/testing/register_file_collector.h"
#include "system/pch_metadata.h"
#include "utils/chipset_helpers.h"

namespace {

using hxtest::RegisterFileCollector;

TEST(Ssram, WorkstationLocation) {
    EXPECT_TRUE(pwr::getZFNWSPCHBDF(nullptr).empty());
    pwr::PCHMetadata chipset;
    // Metadata without a bus entry gives bus 0xffff, and the location is built all the same.
    EXPECT_EQ(pwr::getZFNWSPCHBDF(&chipset), std::vector<std::string>{"0xffff/0x14/0x2/0x10"});
    chipset.keyValues()["ZFN-WS-PCH-BUS"] = "0x80";
    EXPECT_EQ(pwr::getZFNWSPCHBDF(&chipset), std::vector<std::string>{"0x80/0x14/0x2/0x10"});
}

TEST(Ssram, FirstLocationWithAUsableBar) {
    hxtest::ScopedEnvironment scope(0);
    RegisterFileCollector registers;
    // Bus 0 holds 0 and bus 1 all ones, the two contents that do not count as a base; only bus 2
    // holds a usable one.
    registers.setPci(0, 0x14, 2, 0x10, 0, 8);
    registers.setPci(1, 0x14, 2, 0x10, ~uint64_t{0}, 8);
    registers.setPci(2, 0x14, 2, 0x10, 0xFE0000004ull, 8);
    // A marker value: it must still be 5 after the two searches that find nothing.
    uint64_t bar = 5;
    EXPECT_EQ(pwr::discoverSSRAMBar(&bar, {}), "");
    // The first location has three parts and is skipped; the other two are read but hold 0 and all
    // ones.
    EXPECT_EQ(pwr::discoverSSRAMBar(&bar, {"0x0/0x14/0x2", "0x0/0x14/0x2/0x10", "0x1/0x14/0x2/0x10"}), "");
    EXPECT_EQ(bar, 5u);
    // The search passes bus 0 and stops at bus 2, so the location on bus 3 is not needed.
    EXPECT_EQ(pwr::discoverSSRAMBar(&bar, {"0x0/0x14/0x2/0x10", "0x2/0x14/0x2/0x10", "0x3/0x14/0x2/0x10"}),
              "0x2/0x14/0x2/0x10");
    EXPECT_EQ(bar, 0xFE0000004ull);
}

// Written out again here rather than shared, so a changed text in the warnings makes the tests
// fail.
const char* const c_signature =
    "bool pwr::enableSSRAMRead(std::vector<pwr::InputMsg *> &, const std::vector<pwr::KeyValuePair> &, const int, "
    "const int, const std::string &)";

struct EnableCase {
    const char* what;
    std::string location;
    std::vector<pwr::KeyValuePair> entries;
    bool result;
    // Null means that the call must print nothing.
    const char* warning;  // after the signature
};

// Each case ends before the write. The entry counts are wrong by one: three where a location
// leaves room for two, and four where five are needed without one. The last case succeeds, because
// 0x13 already has both bits of mask 0x3 set.
TEST(Ssram, EnableRefusals) {
    const EnableCase cases[] = {
        {"bad location", "0x0/0x14", {{"MASK", "1"}, {"OFFSET", "0x44"}}, false, ": Could not enable SSRAM.\n"},
        {"three entries with a location", "0x0/0x14/0x2/0x10", {{"MASK", "1"}, {"OFFSET", "4"}, {"BUS", "0"}}, false,
         ": Unexpected number of SSRAM enable entries in config.\n"},
        {"four entries without a location", "", {{"MASK", "1"}, {"OFFSET", "4"}, {"BUS", "0"}, {"DEVICE", "1"}}, false,
         ": Unexpected number of SSRAM enable entries in config.\n"},
        {"unknown entry", "0x0/0x14/0x2/0x10", {{"MASK", "1"}, {"COLOR", "4"}}, false,
         ": Unexpected SSRAM enable entry in config.\n"},
        {"unreadable register", "0x9/0x14/0x2/0x10", {{"SSRAM-MASK", "1"}, {"SSRAM-OFFSET", "0x44"}}, false,
         ": Could not read SSRAM enable register.\n"},
        {"bits already set", "0x0/0x14/0x2/0x10", {{"SSRAM-MASK", "0x3"}, {"SSRAM-OFFSET", "0x44"}}, true, nullptr},
    };
    for (const EnableCase& c : cases) {
        SCOPED_TRACE(c.what);
        hxtest::ScopedEnvironment scope(2);
        RegisterFileCollector registers;
        registers.setPci(0, 0x14, 2, 0x44, 0x13);
        // Bus 9 is used by the "unreadable register" case alone, so the failure does not touch the
        // others.
        registers.failAt(RegisterFileCollector::pciAddress(9, 0x14, 2, 0x44));
        std::vector<pwr::InputMsg*> messages;
        EXPECT_EQ(pwr::enableSSRAMRead(messages, c.entries, 1, 2, c.location), c.result);
        EXPECT_TRUE(messages.empty());
        // Holds for the successful case as well: bits that are already set must not be written
        // again.
        EXPECT_TRUE(registers.writes().empty());
        EXPECT_EQ(scope.output.all(), c.warning ? std::string("WARNING: ") + c_signature + c.warning : "");
    }
}

TEST(Ssram, EnableAddsOneRestoreMessageWithTheEarlierValue) {
    hxtest::ScopedEnvironment scope(2);
    RegisterFileCollector registers;
    registers.setPci(0x80, 0x14, 2, 0x44, 0xF0000010);
    std::vector<pwr::InputMsg*> messages;
    ASSERT_TRUE(pwr::enableSSRAMRead(messages, {{"SSRAM-MASK", "0x3"}, {"SSRAM-OFFSET", "0x44"}}, 4, 5,
                                     "0x80/0x14/0x2/0x10"));
    // 0xF0000010 with mask 0x3 set gives 0xF0000013.
    EXPECT_EQ(registers.pci(0x80, 0x14, 2, 0x44), 0xF0000013u);
    ASSERT_EQ(messages.size(), 1u);
    // Takes over the message from the list so that it is freed when the test ends.
    std::unique_ptr<pwr::InputMsg> message(messages.front());
    EXPECT_EQ(message->getName(), "SSRAMReadRegRestore");
    EXPECT_EQ(message->getPluginId(), 4);
    EXPECT_EQ(message->getMetricId(), 5);
    EXPECT_EQ(message->getCommand(), pwr::HX_OP_WRITE);
    EXPECT_EQ(message->getTrigger().triggerNames, (pwr::PWSet<std::string>{"FINI"}));
    ASSERT_EQ(message->getOperations().size(), 1u);
    const auto& op = dynamic_cast<const PCIOperation&>(*message->getOperations()[0]);
    EXPECT_EQ(op.getSetting("VALUE"), "4026531856");  // 0xF0000010, the content before the change
    EXPECT_EQ(op.getSetting("VALUE-MASK"), "3");
    // Settings are decimal texts: 128 is bus 0x80, and 68 is offset 0x44 from the entries, not the
    // location's 0x10.
    EXPECT_EQ(op.getSetting("BUS"), "128");
    EXPECT_EQ(op.getSetting("OFFSET"), "68");
    EXPECT_EQ(scope.output.all(), "");

    // The upper bits change before the restore. With mask 3 and a saved value whose low two bits
    // are 0, 0x00000013 becomes 0x00000010, and the old 0xF at the top does not come back.
    registers.setPci(0x80, 0x14, 2, 0x44, 0x00000013);
    pwr::InputMsg::Results results;
    EXPECT_EQ(message->execute(results), 0);
    EXPECT_EQ(registers.pci(0x80, 0x14, 2, 0x44), 0x00000010u);
}

TEST(Ssram, FailedEnableWriteAddsNoMessage) {
    hxtest::ScopedEnvironment scope(2);
    RegisterFileCollector registers;
    registers.setPci(0, 0, 0, 0x44, 0x10);
    // Only writes fail here. The read still succeeds, so the call gets as far as the enable write.
    registers.failWritesAt(RegisterFileCollector::pciAddress(0, 0, 0, 0x44));
    std::vector<pwr::InputMsg*> messages;
    // The location is empty, so all five numbers come from the entries.
    EXPECT_FALSE(pwr::enableSSRAMRead(
        messages, {{"MASK", "1"}, {"BUS", "0"}, {"DEVICE", "0"}, {"FUNCTION", "0"}, {"OFFSET", "0x44"}}, 1, 2, ""));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(scope.output.all(), std::string("WARNING: ") + c_signature + ": SSRAM reads could not be enabled.\n");
}

}  // namespace
