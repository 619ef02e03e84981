/*
 * Runs chipset discovery against simulated hardware and checks which devices it reports, which
 * registers it touches in what order, and what it leaves in the PCI command word. The earlier
 * tests use an in-memory register file that keeps reads and writes, with a CPUID table choosing
 * the processor; the last group sends the same probe through the kernel-driver collector to a
 * simulated driver. The plugin is handed neither the registers nor the CPUID table, so both have
 * to exist before discovery runs and live until it returns. The machines are rows of parameter
 * tables.
 */
#include "pch_discovery_plugin/pch_discovery_plugin.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "driver/driver_protocol.h"
#include "driver/io_descriptor.h"
#include "hx_configfile_parser/parser.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "hxkernelcollector_plugin/kernel_collector_test_util.h"
#include "linux_cpu_discovery_plugin/topology_test_util.h"
#include "operations/hw_operation.h"
#include "operations/testing/register_file_collector.h"
#include "plugins/emulation_specifiers.h"
#include "plugins/platform_discovery_plugin_capability.h"
#include "system/pch_metadata.h"
#include "system/system_metadata.h"
#include "log_expectation.h"

namespace {

using hxtest::RegisterFileCollector;

// Register files that also keep every read, in order.
class RecordingRegisters : public RegisterFileCollector {
public:
    // Logs the request before forwarding it, so a read that is set up to fail still appears in
    // readLog. The operation has to be an HWOperation, since the result of the cast is used
    // directly.
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override {
        auto* op = dynamic_cast<HWOperation*>(operation);
        uint64_t bus = 0, device = 0, function = 0, offset = 0;
        // The four locations are fetched inside the condition, so they are complete whenever the
        // PCI text is built. Bus 0, device 20, function 2, offset 16 becomes "PCI 0:20.2+16", all
        // in decimal.
        if (op->getType() == "PCI" && op->get("BUS", bus) && op->get("DEVICE", device) &&
            op->get("FUNCTION", function) && op->get("OFFSET", offset)) {
            readLog.push_back("PCI " + std::to_string(bus) + ":" + std::to_string(device) + "." +
                              std::to_string(function) + "+" + std::to_string(offset));
        } else {
            // Addresses are written in lower-case hex, as in "MMIO 0xfe000068"; the expected
            // sequences depend on this spelling.
            readLog.push_back(op->getType() + " " + pwr::getHexValString(op->getAddress()));
        }
        return RegisterFileCollector::doImmediateRead(operation, cpu);
    }
    // Holds reads alone; writes are taken from the base class through writes().
    std::vector<std::string> readLog;
};

constexpr uint64_t c_bar = 0xFE000000;

// Offset 4 is the PCI command register, where bit 1 enables memory decoding and bit 2 bus
// mastering; together they make the 0x6 seen in the expected writes.
uint64_t commandAt(uint32_t bus, uint32_t device, uint32_t function) {
    return RegisterFileCollector::pciAddress(bus, device, function, 4);
}

// Builds a processor from its CPUID leaf 1 signature. For example 0x000A06A4 has family 6,
// extended model 0xA and model 0xA, giving model 0xAA with stepping 4, while 0x00300F11 has family
// 0xF plus extended family 3, giving family 18.
std::shared_ptr<hxsim::CpuidTable> cpu(uint32_t signature) {
    auto table = std::make_shared<hxsim::CpuidTable>(1);
    // Leaf 0 reports the highest basic leaf, so it has to be at least 1 for the signature leaf to
    // count as present.
    table->set(hxsim::CpuidTable::c_everyCpu, 0, 0, pwr::CpuidRegisters{0x20, 0, 0, 0});
    table->set(hxsim::CpuidTable::c_everyCpu, 1, 0, pwr::CpuidRegisters{signature, 0, 0, 0});
    return table;
}

// A SoC device with a shared-SRAM base address and both chipset dies behind it.
void addSoc(RegisterFileCollector& registers, uint32_t function, uint32_t command) {
    // The low half is the vendor id and the high half the device id, so this device is 0xA0A1 of
    // vendor 0x8086.
    registers.setPci(0, 20, function, 0, 0xA0A18086);
    // The top byte of the register at offset 8 is the PCI base class; 0x05 is a memory controller,
    // which the probe requires before it uses the base address.
    registers.setPci(0, 20, function, 8, 0x05000001);
    // The 0x4 is the flag for a 64-bit base address register, not part of the address, and has to
    // be masked off before offsets are added.
    registers.setPci(0, 20, function, 0x10, c_bar | 0x4, 8);
    registers.setPci(0, 20, function, 4, command);
    // The first hop reads a pointer at base + 0x68, drops its low four bits (0xFD000005 becomes
    // 0xFD000000) and reads the I/O die's id at + 0x70, giving 0xA123. The other die follows the
    // same path from base + 0x60.
    registers.setMmio(c_bar + 0x68, 0xFD000005, 8);
    registers.setMmio(0xFD000070, 0x0000A123);
    registers.setMmio(c_bar + 0x60, 0xFC000000, 8);
    registers.setMmio(0xFC000070, 0x00007F01);
}

// One simulated machine together with the complete outcome of probing it.
struct ProbeCase {
    const char* name;
    uint32_t signature;
    std::function<void(RecordingRegisters&)> setup;
    int result;
    // Pairs of device kind and device id, in the order they are found; the comparison is exact, so
    // an extra device fails the case too.
    std::vector<pwr::PCHComponent> devices;
    std::vector<uint64_t> commandWrites;  // values written to 0:20.2's command word, in order
    // What 0:20.2's command word holds afterwards. It is 0 where a case does not set up that
    // function.
    uint32_t finalCommand;
    // Key values published next to the devices, such as the bus number on which a chipset was
    // found.
    std::map<std::string, std::string> specifiers;
};

// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class PchProbe : public ::testing::TestWithParam<ProbeCase> {};

// Runs one machine from processor signature to published metadata. Devices, writes and key values
// are compared for failing probes as well, since discovery has to clean up in both outcomes.
TEST_P(PchProbe, FindsDiesAndRestoresTheCommandWord) {
    const ProbeCase& c = GetParam();
    hxtest::ScopedEnvironment env;
    ScopedCpuidTable table(cpu(c.signature));
    RecordingRegisters registers;
    // Set before the case's own setup so that a case can override it, as
    // FailedPointerReadsStillRestore does to make the controller die disappear.
    registers.setPci(0, 31, 0, 0, 0x7A848086);
    c.setup(registers);
    PCHDiscoveryPlugin plugin;
    pwr::SystemMetadata system;
    EXPECT_EQ(plugin.discoverPlatformDetails(system, {}), c.result);
    EXPECT_EQ(plugin.pchMetadata().components(), c.devices);
    std::vector<uint64_t> writes;
    for (const auto& w : registers.writes()) {
        // No other register may be written during a probe, so a write anywhere else fails the case
        // even if its value matches.
        EXPECT_EQ(w.address, commandAt(0, 20, 2));
        writes.push_back(w.value);
    }
    EXPECT_EQ(writes, c.commandWrites);
    EXPECT_EQ(registers.pci(0, 20, 2, 4), c.finalCommand);
    EXPECT_EQ(plugin.pchMetadata().keyValues(), c.specifiers);
    auto* published = dynamic_cast<pwr::PCHMetadata*>(system.getPlatformMetadata(pwr::PLATFORM_PCH));
    // With no device found the metadata is not handed to the system, yet the plugin's own accessor
    // still works because it keeps the object until the handover.
    if (c.result != 0) {
        EXPECT_EQ(published, nullptr);
        EXPECT_NE(env.output.all().find("WARNING: PCH specifier couldn't retrieve PCH device ID\n"), std::string::npos);
        return;
    }
    // The same object is handed over, not a copy, so the system's view and pchMetadata() stay
    // identical.
    ASSERT_EQ(published, &plugin.pchMetadata());
    // Has to stop the test on a mismatch, because the loop below indexes values() by the number of
    // expected devices.
    ASSERT_EQ(published->values().size(), c.devices.size());
    for (size_t i = 0; i < c.devices.size(); ++i) {
        EXPECT_EQ(published->values()[i], pwr::getHexValString(c.devices[i].deviceId));
    }
}

const auto c_noSetup = [](RecordingRegisters&) {};

// The name generator at the end turns the case names into test names, so they have to be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Machines, PchProbe,
    ::testing::Values(
        ProbeCase{"OtherProcessorProbesOnlyTheControllerDie", 0x000806C1, c_noSetup, 0, {{0, 0x7A84}}, {}, 0, {}},
        // The second probe through 0:20.2 finds the bits set and leaves the word alone.
        ProbeCase{"BothDiesBehindTheSharedSram", 0x000A06A4, [](RecordingRegisters& r) { addSoc(r, 2, 0x00100000); },
                  0, {{0, 0x7A84}, {1, 0xA123}, {2, 0x7F01}}, {0x00100006, 0x00100000}, 0x00100000, {}},
        ProbeCase{"BitsAlreadySetAreNeverWritten", 0x000A06A4, [](RecordingRegisters& r) { addSoc(r, 2, 0x7); }, 0,
                  {{0, 0x7A84}, {1, 0xA123}, {2, 0x7F01}}, {}, 0x7, {}},
        ProbeCase{"SecondSocDeviceWhenTheFirstIsAbsent", 0x000A06A4,
                  [](RecordingRegisters& r) { addSoc(r, 0, 0x6); }, 0, {{0, 0x7A84}, {1, 0xA123}, {2, 0x7F01}}, {}, 0,
                  {}},
        // Pointer reads fail after the bits were set: the word is still put back.
        ProbeCase{"FailedPointerReadsStillRestore", 0x000A06A4,
                  [](RecordingRegisters& r) {
                      addSoc(r, 2, 0);
                      // All ones is what PCI configuration space returns for an absent device.
                      // With the controller die gone and both pointers failing, nothing is left to
                      // report and the result is 1.
                      r.setPci(0, 31, 0, 0, 0xFFFFFFFF);
                      r.failAt(c_bar + 0x68);
                      r.failAt(c_bar + 0x60);
                  },
                  1, {}, {0x6, 0x0}, 0, {}},
        ProbeCase{"UnusablePointerAndId", 0x000A06A4,
                  [](RecordingRegisters& r) {
                      addSoc(r, 2, 0);
                      // Clearing the low four bits of 0xF leaves 0, which is rejected as a
                      // pointer, so the I/O die is skipped. The other die's pointer works but
                      // leads to the id 0xFFFF, which is rejected too.
                      r.setMmio(c_bar + 0x68, 0xF, 8);
                      r.setMmio(0xFC000070, 0xFFFF);
                  },
                  0, {{0, 0x7A84}}, {0x6, 0x0}, 0, {}},
        // A write that cannot set the bits leaves nothing to restore.
        ProbeCase{"FailedEnableWriteIsNotUndone", 0x000A06A4,
                  [](RecordingRegisters& r) {
                      addSoc(r, 2, 0);
                      // The failing write is not listed in writes(), hence the empty list. Both
                      // dies are still found, so a failed enable does not end the probe.
                      r.failWritesAt(commandAt(0, 20, 2));
                  },
                  0, {{0, 0x7A84}, {1, 0xA123}, {2, 0x7F01}}, {}, 0, {}},
        ProbeCase{"WrongClassIsNoSocDevice", 0x000A06A4,
                  [](RecordingRegisters& r) {
                      addSoc(r, 2, 0);
                      // Base class 0x06 is a bridge. The class is checked before the enable step,
                      // so the command word is not written either.
                      r.setPci(0, 20, 2, 8, 0x06000000);
                  },
                  0, {{0, 0x7A84}}, {}, 0, {}},
        ProbeCase{"DesktopChipsetByBus", 0x00300F11,
                  [](RecordingRegisters& r) {
                      // Buses 2 and 3 both answer with a plausible chipset id, and the class
                      // decides: 0x04 on bus 2 is passed over, 0x06 on bus 3 is accepted, and 3
                      // becomes the PCH-S-BUS value.
                      r.setPci(2, 31, 0, 0, 0x6E028086);
                      r.setPci(2, 31, 0, 8, 0x04000000);  // not a bridge
                      r.setPci(3, 31, 0, 0, 0x6E038086);
                      r.setPci(3, 31, 0, 8, 0x06010000);
                  },
                  0, {{0, 0x7A84}, {2, 0x6E03}}, {}, 0, {{"PCH-S-BUS", "3"}}},
        ProbeCase{"WorkstationChipset", 0x000A06D0,
                  [](RecordingRegisters& r) { r.setPci(2, 20, 2, 0, 0x7F278086, 8); }, 0,
                  {{0, 0x7A84}, {0, 0x7F27}}, {}, 0, {{"ZFN-WS-PCH-BUS", "2"}}},
        ProbeCase{"WorkstationSearchEndsAtAFailedRead", 0x000A06D0,
                  [](RecordingRegisters& r) {
                      // Bus 1 without any setup lets the search go on to bus 2, as the case above
                      // shows; a read that fails there ends it, so the chipset on bus 2 stays
                      // unreported.
                      r.failAt(RegisterFileCollector::pciAddress(1, 20, 2, 0));
                      r.setPci(2, 20, 2, 0, 0x7F278086, 8);
                  },
                  0, {{0, 0x7A84}}, {}, 0, {}}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

// Fixes the exact order of reads. Enabling writes do not show up here, because just reads are
// logged.
TEST(PchDiscovery, ProbeSequenceOfTheChipsetDies) {
    ScopedCpuidTable table(cpu(0x000A06A4));
    RecordingRegisters registers;
    registers.setPci(0, 31, 0, 0, 0x7A848086);
    addSoc(registers, 2, 0);
    PCHDiscoveryPlugin plugin;
    pwr::SystemMetadata system;
    ASSERT_EQ(plugin.discoverPlatformDetails(system, {}), 0);
    // Id, class, base address and command word of the SoC device: identity is checked first, and
    // the command word is read last, right before the enable step.
    const std::vector<std::string> soc = {"PCI 0:20.2+0", "PCI 0:20.2+8", "PCI 0:20.2+16", "PCI 0:20.2+4"};
    std::vector<std::string> expected = {"PCI 0:31.0+0"};
    expected.insert(expected.end(), soc.begin(), soc.end());
    expected.insert(expected.end(), {"MMIO 0xfe000068", "MMIO 0xfd000070"});
    // The second die repeats the whole SoC probe instead of reusing the base found for the first.
    expected.insert(expected.end(), soc.begin(), soc.end());
    expected.insert(expected.end(), {"MMIO 0xfe000060", "MMIO 0xfc000070"});
    EXPECT_EQ(registers.readLog, expected);
}

// No collector performs hardware reads: nothing is identified and discovery says so.
TEST(PchDiscovery, WithoutHardwareAccessNothingIsIdentified) {
    hxtest::ScopedEnvironment env;
    ScopedCpuidTable table(cpu(0x000A06A4));
    PCHDiscoveryPlugin plugin;
    pwr::SystemMetadata system;
    EXPECT_EQ(plugin.discoverPlatformDetails(system, {}), 1);
    EXPECT_EQ(system.getPlatformMetadata(pwr::PLATFORM_PCH), nullptr);
    EXPECT_NE(env.output.all().find("WARNING: PCH specifier couldn't retrieve PCH device ID\n"), std::string::npos);
}

// The configuration tag is also the prefix of the keys the plugin accepts, as in
// PCH-DETAILS_IOE-POWER-MANAGEMENT-CONFIG-BDF-LIST, so the two have to change together.
TEST(PchDiscovery, AdvertisesItsCapability) {
    PCHDiscoveryPlugin plugin;
    ASSERT_EQ(plugin.getCapabilities().size(), 1u);
    auto* capability = dynamic_cast<pwr::PlatformDiscoveryPluginCapability*>(plugin.getCapabilities()[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "PCHDiscoveryPlugin");
    EXPECT_EQ(capability->getConfigurationTag(), "PCH-DETAILS");
    EXPECT_EQ(plugin.getUUID(), "41e36465-eb84-443c-94ff-0dffd50230fc");
}

struct EmulationCase {
    const char* text;
    int result;
    std::vector<pwr::PCHComponent> devices;
    const char* logged;
};

class PchEmulation : public ::testing::TestWithParam<EmulationCase> {};

// A real controller die answers at 0:31.0, so the absence of 0x7A84 from the expected devices
// shows that emulated ids replace discovered ones.
TEST_P(PchEmulation, EmulatedChipsetReplacesDiscoveredDevices) {
    const EmulationCase& c = GetParam();
    hxtest::ScopedEnvironment env;
    ScopedCpuidTable table(cpu(0x000806C1));
    RegisterFileCollector registers;
    registers.setPci(0, 31, 0, 0, 0x7A848086);
    PCHDiscoveryPlugin plugin;
    pwr::SystemMetadata system;
    pwr::EmulationSpecifiers emulation;
    emulation.pch = c.text;
    EXPECT_EQ(plugin.discoverPlatformDetails(system, emulation), c.result);
    EXPECT_EQ(plugin.pchMetadata().components(), c.devices);
    EXPECT_TRUE(hxtest::logShows(env.error.all(), c.logged));
    if (c.result == 0) {
        EXPECT_EQ(system.getPlatformMetadata(pwr::PLATFORM_PCH)->values(),
                  (std::vector<std::string>{"0x1234", "0x5678"}));
    }
}

// Emulated devices carry the kind 0xFFFE. Ids are taken from left to right until the first bad
// one, so "0x1234,zz,0x5678" keeps 0x1234, returns -1 and does not reach 0x5678.
INSTANTIATE_TEST_SUITE_P(Texts, PchEmulation,
                         ::testing::Values(EmulationCase{"0x1234,0x5678", 0, {{0xFFFE, 0x1234}, {0xFFFE, 0x5678}}, ""},
                                           EmulationCase{"0x1234,zz,0x5678", -1, {{0xFFFE, 0x1234}},
                                                         "ERROR: Invalid PCH specifier given: zz\n"},
                                           EmulationCase{"0x1234,zz", -1, {{0xFFFE, 0x1234}},
                                                         "FATAL: told to emulate invalid PCH 0x1234,zz\n"}));

// Provides one device whose base address leads through a single pointer to two configuration
// registers: 0xFE000000 + 0x100 holds 0xFB000003, which becomes 0xFB000000, with the registers at
// + 0x20 and + 0x24.
class PchPowerManagement : public ::testing::Test {
protected:
    void SetUp() override {
        registers.setPci(0, 20, 2, 0x10, c_bar | 0x4, 8);
        registers.setMmio(c_bar + 0x100, 0xFB000003, 8);
        registers.setMmio(0xFB000020, 7);
        registers.setMmio(0xFB000024, 9);
    }
    // Builds the four keys of one group. Each entry of bdf is bus/device/function/offset in hex,
    // so 0x0/0x14/0x2/0x10 names the base address register of 0:20.2.
    static PCHDiscoveryPlugin::Values group(const std::string& name, const std::string& bdf) {
        const std::string key = "PCH-DETAILS_" + name + "-POWER-MANAGEMENT-CONFIG-";
        return {{key + "BDF-LIST", bdf},
                {key + "ADDR-OFFSET", "0x100"},
                {key + "PM-CONFIG-REGISTER-OFFSET", "0x20"},
                {key + "LPM-ENABLE-OFFSET", "0x24"}};
    }
    RegisterFileCollector registers;
    // Declared ahead of the plugin so that the table is in place when the plugin is constructed
    // and outlives it.
    ScopedCpuidTable table{cpu(0x000806C1)};
    PCHDiscoveryPlugin plugin;
    pwr::SystemMetadata system;
};

// The first list entry names bus 1, where nothing is set up, so the second one supplies the base.
// The key that belongs to no group is ignored without making the call fail.
TEST_F(PchPowerManagement, RegistersBehindTheOffsetChainBecomeSpecifiers) {
    PCHDiscoveryPlugin::Values values = group("IOE", "0x1/0x14/0x2/0x10,0x0/0x14/0x2/0x10");
    values.emplace_back("PCH-DETAILS_OTHER-KEY", "1");
    EXPECT_EQ(plugin.discoverAdvancedPlatformDetails(system, values), 0);
    EXPECT_EQ(plugin.pchMetadata().keyValues(),
              (std::map<std::string, std::string>{{"IOE_ENERGY-REPORTING-CONFIG", "7"}, {"IOE_LPM-CONFIG", "9"}}));
}

// The groups are kept in a map, so AAA is handled before BBB. In NoUsableBase the registers are
// intact and BBB would be readable, so the empty result shows that the run ended at AAA; the other
// changes affect both groups.
TEST_F(PchPowerManagement, UnreadableGroupEndsTheRun) {
    struct Case {
        const char* name;
        const char* firstGroupBdf;
        std::function<void(RegisterFileCollector&)> change;
    };
    const auto none = [](RegisterFileCollector&) {};
    // The second entry in NoUsableBase has two of its four parts. ChainStepReadsZero stores 0x5,
    // which is 0 once the low four bits are cleared, and RegisterFails leaves the register at +
    // 0x24 readable yet still expects no key.
    const Case cases[] = {
        {"NoUsableBase", "0x9/0x14/0x2/0x10,0x0/0x14", none},
        {"AllOnesBase", "0x0/0x14/0x2/0x10",
         [](RegisterFileCollector& r) { r.setPci(0, 20, 2, 0x10, ~uint64_t{0}, 8); }},
        {"ChainStepReadsZero", "0x0/0x14/0x2/0x10", [](RegisterFileCollector& r) { r.setMmio(c_bar + 0x100, 0x5, 8); }},
        {"ChainStepFails", "0x0/0x14/0x2/0x10", [](RegisterFileCollector& r) { r.failAt(c_bar + 0x100); }},
        {"RegisterFails", "0x0/0x14/0x2/0x10", [](RegisterFileCollector& r) { r.failAt(0xFB000020); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registers and plugin are new for each case, so neither a changed register nor a stored
        // key carries over to the next.
        RegisterFileCollector local;
        local.setPci(0, 20, 2, 0x10, c_bar | 0x4, 8);
        local.setMmio(c_bar + 0x100, 0xFB000003, 8);
        local.setMmio(0xFB000020, 7);
        local.setMmio(0xFB000024, 9);
        c.change(local);
        PCHDiscoveryPlugin fresh;
        PCHDiscoveryPlugin::Groups groups;
        for (const auto& [key, value] : group("AAA", c.firstGroupBdf)) {
            // Drops the 12 characters of "PCH-DETAILS_", because the method is called directly
            // here and expects keys without the tag.
            groups["AAA"].emplace(key.substr(12), value);
        }
        for (const auto& [key, value] : group("BBB", "0x0/0x14/0x2/0x10")) {
            groups["BBB"].emplace(key.substr(12), value);
        }
        EXPECT_EQ(fresh.addPowerManagementConfiguration_i(groups), 1);
        EXPECT_TRUE(fresh.pchMetadata().keyValues().empty());
    }
}

}  // namespace

namespace {

// The probe performed by the kernel-driver collector on the simulated driver.
const char* const c_socRegisters = R"(
    {"kind": "PCI", "bus": 0, "device": 31, "function": 0, "offset": 0, "value": "0x7a848086"},
    {"kind": "PCI", "bus": 0, "device": 20, "function": 2, "offset": 0, "value": "0xa0a18086"},
    {"kind": "PCI", "bus": 0, "device": 20, "function": 2, "offset": 8, "value": "0x05000001"},
    {"kind": "PCI", "bus": 0, "device": 20, "function": 2, "offset": 16, "value": "0xfe000004"},
    {"kind": "PCI", "bus": 0, "device": 20, "function": 2, "offset": 4, "value": "0x00100000"},
    {"kind": "MMIO", "address": "0xfd000070", "value": "0xa123"},
    {"kind": "MMIO", "address": "0xfe000060", "value": "0xfc000000"},
    {"kind": "MMIO", "address": "0xfc000070", "value": "0x7f01"})";

// One value of the I/O die's pointer with the devices and driver requests it has to lead to.
struct SimulatedCase {
    const char* name;
    const char* ioDiePointer;  // the register at the shared SRAM base + 0x68
    std::vector<pwr::PCHComponent> devices;
    std::vector<std::string> accesses;
};

void PrintTo(const SimulatedCase& c, std::ostream* os) { *os << c.name; }

// "R <kind> <location>" or "W <kind> <location> = <value>" for each immediate request.
std::vector<std::string> accessesOf(const hxsim::SimulatedDriver& driver) {
    namespace a = pwr::io_arm;
    std::vector<std::string> out;
    for (const auto& request : driver.requests()) {
        // The descriptor starts at byte 29 of the request and takes 58 bytes, so inputs shorter
        // than 87 bytes are skipped before decoding could run past the end.
        if (request.number != pwr::driver::c_reqImmediate || request.input.size() < 29 + 58) {
            continue;
        }
        const auto d = pwr::hx_driver_io_descriptor::decode(request.input.data() + 29, 58);
        const bool write = d.access_type != pwr::hx_driver_io_descriptor::c_read;
        std::string text = write ? "W " : "R ";
        // Collection type 1 is a PCI access located by bus, device, function and offset; any other
        // type is shown by its memory address.
        if (d.collection_type == 1) {
            text += "PCI " + std::to_string(d.field(a::c_pciBus, 4)) + ":" + std::to_string(d.field(a::c_pciDevice, 4)) +
                    "." + std::to_string(d.field(a::c_pciFunction, 4)) + "+" +
                    std::to_string(d.field(a::c_pciOffset, 4));
        } else {
            text += "MMIO " + pwr::getHexValString(d.field(a::c_mmioAddress, 8));
        }
        out.push_back(write ? text + " = " + pwr::getHexValString(d.write_value) : text);
    }
    return out;
}

class PchOnSimulatedDriver : public ::testing::TestWithParam<SimulatedCase> {};

// Repeats the probe with the kernel-driver collector in place of the register file, comparing
// reads and writes as one ordered list.
TEST_P(PchOnSimulatedDriver, ProbeSequenceRestoresTheCommandWord) {
    const SimulatedCase& c = GetParam();
    hxtest::ScopedEnvironment env;
    ScopedCpuidTable table(cpu(0x000A06A4));
    kctest::SimulatedSession session(std::string(R"({"registers": [)") + c_socRegisters +
                                     R"(, {"kind": "MMIO", "address": "0xfe000068", "value": ")" + c.ioDiePointer +
                                     R"("}]})");
    HXKernelCollector collector;
    pwr::Parser parser;
    parser.setOperationCollector("PCI", &collector);
    parser.setOperationCollector("MMIO", &collector);
    // Operations reach their collector through the global parser, so it is swapped for the
    // duration of the call. It has to be put back before the test ends, because it points at a
    // local object.
    pwr::Parser* previous = pwr::g_parser;
    pwr::g_parser = &parser;
    PCHDiscoveryPlugin plugin;
    pwr::SystemMetadata system;
    const int result = plugin.discoverPlatformDetails(system, {});
    pwr::g_parser = previous;
    EXPECT_EQ(result, 0) << env.output.all();
    EXPECT_EQ(plugin.pchMetadata().components(), c.devices);
    EXPECT_EQ(accessesOf(*session.driver), c.accesses);
    // Read from the driver's own register state, which confirms that the restoring write took
    // effect and was not merely requested.
    EXPECT_EQ(session.driver->registerValue("PCI:0.20.2.0x4"), 0x00100000u);
}

const std::vector<std::string> c_socProbe = {"R PCI 0:20.2+0", "R PCI 0:20.2+8", "R PCI 0:20.2+16",
                                             "R PCI 0:20.2+4"};

// Joins the steps in order, so the SoC probe that occurs twice in an expected list is written
// once.
std::vector<std::string> sequence(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The enabling write is 0x00100000 | 0x6 = 0x100006. It is expected once, because the second SoC
// probe already reads the bits as set, and the original word returns after the last die's read.
INSTANTIATE_TEST_SUITE_P(
    Probes, PchOnSimulatedDriver,
    ::testing::Values(
        SimulatedCase{"BothDies", "0xfd000005", {{0, 0x7A84}, {1, 0xA123}, {2, 0x7F01}},
                      sequence({{"R PCI 0:31.0+0"}, c_socProbe, {"W PCI 0:20.2+4 = 0x100006"},
                                {"R MMIO 0xfe000068", "R MMIO 0xfd000070"}, c_socProbe,
                                {"R MMIO 0xfe000060", "R MMIO 0xfc000070", "W PCI 0:20.2+4 = 0x100000"}})},
        // The I/O die's pointer is unusable: that step fails and the word is still put back.
        SimulatedCase{"UnusableIoDiePointer", "0xffffffffffffffff", {{0, 0x7A84}, {2, 0x7F01}},
                      sequence({{"R PCI 0:31.0+0"}, c_socProbe, {"W PCI 0:20.2+4 = 0x100006"},
                                {"R MMIO 0xfe000068"}, c_socProbe,
                                {"R MMIO 0xfe000060", "R MMIO 0xfc000070", "W PCI 0:20.2+4 = 0x100000"}})}),
    [](const ::testing::TestParamInfo<SimulatedCase>& info) { return info.param.name; });

}  // namespace
