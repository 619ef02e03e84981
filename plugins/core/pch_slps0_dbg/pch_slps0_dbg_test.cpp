// SLP_S0 debug metric: the register message built through the SSRAM pointer
// chain, the bit tables from metadata, Blocking/Wakeup samples per IP and the
// ever-observed Yes/No table in first-seen order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "operations/testing/register_file_collector.h"
#include "pch_slps0_dbg/pch_slps0_dbg.h"
#include "system/keyvalue_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;

// Matches only at the start of a line and keeps the writer's order, so callers can compare the
// result with an exact sequence. A line shorter than the prefix compares unequal and is dropped.
std::vector<std::string> linesWith(const hxtest::TableDumpWriter& writer, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// The chain steps are followed in plain key order: 1, 10, then 2.
TEST(PCHSlpS0DbgSetup, FollowsThePointerChainAndBuildsTheRegisterMessage) {
    // The base 0xD0000003 leads to the word 1 at 0xD0000000. Offset 0x8 then reads 0xE000000F,
    // 0x30 reads 0xF0000003 from 0xE0000030, and 0x20 reads 0xA0000000 from 0xF0000020. The low
    // bits set in some of these values have to be dropped before the next offset is added, or the
    // following read misses its programmed address.
    ReplayHarness harness;
    hxtest::RegisterFileCollector registers;
    registers.setMmio(0xD0000000, 1, 8);
    registers.setMmio(0xD0000008, 0xE000000F, 8);
    registers.setMmio(0xE0000030, 0xF0000003, 8);
    registers.setMmio(0xF0000020, 0xA0000000, 8);
    PCHSlpS0Dbg plugin;
    plugin.setId(5);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    const MetricPlugin::KeyValues pairs = {{"PCH-SLPS0-DBG_SSRAMBASE", "0xD0000003"},
                                           {"PCH-SLPS0-DBG_SSRAMOFFSET2", "0x20"},
                                           {"PCH-SLPS0-DBG_SSRAMOFFSET10", "0x30"},
                                           {"PCH-SLPS0-DBG_SSRAMOFFSET1", "0x8"},
                                           {"PCH-SLPS0-DBG_WAKE1:OFFSET", "0x18"},
                                           {"PCH-SLPS0-DBG_DBG0:OFFSET", "0x10"},
                                           {"PCH-SLPS0-DBG_DBG0_USB-HOST", "5"}};
    ASSERT_EQ(plugin.initializeCollection(messages, metadata, pairs, harness.system(), {"pch-slps0-dbg", ""}), 0)
        << harness.takeLog();
    ASSERT_EQ(messages.size(), 1u);
    const pwr::InputMsg& message = *messages[0];
    EXPECT_EQ(message.getName(), "pch-slps0-dbg");
    EXPECT_EQ(message.getPluginId(), 5);
    EXPECT_EQ(message.getTrigger().triggerNames.size(), 3u);
    std::vector<std::string> ops;
    for (pwr::Operation* op : message.getOperations()) {
        auto* hw = dynamic_cast<HWOperation*>(op);
        ops.push_back(op->getName() + "@" + std::to_string(hw->getAddress()) + "/" + std::to_string(hw->getSize()));
    }
    // The chain ends at 0xA0000000, which is 2684354560. Adding DBG0's 0x10 gives 2684354576 and
    // WAKE1's 0x18 gives 2684354584, each a 4-byte read. DBG0 comes first although WAKE1 is listed
    // before it in the pairs.
    EXPECT_EQ(ops, (std::vector<std::string>{"PCH-SLPS0-DBG_DBG0_MMIO@2684354576/4", "PCH-SLPS0-DBG_WAKE1_MMIO@2684354584/4"}));
    ASSERT_EQ(metadata.size(), 1u);
    // Only the bit assignment reaches the metadata. The SSRAM and OFFSET pairs serve to build the
    // message and are not passed on.
    EXPECT_EQ(dynamic_cast<pwr::MetricMetadata*>(metadata[0])->getValues(),
              (std::vector<std::pair<std::string, std::string>>{{"PCH-SLPS0-DBG_DBG0_USB-HOST", "5"}}));
    // The plug-in hands over raw pointers, so the test has to delete the message and the metadata
    // record itself.
    delete messages[0];
    delete metadata[0];
}

// No register is programmed, so the read at the base does not yield the 1 that the pointer chain
// test stores there. The failed setup must leave neither an instance nor a message behind.
TEST(PCHSlpS0DbgSetup, InvalidVersionWordFails) {
    ReplayHarness harness;
    hxtest::RegisterFileCollector registers;
    PCHSlpS0Dbg plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(plugin.initializeCollection(messages, metadata, {{"PCH-SLPS0-DBG_SSRAMBASE", "0xD0000000"}},
                                          harness.system(), {"pch-slps0-dbg", ""}),
              1);
    EXPECT_NE(harness.takeLog().find("ERROR: pch-slps0-dbg Invalid SSRAM version specifier!\n"), std::string::npos);
    EXPECT_EQ(plugin.instance(0), nullptr);
    EXPECT_TRUE(messages.empty());
    // The test makes no claim about how many metadata records a failed setup adds, and frees
    // whatever is there.
    for (pwr::Metadata* record : metadata) delete record;
}

TEST(PCHSlpS0DbgReports, BlockingAndWakeupSamplesWithEverObserved) {
    ReplayHarness harness;
    // The order of the operation names fixes the payload layout: the first 32-bit word is DBG0,
    // the second WAKE1.
    harness.addMessage(0, 0, "pch-slps0-dbg", {"BEGIN"}, {"PCH-SLPS0-DBG_DBG0_MMIO", "PCH-SLPS0-DBG_WAKE1_MMIO"});
    harness.addMetricRecord(0, {{"PCH-SLPS0-DBG_DBG0_USB-HOST", "5"},
                                {"PCH-SLPS0-DBG_DBG0_SATA", "1"},
                                {"PCH-SLPS0-DBG_DBG0_AUDIO", "33"},  // bit 33 tests bit 1
                                {"PCH-SLPS0-DBG_WAKE1_LAN", "0"},
                                {"PCH-SLPS0-DBG_WAKE1_XHCI", "3"}});
    // 0x20 has only bit 5 set, so USB HOST is in state. In the next record 0x2 sets bit 1, which
    // puts both SATA and AUDIO in state, and WAKE1's value 1 sets bit 0 for LAN.
    harness.addRecord(1000, 0, 0, 0, ReplayHarness::u32s({0x20, 0}));
    harness.addRecord(2000, 0, 0, 0, ReplayHarness::u32s({0x2, 1}));
    // Too short for WAKE1: only DBG0 is decoded.
    harness.addRecord(3000, 0, 0, 0, ReplayHarness::u32s({0}));
    PCHSlpS0Dbg plugin;
    harness.runDirect(plugin);
    // Points carry the dash in USB-HOST as a space, and the first sample of each metric has
    // duration 0 while later ones have the 1000 ticks since the previous record. The comparison is
    // order-sensitive and not sorted by time: the Wakeup point for 2000 follows the Blocking point
    // for 3000. There is no Wakeup point at 3000.
    EXPECT_EQ(linesWith(harness.writer(), "point "),
              (std::vector<std::string>{
                  "point PCH SLP_S0 Debug (Blocking Reasons) @1000: AUDIO=Not In State(0) SATA=Not In State(0) "
                  "USB HOST=In State(0)",
                  "point PCH SLP_S0 Debug (Wakeup Reasons) @1000: LAN=Not In State(0) XHCI=Not In State(0)",
                  "point PCH SLP_S0 Debug (Blocking Reasons) @2000: AUDIO=In State(1000) SATA=In State(1000) "
                  "USB HOST=Not In State(1000)",
                  "point PCH SLP_S0 Debug (Blocking Reasons) @3000: AUDIO=Not In State(1000) "
                  "SATA=Not In State(1000) USB HOST=Not In State(1000)",
                  "point PCH SLP_S0 Debug (Wakeup Reasons) @2000: LAN=In State(1000) XHCI=Not In State(1000)"}))
        << harness.writer().dump();
    const std::string dump = harness.writer().dump();
    EXPECT_NE(dump.find("table: PCH SLP_S0 Debug (Blocking Reasons) Summary - Sampled: Ever Observed\ncolumns: IP State "
                        "| Ever Observed(Yes/No)"),
              std::string::npos)
        << dump;
    // The ending picks out the ever-observed rows from whatever other rows the writer dumped.
    std::vector<std::string> everObserved;
    for (const std::string& row : linesWith(harness.writer(), "row: ")) {
        if (row.size() > 4 && (row.compare(row.size() - 4, 4, " | Y") == 0 || row.compare(row.size() - 4, 4, " | N") == 0)) {
            everObserved.push_back(row);
        }
    }
    // One sample in state is enough for Y, even with duration 0: USB HOST is in state only at
    // 1000. XHCI stays N because bit 3 of WAKE1 is never set.
    EXPECT_EQ(everObserved, (std::vector<std::string>{"row: AUDIO | Y", "row: SATA | Y", "row: USB HOST | Y",
                                                      "row: LAN | Y", "row: XHCI | N"}));
    // A null message is accepted and ignored, not reported as an error.
    EXPECT_EQ(plugin.process(harness.system(), nullptr), 0);
}

}  // namespace
