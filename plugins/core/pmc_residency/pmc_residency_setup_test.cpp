// PMC residency set-up: the capabilities of the three plug-ins, the counter
// message built through SSRAM discovery and the pointer chain, enable
// registers in the register map's order with their restores, and the set-ups that
// are refused (with the hardware put back at once).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "operations/testing/register_file_collector.h"
#include "plugins/metric_plugin_capability.h"
#include "pmc_residency/pcd_ip_active.h"
#include "pmc_residency/pmc_residency.h"
#include "pmc_residency/sxix_residency.h"
#include "system/keyvalue_metadata.h"
#include "testing/replay_harness.h"
#include "log_expectation.h"
#include "utils/chipset_helpers.h"

namespace {

using hxtest::RecordedWrite;
using hxtest::RegisterFileCollector;
using hxtest::ReplayHarness;
using KeyValues = MetricPlugin::KeyValues;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens a message into one line, so a single string comparison checks its name, metric and
// message ids, triggers, and the order, addresses and widths of its operations. Tests compare
// against literal text, so a change of format here means changing their expected strings too.
std::string describe(const pwr::InputMsg& message) {
    std::string text = message.getName() + " metric=" + std::to_string(message.getMetricId()) +
                       " msg=" + std::to_string(message.getMsgId());
    for (const std::string& trigger : message.getTrigger().triggerNames) text += " " + trigger;
    for (pwr::Operation* op : message.getOperations()) {
        // The cast result is used without a check, so this helper is only for messages whose
        // operations are all HWOperation; the address and size are read through that type.
        auto* hw = dynamic_cast<HWOperation*>(op);
        char address[32];
        // Addresses come out as upper-case hex without leading zeros, for example 0xF00011C0, and
        // expected strings must be written the same way. The cast makes the argument match %llX
        // whatever integer type the address has.
        std::snprintf(address, sizeof(address), "0x%llX", static_cast<unsigned long long>(hw->getAddress()));
        text += " [" + op->getName() + " @" + address + "/" + std::to_string(hw->getSize()) + "]";
    }
    return text;
}

// Takes the base capability type because that is what getCapabilities() yields, then casts down
// for the metric id and configuration prefix. Groups appear only as a count, so a renamed group
// would not change this text.
std::string capabilitySummary(const pwr::PluginCapability* capability) {
    const auto* metric = dynamic_cast<const pwr::MetricPluginCapability*>(capability);
    std::string text = std::to_string(metric->getMetricId()) + " " + capability->getName() + " " +
                       metric->getConfigurationPrefix() + " groups=" +
                       std::to_string(capability->groupNames().size());
    return text;
}

// The machine: SSRAM BAR in PCI 0/20/2 register 0x10, its version word, an
// SSRAM pointer at +0x8 and a PWRM pointer at +0x10 of the new SSRAM base.
struct Machine {
    // The tests never hand this object to the plug-in: having it alive is what supplies the
    // register values. It must therefore exist, with any extra values set, before
    // initializeCollection runs.
    RegisterFileCollector registers;
    Machine() {
        // The low bits are not part of the address: 0xD0000004 leads to the base 0xD0000000, where
        // the version word is seeded next.
        registers.setPci(0, 20, 2, 0x10, 0xD0000004, 8);
        registers.setMmio(0xD0000000, 1, 8);
        // The pointers also carry low bits that have to be dropped: 0xE0000003 gives the base
        // 0xE0000000 and 0xF000000F gives 0xF0000000.
        registers.setMmio(0xD0000008, 0xE0000003, 8);
        registers.setMmio(0xE0000010, 0xF000000F, 8);
        // Start values of the registers that the enable tests write, one on each base. They are
        // non-zero so that putting back the saved value can be told apart from merely clearing the
        // register.
        registers.setMmio(0xF0000018, 0x1, 4);
        registers.setMmio(0xE0000018, 0x1, 4);
    }
};

// A working configuration with traps built in. The first discovery entry names a device that
// Machine does not have, so the search must go on to 0/20/2. The PWRM pointer is listed before the
// SSRAM pointer it depends on, so following the list order would fail. Numbers appear in both hex
// and decimal.
const KeyValues c_s0ixPairs = {
    {"S0IX-SUBS-RES_DISCOVER-SSRAM-WITH-BDF", "0/0x1f/5/0x10,0/20/2/0x10"},
    {"S0IX-SUBS-RES_2-PWRMBASE_BASE-ADDRESS-OFFSET", "0x10"},
    {"S0IX-SUBS-RES_1-SSRAMBASE_BASE-ADDRESS-OFFSET", "0x8"},
    {"S0IX-SUBS-RES_PWRM-ADDITIONAL-OFFSET", "0x1000"},
    {"SSRAMBASE_COUNTER-OFFSET:S0i2.0", "0x100"},
    {"PWRMBASE_COUNTER-OFFSET:S0i2.1", "0x1C0"},
    {"OTHERBASE_COUNTER-OFFSET:S0i2.2", "0x1C8"},
    {"S0IX-SUBS-RES_CALC-SCALE", "38.4"},
    {"S0IX-SUBS-RES_INFERRED-STATE", "S0"}};

TEST(PMCResidencyPlugins, RegisterTheirFeatureTables) {
    ReplayHarness harness;
    PMCResidency pmc;
    SXIXResidency sxix;
    PCDIPActive pcd;
    std::vector<std::string> summary;
    // The casts give the list one element type, which the loop needs to deduce it. The order of
    // the plug-ins here fixes the indices checked below.
    for (const MetricPlugin* plugin : {static_cast<MetricPlugin*>(&pmc), static_cast<MetricPlugin*>(&sxix),
                                       static_cast<MetricPlugin*>(&pcd)}) {
        for (const pwr::PluginCapability* capability : plugin->getCapabilities()) {
            summary.push_back(capabilitySummary(capability));
        }
    }
    EXPECT_EQ(summary.size(), 16u);
    // The leading number is the metric id, not the position: index 7 carries id 8 and index 11
    // carries id 13. Ids start again at 0 at indices 13 and 14, so an id identifies a metric only
    // together with its plug-in.
    EXPECT_EQ(summary[0], "0 saf-ip-active SAF-IP-ACTIVE groups=1");
    EXPECT_EQ(summary[1], "1 s0ix-subs-res S0IX-SUBS-RES groups=1");
    EXPECT_EQ(summary[7], "8 pcd-slps0 PMT-PCD-SLPS0 groups=1");
    EXPECT_EQ(summary[11], "13 pch-pcieg5-ip-active PMT-PCH-PCIEG5-IP-ACTIVE groups=2");
    EXPECT_EQ(summary[12], "14 pcd-dmi-ip-active PMT-PCD-DMI-IP-ACTIVE groups=1");
    EXPECT_EQ(summary[13], "0 pcd-sxix-subs-res PMT-PCD-SXIX-SUBS-RES groups=2");
    EXPECT_EQ(summary[14], "0 pcd-ip-active PMT-PCD-IP-ACTIVE groups=1");
    EXPECT_EQ(summary[15], "1 pch-ip-active PMT-PCH-IP-ACTIVE groups=1");
    EXPECT_EQ(pmc.getUUID(), "5114938b-8294-49ca-bc10-42c1ca290be9");
    EXPECT_EQ(sxix.getUUID(), "94a66463-d3e8-40cd-a37c-81073a9453d7");
    EXPECT_EQ(pcd.getUUID(), "4114938b-8294-49ca-bc10-42c1ca290be9");
}

// The SSRAM pointer sorts before the PWRM pointer, so the PWRM pointer is read
// relative to the new SSRAM base; a counter on neither base gets no operation.
TEST(PMCResidencySetup, BuildsTheCounterMessageThroughThePointerChain) {
    ReplayHarness harness;
    Machine machine;
    // This detail level is what the POLL trigger in the expected message goes with; the counter
    // size test leaves it alone and expects only BEGIN and END.
    harness.system().maxDetail = 1;
    PMCResidency plugin;
    // Set before the collection is initialised, because the id is expected in the message built
    // there.
    plugin.setId(6);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    ASSERT_EQ(plugin.initializeCollection(messages, metadata, c_s0ixPairs, harness.system(), {"s0ix-subs-res", ""}), 0)
        << harness.takeLog();
    ASSERT_EQ(messages.size(), 1u);
    // SSRAM counter: 0xE0000000 + 0x100 = 0xE0000100. PWRM counter: 0xF0000000 + 0x1000 additional
    // offset + 0x1C0 = 0xF00011C0. With no counter size configured, both are read as 4 bytes.
    EXPECT_EQ(describe(*messages[0]),
              "PMC Residency: s0ix-subs-res metric=1 msg=0 BEGIN END POLL "
              "[SSRAMBASE_COUNTER-OFFSET:S0i2.0 @0xE0000100/4] "
              "[PWRMBASE_COUNTER-OFFSET:S0i2.1 @0xF00011C0/4]");
    EXPECT_EQ(messages[0]->getPluginId(), 6);
    ASSERT_EQ(metadata.size(), 1u);
    // Keys that only steer discovery and addressing stay out of the metadata; the scale and the
    // inferred state are passed on as text, in configuration order.
    EXPECT_EQ(dynamic_cast<pwr::MetricMetadata*>(metadata[0])->getValues(),
              (Pairs{{"S0IX-SUBS-RES_CALC-SCALE", "38.4"}, {"S0IX-SUBS-RES_INFERRED-STATE", "S0"}}));
    const PMCResidencyInstance* instance = plugin.instance(1);
    ASSERT_NE(instance, nullptr);
    // Key 0 holds the SSRAM base and key 1 the PWRM base. The PWRM base is stored without the
    // 0x1000 additional offset, which is added only to counter addresses.
    EXPECT_EQ(instance->baseAddresses().at(0), 0xE0000000u);
    EXPECT_EQ(instance->baseAddresses().at(1), 0xF0000000u);
    // The caller owns the messages and metadata records returned through the two vectors and has
    // to delete them.
    for (pwr::InputMsg* message : messages) delete message;
    for (pwr::Metadata* record : metadata) delete record;
}

// Registers are enabled in the order the register map (unordered, keyed by
// register) walks them, each after its restore was scheduled; a COUNT-OPTION
// register is neither written nor restored.
TEST(PMCResidencySetup, EnablesRegistersInTheRegisterMapsOrder) {
    ReplayHarness harness;
    Machine machine;
    machine.registers.setMmio(0xF0000020, 0x0, 4);
    KeyValues pairs = c_s0ixPairs;
    // The bit position shifts the write value: B gives 1 << 4 = 0x10 at 0xF0000000 + 0x20, and A
    // gives 1 << 3 = 0x8 at 0xF0000000 + 0x18. The PWRM additional offset does not apply to enable
    // registers.
    const KeyValues registers = {{"S0IX-SUBS-RES_ENABLE-REGISTER-B:BASE-ADDRESS", "PWRMBASE"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-B:OFFSET", "0x20"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-B:OP-TYPE", "WRITE"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-B:BIT-POSITION", "4"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-B:WRITE-VALUE", "1"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-A:BASE-ADDRESS", "PWRMBASE"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-A:OFFSET", "0x18"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-A:OP-TYPE", "WRITE"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-A:BIT-POSITION", "3"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-A:WRITE-VALUE", "1"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-C:BASE-ADDRESS", "PWRMBASE"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-C:OFFSET", "0x30"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-C:OP-TYPE", "WRITE"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-C:WRITE-VALUE", "1"},
                                 {"S0IX-SUBS-RES_ENABLE-REGISTER-C:COUNT-OPTION", "TRUE"}};
    pairs.insert(pairs.end(), registers.begin(), registers.end());
    PMCResidency plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    ASSERT_EQ(plugin.initializeCollection(messages, metadata, pairs, harness.system(), {"s0ix-subs-res", ""}), 0)
        << harness.takeLog();
    // The walk of a register map filled in configuration order (B, A, C).
    const std::map<std::string, RecordedWrite> written = {
        {"S0IX-SUBS-RES_ENABLE-REGISTER-B", {"MMIO", 0xF0000020, 4, 0x10, 0x10}},
        {"S0IX-SUBS-RES_ENABLE-REGISTER-A", {"MMIO", 0xF0000018, 4, 0x8, 0x8}}};
    // Using the plug-in's own map type reproduces its walk without hard-coding an order that
    // depends on the standard library. The keys go in as the configuration lists them, since
    // insertion order can affect how an unordered map iterates. C is included although it is never
    // written, because its presence can also change the walk.
    pwr::EnableRegisters walk;
    for (const char* key : {"S0IX-SUBS-RES_ENABLE-REGISTER-B", "S0IX-SUBS-RES_ENABLE-REGISTER-A",
                            "S0IX-SUBS-RES_ENABLE-REGISTER-C"}) {
        walk.emplace(key, nullptr);
    }
    std::vector<RecordedWrite> writes;
    std::vector<std::string> names;
    for (const auto& entry : walk) {
        if (written.count(entry.first) == 0) continue;
        writes.push_back(written.at(entry.first));
        // Each register written must also have a message triggered by FINI, which restores it at
        // the end of the collection.
        names.push_back("PMC Residency: " + entry.first + " FINI");
    }
    // The counter message comes after all the restores.
    names.push_back("PMC Residency: s0ix-subs-res");
    // Guards the test itself: if the walk happened to start with B, the configuration's first
    // register, this check could no longer tell map order from configuration order.
    ASSERT_NE(names.front(), "PMC Residency: S0IX-SUBS-RES_ENABLE-REGISTER-B FINI");  // not configuration order
    EXPECT_EQ(machine.registers.writes(), writes);
    std::vector<std::string> made;
    for (pwr::InputMsg* message : messages) {
        made.push_back(message->getName() + (message->getTrigger().triggerNames.count("FINI") ? " FINI" : ""));
        delete message;
    }
    EXPECT_EQ(made, names);
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_EQ(dynamic_cast<pwr::MetricMetadata*>(metadata[1])->getValues(),
              (Pairs{{"ENABLE-REGISTER-STATUS", "SUCCESS"}}));
    for (pwr::Metadata* record : metadata) delete record;
}

// One row of the refusal table. The name doubles as the test name suffix, so it must be unique and
// made of letters, digits and underscores.
struct RefusedCase {
    const char* name;
    KeyValues extra;       // appended to the working configuration
    bool breakVersion;     // the version word reads 0
    int result;
    const char* logged;
    size_t metadataRecords;
};

class PMCResidencyRefusedSetup : public ::testing::TestWithParam<RefusedCase> {};

// A refused set-up (result 1) removes the instance and puts back at once the
// register it had already written; result 2 keeps the instance with no message.
TEST_P(PMCResidencyRefusedSetup, ReportsAndUndoes) {
    const RefusedCase& c = GetParam();
    ReplayHarness harness;
    Machine machine;
    if (c.breakVersion) {
        machine.registers.setMmio(0xD0000000, 0, 8);
    }
    // A first entry with the key REPLACE is a marker: the case starts from an empty configuration
    // instead of the working one. Only the key matters, and the loop below keeps the marker from
    // reaching the plug-in.
    KeyValues pairs = c.extra.empty() || c.extra[0].first != "REPLACE" ? c_s0ixPairs : KeyValues{};
    for (const auto& pair : c.extra) {
        if (pair.first != "REPLACE") pairs.push_back(pair);
    }
    PMCResidency plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(plugin.initializeCollection(messages, metadata, pairs, harness.system(), {"s0ix-subs-res", ""}),
              c.result);
    const std::string log = harness.takeLog();
    EXPECT_TRUE(hxtest::logShows(log, c.logged));
    EXPECT_EQ(metadata.size(), c.metadataRecords);
    // Holds because the table contains only results 1 and 2; a row with result 0 would need a
    // different check here.
    EXPECT_EQ(plugin.instance(1) != nullptr, c.result == 2);
    bool counterMessage = false;
    for (pwr::InputMsg* message : messages) {
        // Looks for the counter message by name rather than requiring an empty list, so restore
        // messages may be present without failing the case.
        counterMessage |= message->getName() == "PMC Residency: s0ix-subs-res";
        delete message;
    }
    EXPECT_FALSE(counterMessage);
    // The enable bit written before the refusal is back to its saved value.
    if (c.result == 1 && std::string(c.name) == "counter_without_base") {
        EXPECT_EQ(machine.registers.mmio(0xE0000018), 0x1u);
        EXPECT_EQ(machine.registers.writes().size(), 2u);
    }
    for (pwr::Metadata* record : metadata) delete record;
}

const KeyValues c_registerA = {{"S0IX-SUBS-RES_ENABLE-REGISTER-A:BASE-ADDRESS", "SSRAMBASE"},
                               {"S0IX-SUBS-RES_ENABLE-REGISTER-A:OFFSET", "0x18"},
                               {"S0IX-SUBS-RES_ENABLE-REGISTER-A:OP-TYPE", "WRITE"},
                               {"S0IX-SUBS-RES_ENABLE-REGISTER-A:BIT-POSITION", "3"},
                               {"S0IX-SUBS-RES_ENABLE-REGISTER-A:WRITE-VALUE", "1"}};

// Takes the first list by value, so the shared constants stay unchanged. Repeated keys are kept,
// with those of the second list last: the failing register case has BIT-POSITION 3 followed by 40,
// and relies on the later one, which lies outside a 4-byte register.
KeyValues with(KeyValues first, const KeyValues& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The metadata counts show how far each set-up got. A bad version word still leaves the
// configuration record; the two cases that reach register enablement add a status record. In
// counter_without_base the extra pointer sorts after the valid PWRM one and points at offset 0x40,
// where Machine has no value, so the PWRM base ends up invalid after register A was already
// written.
INSTANTIATE_TEST_SUITE_P(
    Cases, PMCResidencyRefusedSetup,
    ::testing::Values(
        RefusedCase{"empty_configuration", {{"REPLACE", ""}}, false, 1, "", 0},
        RefusedCase{"no_ssram_device",
                    {{"REPLACE", ""}, {"S0IX-SUBS-RES_DISCOVER-SSRAM-WITH-BDF", "0/0x1f/5/0x10"}},
                    false,
                    1,
                    "WARNING: Unable to locate SSRAM Base Address\n",
                    0},
        RefusedCase{"version_word_zero", {}, true, 1, "ERROR: s0ix-subs-res Invalid SSRAM version specifier!\n", 1},
        RefusedCase{"counter_without_base",
                    with(c_registerA,
                         {{"S0IX-SUBS-RES_3-PWRMBASE_BASE-ADDRESS-OFFSET", "0x40"},
                          {"PWRMBASE_COUNTER-OFFSET:S0i2.1", "0x1C0"}}),
                    false,
                    1,
                    "WARNING: s0ix-subs-res Invalid base address!\n",
                    2},
        RefusedCase{"register_enable_fails",
                    with(c_registerA, {{"S0IX-SUBS-RES_ENABLE-REGISTER-A:BIT-POSITION", "40"}}),
                    false,
                    2,
                    "WARNING: s0ix-subs-res register enablement failed for ENABLE-REGISTER-A!\n",
                    2}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A counter size other than 4 or 8 does not stop the set-up: the counters are
// read with that size (the records are refused when they are reported).
TEST(PMCResidencySetup, ACounterSizeOtherThan4Or8GoesOn) {
    ReplayHarness harness;
    Machine machine;
    PMCResidency plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    KeyValues pairs = c_s0ixPairs;
    pairs.push_back({"S0IX-SUBS-RES_COUNTER-SIZE", "3"});
    ASSERT_EQ(plugin.initializeCollection(messages, metadata, pairs, harness.system(), {"s0ix-subs-res", ""}), 0);
    EXPECT_TRUE(hxtest::logShows(harness.takeLog(), "", "WARNING"));
    ASSERT_EQ(messages.size(), 1u);
    // The odd width shows up as /3 on both operations while their addresses stay the same as with
    // the default size.
    EXPECT_EQ(describe(*messages[0]),
              "PMC Residency: s0ix-subs-res metric=1 msg=0 BEGIN END "
              "[SSRAMBASE_COUNTER-OFFSET:S0i2.0 @0xE0000100/3] "
              "[PWRMBASE_COUNTER-OFFSET:S0i2.1 @0xF00011C0/3]");
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(dynamic_cast<pwr::MetricMetadata*>(metadata[0])->getValues(),
              (Pairs{{"S0IX-SUBS-RES_CALC-SCALE", "38.4"},
                     {"S0IX-SUBS-RES_INFERRED-STATE", "S0"},
                     {"S0IX-SUBS-RES_COUNTER-SIZE", "3"}}));
    for (pwr::InputMsg* message : messages) delete message;
    for (pwr::Metadata* record : metadata) delete record;
}

// Without SSRAM discovery there is no message, but the metadata (and the
// MODPHY record, whose register reads need the SSRAM base) is still produced.
TEST(PMCResidencySetup, WithoutDiscoveryOnlyMetadata) {
    ReplayHarness harness;
    Machine machine;
    PMCResidency plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    // There is no discovery key, so the LANE0 register has no base to be read from and drops out
    // of the MODPHY record, while the mapping text needs no hardware and stays.
    const KeyValues pairs = {{"PCIEG5-IP-ACTIVE_CALC-SCALE", "19.2"},
                             {"PCIEG5-IP-ACTIVE_MODPHY-FUNC-LANE0_SSRAM-MMIO_ADDR-OFFSET", "0x200"},
                             {"PCIEG5-IP-ACTIVE_MODPHY-FUNC-MAPPING_1", "PCIe"}};
    ASSERT_EQ(plugin.initializeCollection(messages, metadata, pairs, harness.system(), {"pcieg5-ip-active", ""}), 0);
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_EQ(dynamic_cast<pwr::MetricMetadata*>(metadata[1])->getValues(),
              (Pairs{{"PCIEG5-IP-ACTIVE_MODPHY-FUNC-MAPPING_1", "PCIe"}}));
    for (pwr::Metadata* record : metadata) delete record;
}

TEST(PMCResidencySetup, ModPhyRegistersAreReadAtSetUp) {
    ReplayHarness harness;
    Machine machine;
    // The address the lane register should resolve to: SSRAM base 0xE0000000 + MODPHY additional
    // offset 0x100 + lane offset 0x200.
    machine.registers.setMmio(0xE0000300, 0x1234, 4);
    PMCResidency plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    const KeyValues pairs = {{"PCIEG5-IP-ACTIVE_DISCOVER-SSRAM-WITH-BDF", "0/20/2/0x10"},
                             {"PCIEG5-IP-ACTIVE_1-SSRAMBASE_BASE-ADDRESS-OFFSET", "0x8"},
                             {"PCIEG5-IP-ACTIVE_MODPHY-ADDNL-OFFSET", "0x100"},
                             {"PCIEG5-IP-ACTIVE_MODPHY-FUNC-LANE0_SSRAM-MMIO_ADDR-OFFSET", "0x200"}};
    ASSERT_EQ(plugin.initializeCollection(messages, metadata, pairs, harness.system(), {"pcieg5-ip-active", ""}), 0)
        << harness.takeLog();
    ASSERT_EQ(metadata.size(), 2u);
    // The record keeps the configuration key but replaces the offset with the value read from the
    // register, written in decimal: 0x1234 is 4660.
    EXPECT_EQ(dynamic_cast<pwr::MetricMetadata*>(metadata[1])->getValues(),
              (Pairs{{"PCIEG5-IP-ACTIVE_MODPHY-FUNC-LANE0_SSRAM-MMIO_ADDR-OFFSET", "4660"}}));
    for (pwr::InputMsg* message : messages) delete message;
    for (pwr::Metadata* record : metadata) delete record;
}

}  // namespace
