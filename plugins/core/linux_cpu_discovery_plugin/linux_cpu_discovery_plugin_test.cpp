/*
 * Runs the Linux plug-in against made-up sources: a CPUID table, a file tree for sysfs and
 * /proc/cpuinfo, and a driver interface that answers with chosen records. The fixture identifies a
 * processor first, because the topology is stored in the CPU entry that identification creates;
 * tests then discover the topology and, for the driver's changes, run the post-collection step.
 * The last test replaces the fake driver with a real DriverConnection over the simulated driver,
 * which covers the request path as well.
 */
#include "linux_cpu_discovery_plugin/linux_cpu_discovery_plugin.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "cpuid_topology.h"
#include "driver/driver_transport.h"
#include "fake_tree.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "plugins/emulation_specifiers.h"
#include "plugins/platform_discovery_plugin_capability.h"
#include "simdriver/simulated_driver.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "topology_test_util.h"
#include "log_expectation.h"

namespace {

// Written as a literal, while the plug-in takes its number from pwr::driver::c_reqTopologyChanges,
// so a change of that constant fails these tests.
constexpr uint32_t c_request = 0x8008640B;

// Holds the values of one reply record, not its layout: in the reply a record takes 18 bytes
// without padding, whereas this struct is padded at its end. That is why doIOCTL copies it field
// by field.
struct Record {
    uint64_t timestamp;
    uint32_t type;
    uint16_t processor, core, package;
};

// A driver interface that answers the topology-change request with given records.
class FakeDriver : public DriverInterface {
public:
    // Notes the request before it decides on failure, so tests can count failed requests too. The
    // records must fit the reply: 4096 bytes hold the two-byte count and up to 227 records.
    int doIOCTL(int request, const void*, unsigned long inLength, void* out, unsigned long outLength) override {
        requests.push_back({static_cast<uint32_t>(request), inLength, outLength});
        if (failWith != 0) {
            errno = failWith;
            return -1;
        }
        std::memset(out, 0, outLength);
        auto* bytes = static_cast<uint8_t*>(out);
        const uint16_t count = static_cast<uint16_t>(records.size());
        std::memcpy(bytes, &count, 2);
        for (size_t i = 0; i < records.size(); ++i) {
            // Records follow the two-byte count directly, so record 1 starts at byte 20. These
            // offsets are not aligned for 64-bit access, hence memcpy.
            uint8_t* at = bytes + 2 + 18 * i;
            std::memcpy(at, &records[i].timestamp, 8);
            std::memcpy(at + 8, &records[i].type, 4);
            std::memcpy(at + 12, &records[i].processor, 2);
            std::memcpy(at + 14, &records[i].core, 2);
            std::memcpy(at + 16, &records[i].package, 2);
        }
        return 0;
    }
    uint64_t getDriverVersion() override { return version; }
    // An empty clock stands for a driver that cannot name its clock source.
    bool getClockSourceUUID(std::string& uuid) override {
        uuid = clock;
        return !clock.empty();
    }

    struct Request {
        uint32_t number;
        unsigned long inLength, outLength;
    };
    // Above the plug-in's version limit, so a test that leaves it alone gets its request sent.
    uint64_t version = 0x200100000;
    std::vector<Record> records;
    int failWith = 0;
    std::string clock = "driver-clock";
    std::vector<Request> requests;
};

// A table of four processors in one package, one core each, without the topology leaf.
std::shared_ptr<hxsim::CpuidTable> plainTable(uint32_t highest) {
    auto table = std::make_shared<hxsim::CpuidTable>(4);
    // The highest leaf decides whether the 0x1F entries below count: with 0x20 they are used, with
    // 0x16 they are present but out of reach and discovery falls back to files.
    table->set(hxsim::CpuidTable::c_everyCpu, 0, 0, pwr::CpuidRegisters{highest, 0, 0, 0});
    table->set(hxsim::CpuidTable::c_everyCpu, 1, 0, pwr::CpuidRegisters{0x000806C1, 0, 0, 0});
    for (int cpu = 0; cpu < 4; ++cpu) {
        // Even ids keep thread bit 0 clear. Cores start at bit 1 and the package at bit 7, so ids
        // 0, 2, 4 and 6 give cores 0 to 3 in package 0.
        const auto x2apic = static_cast<uint32_t>(2 * cpu);
        table->set(cpu, 0x1F, 0, pwr::CpuidRegisters{1, 1, 1u << 8, x2apic});
        table->set(cpu, 0x1F, 1, pwr::CpuidRegisters{7, 4, 2u << 8, x2apic});
        table->set(cpu, 0x1F, 2, pwr::CpuidRegisters{0, 0, 0, x2apic});
    }
    return table;
}

// The member order matters: the plug-in keeps a reference to the driver, so the driver is declared
// first and destroyed after it.
class LinuxCpuDiscovery : public ::testing::Test {
protected:
    // Without sys and proc no file source exists, so a test that needs one adds it, and nothing
    // left by an earlier test can supply a topology.
    void SetUp() override {
        tree.remove("sys");
        tree.remove("proc");
    }
    void TearDown() override { SetUp(); }
    // Installs the table and runs the identification. The reference it returns points into system.
    // EXPECT is used because gtest's ASSERT macros work only in functions that return void.
    pwr::CPUMetadata& identify(uint32_t highestLeaf = 0x20) {
        table = std::make_unique<ScopedCpuidTable>(plainTable(highestLeaf));
        EXPECT_EQ(plugin.discoverPlatformDetails(system, {}), 0);
        return *system.getCPUMetadata();
    }

    hxtest::ScopedEnvironment env;
    hxtest::FakeTree tree;
    FakeDriver driver;
    LinuxCPUDiscoveryPlugin plugin{driver};
    pwr::SystemMetadata system;
    std::unique_ptr<ScopedCpuidTable> table;
};

TEST_F(LinuxCpuDiscovery, AdvertisesTheTopologyCapability) {
    ASSERT_EQ(plugin.getCapabilities().size(), 1u);
    auto* capability = dynamic_cast<pwr::PlatformDiscoveryPluginCapability*>(plugin.getCapabilities()[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "LinTopPlug");
    EXPECT_EQ(capability->getDescription(), "Parse \"/proc/cpuinfo\" file to retrieve CPU topology");
    EXPECT_EQ(capability->getConfigurationTag(), "CPU-DETAILS");
    EXPECT_EQ(plugin.getUUID(), "5a95ec50-5cbc-11e5-a837-0800200c9a66");
}

TEST_F(LinuxCpuDiscovery, TopologyOfTheIdentifiedProcessorComesFromCpuid) {
    pwr::CPUMetadata& cpu = identify();
    ASSERT_EQ(plugin.discoverTopology(system), 0);
    EXPECT_EQ(cpu.getCPUTopology().getNumThreads(), 4u);
    EXPECT_EQ(cpu.getCPUTopology().getNumCores(), 4u);
    EXPECT_EQ(cpu.getCPUTopology().getNumPackages(), 1u);
}

// The reference simulated platform: one package of two core types, one thread per core.
TEST_F(LinuxCpuDiscovery, ReferenceProfileDescribesItsProcessors) {
    std::string error;
    auto reference = hxsim::CpuidTable::fromProfileFile(HX_REFERENCE_PROFILE, error);
    ASSERT_TRUE(reference) << error;
    ScopedCpuidTable scoped(reference);
    ASSERT_EQ(plugin.discoverPlatformDetails(system, {}), 0);
    EXPECT_EQ(system.getCPUMetadata()->values(), std::vector<std::string>{"0x6.0xaa.0x4"});
    CPUIDTopology cpuid;
    std::string text;
    std::string hgs;
    ASSERT_EQ(cpuid.buildTopologyFromCPUID(text, hgs), 0);
    // The core types are 0x40000000 for processors 0 and 1 and 0x20000000 for 2 and 3. No module
    // level is reported, hence the -1 at the end of each group.
    EXPECT_EQ(text, "0 0 0 1073741824 0 -1 1 0 1 1073741824 0 -1 2 0 2 536870912 0 -1 3 0 3 536870912 0 -1 ");
    // Its base frequency comes from the crystal clock leaf.
    ASSERT_EQ(plugin.discoverAdvancedPlatformDetails(system, {{"FSB-FREQ_MSR", "100"}, {"LFM_MSR", "400"},
                                                              {"HFM_MSR", "4800"}}),
              0);
    // The expected 2400 equals none of the three values passed in, so merely handing one of them
    // through would fail.
    EXPECT_FLOAT_EQ(system.getCPUMetadata()->baseOperatingFreqMHz, 2400.0f);
    ASSERT_EQ(plugin.discoverTopology(system), 0);
    EXPECT_EQ(system.getCPUMetadata()->getCPUTopology().getNumCores(), 4u);
    EXPECT_EQ(system.getCPUMetadata()->getCPUTopology().getNumPackages(), 1u);
}

// Every source is closed: highest leaf 0x16 rules out CPUID, no die_id file rules out sysfs, and
// reading the absent cpuinfo fails.
TEST_F(LinuxCpuDiscovery, TopologyWithoutAnySourceIsFatal) {
    identify(0x16);
    EXPECT_EQ(plugin.discoverTopology(system), 1);
    EXPECT_NE(env.error.all().find("FATAL: ERROR retrieving CPU Topology\n"), std::string::npos);
}

struct ChangeCase {
    const char* name;
    uint64_t version;
    std::vector<Record> records;
    int failWith;
    int result;
    size_t requests;
    std::vector<std::pair<uint64_t, int32_t>> changes;  // timestamp, type
    size_t threads;                                     // in the tree afterwards
    const char* logged;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// The fixture is already a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class LinuxCpuChanges : public LinuxCpuDiscovery, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(LinuxCpuChanges, DriverRepliesBecomeChangesAndNodes) {
    const ChangeCase& c = GetParam();
    // Single spaces are enough, because a blank in the parser's format matches any run of white
    // space. No empty line separates the processors either: the second "processor" line closes the
    // first block.
    tree.addFile("proc/cpuinfo", "processor : 0\nphysical id : 0\ncore id : 0\n"
                                 "processor : 1\nphysical id : 0\ncore id : 1\n");
    // Leaf 0x16 forces the cpuinfo route, which gives a tree of two threads. The thread counts in
    // the cases build on that.
    pwr::CPUMetadata& cpu = identify(0x16);
    ASSERT_EQ(plugin.discoverTopology(system), 0);
    driver.version = c.version;
    driver.records = c.records;
    driver.failWith = c.failWith;
    // With no clock synchronisation the timestamps stay as the driver gave them, so the cases can
    // list raw times.
    EXPECT_EQ(plugin.discoverTopologyPostCollection({}), c.result);
    // Stops the test on a wrong count before requests[0] is read.
    ASSERT_EQ(driver.requests.size(), c.requests);
    if (c.requests != 0) {
        EXPECT_EQ(driver.requests[0].number, c_request);
        EXPECT_EQ(driver.requests[0].inLength, 0u);
        EXPECT_EQ(driver.requests[0].outLength, 4096u);
    }
    std::vector<std::pair<uint64_t, int32_t>> changes;
    for (const auto& change : cpu.topologyChanges()) {
        changes.emplace_back(change.tsc, change.type);
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(cpu.getCPUTopology().getNumThreads(), c.threads);
    EXPECT_TRUE(hxtest::logShows(env.output.all(), c.logged, "WARNING"));
}

// Type 1 is offline, 2 online-prepare and 3 online; 0 and 4 are dropped. An online record
// completes the earlier prepare of its processor and keeps that time: prepare at 5 and online at 9
// give one ONLINE change at 5, sorted before the offline at 9. In OnlineWithoutPrepare the online
// at 9 uses up the prepare, so the one at 12 fails the decoding. The change at 5 stays listed, but
// the tree keeps its two threads.
INSTANTIATE_TEST_SUITE_P(
    Replies, LinuxCpuChanges,
    ::testing::Values(
        ChangeCase{"DriverTooOld", 0x200030001, {{1, 2, 2, 2, 0}}, 0, 0, 0, {}, 2, ""},
        ChangeCase{"OnlineKeepsItsPrepareTime", 0x200030002, {{9, 1, 1, 1, 0}, {5, 2, 2, 2, 0}, {9, 3, 2, 2, 0}},
                   0, 0, 1, {{5, 3}, {9, 1}}, 3, ""},
        ChangeCase{"OnlineWithoutPrepare", 0x200030002, {{5, 2, 2, 2, 0}, {9, 3, 2, 2, 0}, {12, 3, 2, 2, 0}}, 0, 1, 1,
                   {{5, 3}}, 2,
                   "WARNING: an ONLINE notification at timestamp 12 did NOT have an earlier ONLINE_PREPARE?!\n"},
        ChangeCase{"RequestFails", 0x200100000, {}, EIO, 1, 1, {}, 2,
                   "WARNING: couldn't retrieve list of topology changes -- CPU topology info may be incorrect!\n"},
        ChangeCase{"IgnoredTypes", 0x200100000, {{3, 0, 1, 1, 0}, {4, 4, 1, 1, 0}}, 0, 0, 1, {}, 2, ""}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// Calls getTopologyChanges_i directly, because the post-collection step logs its own general
// warning and turns -1 into 1. The expected text is built with strerror, so it follows the
// platform's wording.
TEST_F(LinuxCpuDiscovery, FailedRequestNamesTheError) {
    identify();
    driver.failWith = EIO;
    std::vector<pwr::TopologyChange> changes;
    EXPECT_EQ(plugin.getTopologyChanges_i(changes, 0, {}), -1);
    EXPECT_NE(env.output.all().find("2WARNING: ioctl error while requesting topology changes: errnum=" +
                                    std::to_string(EIO) + ": " + std::strerror(EIO)),
              std::string::npos)
        << env.output.all();
}

// A second collection's changes are converted to the reference clock once; the
// first collection's changes keep their converted times.
TEST_F(LinuxCpuDiscovery, EachCollectionsChangesAreConvertedOnce) {
    // The two clocks differ in rate and in anchor, so converting a time twice would move it again
    // and break the first comparison below.
    identify();
    pwr::HXClockSync sync;
    sync.uuidA = "driver-clock";
    sync.freqMHzA = 1000.0f;
    sync.timestampA = 1000;
    sync.uuidB = "reference-clock";
    sync.freqMHzB = 2000.0f;
    sync.timestampB = 5000;
    std::vector<pwr::TopologyChange> changes;
    driver.records = {{2000, 1, 1, 1, 0}};
    ASSERT_EQ(plugin.getTopologyChanges_i(changes, 2, {sync}), 0);
    // A prepare record without its online record is already a change of its own.
    driver.records = {{3000, 2, 1, 1, 0}};
    ASSERT_EQ(plugin.getTopologyChanges_i(changes, 2, {sync}), 0);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].tsc, pwr::convertTimestamp(sync, 2000));
    EXPECT_EQ(changes[1].tsc, pwr::convertTimestamp(sync, 3000));
    // Core 1 at two cores per module belongs to module 0.
    EXPECT_EQ(changes[1].moduleId, 0);

    // Without a clock the call still succeeds: the same record is appended once more and keeps its
    // raw time of 3000.
    driver.clock.clear();
    ASSERT_EQ(plugin.getTopologyChanges_i(changes, 2, {sync}), 0);
    EXPECT_EQ(changes.back().tsc, 3000u);
    EXPECT_NE(env.output.all().find("WARNING: couldn't retieve a clock source from the driver interface\n"),
              std::string::npos);
}

// The driver interface of the kernel-driver collector over the simulated driver.
class SimulatedDriverInterface : public DriverInterface {
public:
    // Passes requests on to the connection unchanged, so request number and buffer size reach the
    // simulated driver as the plug-in gave them.
    int doIOCTL(int request, const void* in, unsigned long inLength, void* out, unsigned long outLength) override {
        return connection.do_ioctl(request, in, inLength, out, outLength);
    }
    uint64_t getDriverVersion() override { return connection.getDriverVersion(); }
    bool getClockSourceUUID(std::string& uuid) override {
        uuid = "driver-clock";
        return true;
    }
    DriverConnection connection;
};

TEST(LinuxCpuDiscoveryOnSimulatedDriver, TopologyChangesComeFromTheDriver) {
    hxtest::ScopedEnvironment env;
    std::string error;
    auto simulated = hxsim::SimulatedDriver::fromProfileText(R"({"cpuid": {"cpus": 4, "leaves": []},
        "driver": {"version": "2.16.12", "topology_changes": [
            {"timestamp": 40, "type": 1, "cpu": 3, "core": 3, "package": 0},
            {"timestamp": 50, "type": 2, "cpu": 3, "core": 3, "package": 0},
            {"timestamp": 60, "type": 3, "cpu": 3, "core": 3, "package": 0}]}})",
                                                             error);
    ASSERT_TRUE(simulated) << error;
    pwr::installDriverTransport(simulated);
    {
        // The inner scope destroys the plug-in and its connection before the transport is taken
        // away again.
        SimulatedDriverInterface driver;
        LinuxCPUDiscoveryPlugin plugin(driver);
        ASSERT_EQ(plugin.discoverTopologyPostCollection({}), 0);
        const auto& changes = plugin.cpuMetadata().topologyChanges();
        // Three records give two changes, since prepare and online merge. The merged change
        // carries the prepare time 50, not 60.
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].typeNameText, "OFFLINE");
        EXPECT_EQ(changes[1].typeNameText, "ONLINE");
        EXPECT_EQ(changes[1].tsc, 50u);
        EXPECT_EQ(changes[1].logicalProcId, 3);
        // No topology was discovered beforehand, so the single thread is the one the ONLINE change
        // added.
        EXPECT_EQ(plugin.cpuMetadata().getCPUTopology().getNumThreads(), 1u);
    }
    pwr::installDriverTransport(nullptr);
    bool asked = false;
    // Searches the whole list, so other requests made over the connection do not matter.
    for (const auto& request : simulated->requests()) {
        asked = asked || (request.number == c_request && request.outLength == 4096);
    }
    EXPECT_TRUE(asked);
}

}  // namespace
