/*
 * Exercises HXKernelCollector against a simulated driver and checks both what callers get back and
 * which requests reached the driver. Immediate reads and writes are tried on single operations and
 * on whole messages, then once more through the collector manager. Further tests follow the
 * lifetime of what a collector holds: the open device, the telemetry endpoints and the temp file
 * have to be gone once it is destroyed. Because the driver connection is shared by the process,
 * the session tests depend on the collector closing it before the next driver is put in place.
 */
#include "hxkernelcollector_plugin/hx_kernel_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/test_loggers.h"
#include "driver/byte_order.h"
#include "hxkernelcollector_plugin/kernel_collector_test_util.h"
#include "base/clock_source.h"
#include "collectors/constant_operation.h"
#include "managers/collector_manager.h"
#include "operations/device_operations.h"
#include "plugins/plugin_capability.h"

namespace {

using kctest::SimulatedSession;
namespace drv = pwr::driver;

// Three MSRs with known contents: 0x10 holds 5, 0x20 holds 0x1234 (4660) and 0x611 holds 0xFF00,
// whose low byte is zero so that a masked write shows clearly.
constexpr const char* c_driver = R"({"version": "2.16.12", "self_paced": false, "registers": [
    {"kind": "MSR", "address": "0x10", "value": 5}, {"kind": "MSR", "address": "0x20", "value": "0x1234"},
    {"kind": "MSR", "address": "0x611", "value": "0xFF00"}]})";

// Keeps the order of registration, so comparing the result checks the order as well as the names.
std::vector<std::string> capabilityNames(const Plugin& plugin) {
    std::vector<std::string> names;
    for (const pwr::PluginCapability* c : plugin.getCapabilities()) names.push_back(c->getName());
    return names;
}

TEST(HXKernelCollector, AnnouncesItsCapabilitiesAndOperationKindsWithoutTouchingTheDriver) {
    hxtest::ScopedEnvironment env;
    SimulatedSession session(c_driver);
    HXKernelCollector collector;
    EXPECT_EQ(collector.getUUID(), "6a2e7531-4d66-11e4-916c-0800200c9a66");
    // The id is -1 for a collector that no manager has registered.
    EXPECT_EQ(collector.getId(), -1);
    EXPECT_EQ(capabilityNames(collector),
              (std::vector<std::string>{"MSR", "PCI", "IPC", "MMIO", "CONFIGDB", "TRACE-ARGS", "TELEM", "IOCTL",
                                        "TRACE-OPS", "PCH-MAILBOX", "MAILBOX", "AGGR-TELEM"}));
    std::vector<std::string> kinds;
    for (const pwr::Operation* op : collector.getOperations()) {
        kinds.push_back(op->getType());
        EXPECT_EQ(op->getRequirements().size(), 1u) << op->getType();
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"MSR", "PCI", "MMIO", "IPC", "CONFIGDB", "TELEM", "IOCTL",
                                               "PCH-MAILBOX", "MAILBOX", "AGGR-TELEM"}));
    std::string uuid = "unchanged";
    // No clock has been chosen before a configuration, so the call fails and must not touch the
    // string.
    EXPECT_FALSE(collector.getClockSourceUUID(uuid));
    EXPECT_EQ(uuid, "unchanged");
    EXPECT_TRUE(session.driver->requests().empty()) << "construction opens nothing";
}

// Every session opens the driver anew: a collector destroyed at the end of one
// (its library may stay loaded) leaves no open device behind, so the next one
// learns that the driver now denies access.
TEST(HXKernelCollector, ASessionLeavesNoOpenDriverToTheNext) {
    hxtest::ScopedEnvironment env(0);
    std::string error;
    // Builds a one-CPU machine around a driver section; a profile that does not parse is reported
    // with its error text.
    const auto machine = [&error](const std::string& driver) {
        auto simulated = hxsim::SimulatedDriver::fromProfileText(
            R"({"cpuid": {"cpus": 1, "leaves": []}, "driver": )" + driver + "}", error);
        EXPECT_TRUE(simulated) << error;
        return simulated;
    };
    // An earlier test may have left the shared connection open, and an open connection would not
    // go through the transport installed next.
    driverConnection().finalize();
    pwr::installDriverTransport(machine(R"({"version": "2.16.12"})"));
    {
        // Leaving this block destroys the collector, which closes the device before the transport
        // is exchanged.
        HXKernelCollector collector;
        EXPECT_EQ(pwr::driverVersionText(collector.getDriverVersion()), "2.16.12");
    }
    pwr::installDriverTransport(machine(R"({"faults": {"request_errno": {"0x80086407": 13}}})"));
    {
        HXKernelCollector collector;
        // Zero shows that the driver was asked again: a connection kept from the first block could
        // still have answered 2.16.12.
        EXPECT_EQ(collector.getDriverVersion(), 0u);
    }
    pwr::installDriverTransport(nullptr);
    // Leaves neither a transport nor an open connection to the tests that follow.
    driverConnection().finalize();
}

// The telemetry endpoints a driver listed go with the collector that read them:
// a next session whose driver lists none (one older than 2.13.0) loads none.
TEST(HXKernelCollector, ASessionLeavesNoTelemetryEndpointsToTheNext) {
    {
        hxtest::ScopedEnvironment env;
        SimulatedSession newer(R"({"version": "2.16.12", "aggregators": [{"guid": "0x1234", "endpoint": 3}]})");
        // Declared after the session, so it is destroyed first and closes the connection while its
        // simulated driver is still installed.
        HXKernelCollector collector;
        EXPECT_EQ(pwr::driverVersionText(collector.getDriverVersion()), "2.16.12");
        // Asking for the version opened the connection, and opening it loaded the endpoint into
        // this environment.
        EXPECT_EQ(env.env.getLoadedPMTEndpoints(0x1234).size(), 1u);
    }
    hxtest::ScopedEnvironment env;
    // The profile still lists an aggregator, but 2.12.0 lies below the 2.13.0 from which the
    // driver is asked for them.
    SimulatedSession older(R"({"version": "2.12.0", "aggregators": [{"guid": "0x1234", "endpoint": 3}]})");
    HXKernelCollector collector;
    EXPECT_EQ(pwr::driverVersionText(collector.getDriverVersion()), "2.12.0");
    // A reply kept from the first session would show up here as one endpoint. The count below
    // shows that the older driver was not even asked.
    EXPECT_TRUE(env.env.getLoadedPMTEndpoints(0x1234).empty());
    EXPECT_EQ(older.count(drv::c_reqAggregators), 0u);
}

TEST(HXKernelCollector, DestroyedThroughItsDriverInterfaceRemovesAnUnfinalisedTempFile) {
    hxtest::ScopedEnvironment env;
    SimulatedSession session(c_driver);
    // A plain pointer, because ownership is later taken through DriverInterface and not through
    // this class.
    auto* collector = new HXKernelCollector;
    const auto message = kctest::msrMessage("m", 1, "ANY", {"POLL"});
    std::vector<pwr::Metadata*> metadata;
    // The collector keeps a pointer to the clock it chooses, so the clock has to outlive it.
    pwr::HXNanoClock clock;
    ASSERT_EQ(collector->configure({message.get()}, kctest::systemWithThreads(4), metadata,
                                   ::testing::TempDir(), "", false, {&clock}, {}, 100),
              1);
    // Taken now because the collector is gone by the time the path is checked for the last time.
    const std::string path = collector->getTempPath();
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    std::vector<std::pair<std::string, std::string>> versions;
    collector->getVersion(versions);
    EXPECT_EQ(versions, (std::vector<std::pair<std::string, std::string>>{{"Halvorix Driver", "2.16.12"}}));
    EXPECT_TRUE(collector->doesSupportLowOverhead());
    // DriverInterface is the second base of the collector. Deleting through it has to run the
    // collector's own destructor, which is what removes the file.
    std::unique_ptr<DriverInterface> driver(collector);
    EXPECT_EQ(driver->getDriverVersion(), pwr::driverVersion(2, 16, 12));
    std::string uuid;
    EXPECT_TRUE(driver->getClockSourceUUID(uuid));
    // The single clock offered to configure() is the one chosen.
    EXPECT_EQ(uuid, clock.getUUID());
    driver.reset();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The reads of one message, the expected return value and the decimal texts expected in the
// results, in the order of the operations.
struct ReadCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> operations;  // MSR address, size
    int rc;
    std::vector<std::string> values;
};

class ImmediateMessageRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ImmediateMessageRead, GivesDecimalValuesOfWholeWidths) {
    const ReadCase c = GetParam();
    hxtest::ScopedEnvironment env;
    SimulatedSession session(c_driver);
    HXKernelCollector collector;
    pwr::InputMsg message("DUMMY");
    for (const auto& [address, size] : c.operations) {
        auto op = std::make_unique<MSROperation>(address);
        op->setSize(size);
        // The message takes over the operation, hence the release().
        message.addOperation(op.release());
    }
    CollectorPlugin::Results results;
    // Results are checked even when the return value is -1, since values read successfully are
    // still delivered.
    EXPECT_EQ(collector.doImmediateRead(&message, results), c.rc) << env.output.all();
    std::vector<std::string> values;
    for (const auto& pair : results) values.push_back(pair.second);
    EXPECT_EQ(values, c.values);
    // Reading through a message differs here from reading a single operation, which appends the
    // bytes to the operation's own buffer.
    for (const pwr::Operation* op : message.getOperations())
        EXPECT_TRUE(static_cast<const HWOperation*>(op)->valueBuffer().empty()) << "the message is left untouched";
}

// A read of 3 bytes is no whole width and gives no value. The two odd-size cases hold the same
// reads in opposite order: the result is -1 when the odd one comes last and 0 when it comes first,
// with "5" delivered both times. A size of 0 in last place also gives -1.
INSTANTIATE_TEST_SUITE_P(
    Reads, ImmediateMessageRead,
    ::testing::Values(ReadCase{"byte", {{0x10, 1}}, 0, {"5"}}, ReadCase{"word", {{0x20, 2}}, 0, {"4660"}},
                      ReadCase{"odd_size_last", {{0x10, 8}, {0x20, 3}}, -1, {"5"}},
                      ReadCase{"odd_size_first", {{0x20, 3}, {0x10, 8}}, 0, {"5"}},
                      ReadCase{"second_unreadable", {{0x10, 4}, {0x20, 0}}, -1, {"5"}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(HXKernelCollector, OutputIoctlOfUnknownSizeReadsEightBytesAndAppendsThem) {
    hxtest::ScopedEnvironment env;
    SimulatedSession session(c_driver);
    HXKernelCollector collector;
    IOCTLOperation version(drv::c_reqVersion, "R");
    // Size 0 stands for unknown, which makes the collector assume 8 bytes and print the warning
    // checked below.
    version.setSize(0);
    ASSERT_EQ(collector.doImmediateRead(&version, std::string("ANY")), 0);
    ASSERT_EQ(collector.doImmediateRead(&version, std::string("ANY")), 0);
    // Two reads of 8 bytes each were appended, giving 16, so a caller who reuses an operation
    // finds the newest value at the end, here at offset 8.
    ASSERT_EQ(version.valueBuffer().size(), 16u);
    EXPECT_EQ(pwr::le::getU64(version.valueBuffer().data() + 8), pwr::driverVersion(2, 16, 12));
    EXPECT_NE(env.output.all().find("WARNING: output IOCTL of unknown size -- ASSUMING 8 bytes!\n"), std::string::npos);
    // The typed null pointer, together with the cast below, selects the overload for entity
    // handles; a bare nullptr would fit more than one overload.
    pwr::Operation* none = nullptr;
    EXPECT_EQ(collector.doImmediateRead(none, static_cast<const pwr::EntityHandle*>(nullptr)), -1);
    EXPECT_NE(env.output.all().find("WARNING: HXKernelCollector doesn't support entity handles (yet)!\n"),
              std::string::npos);
}

// An operation that carries a value to write is still only read by an immediate read.
TEST(HXKernelCollector, ImmediateReadOfAnOperationWithAValueLeavesTheRegisterUnchanged) {
    // One plain and one masked value. Carried out as writes they would leave 0x5A or 0xFF5A in the
    // register.
    const std::vector<std::vector<std::pair<const char*, const char*>>> settings = {
        {{"VALUE", "0x5A"}}, {{"VALUE", "0x5A"}, {"VALUE-MASK", "0xFF"}}};
    for (const auto& keys : settings) {
        hxtest::ScopedEnvironment env;
        SimulatedSession session(c_driver);
        HXKernelCollector collector;
        MSROperation op(0x611);
        op.setSize(8);
        for (const auto& [key, value] : keys) op.set(key, value);
        ASSERT_EQ(collector.doImmediateRead(&op, std::string("ANY")), 0) << keys.size() << " keys";
        ASSERT_EQ(op.valueBuffer().size(), 8u);
        EXPECT_EQ(pwr::le::getU64(op.valueBuffer().data()), 0xFF00u) << keys.size() << " keys";
        // Reading back 0xFF00 alone would not rule out a write after the read, so the register
        // itself is checked too.
        EXPECT_EQ(session.driver->registerValue("MSR:0:0x611"), 0xFF00u) << keys.size() << " keys";
    }
}

// A CPU selection as text and the CPU field expected in each immediate request, in the order sent.
struct WriteCase {
    const char* cpu;
    std::vector<uint16_t> cpusSent;
};

class ImmediateWrite : public ::testing::TestWithParam<WriteCase> {};

// A masked write keeps its masked access type and changes only the bits under the mask.
TEST_P(ImmediateWrite, FansOutEveryCpuAndKeepsTheMask) {
    const WriteCase c = GetParam();
    hxtest::ScopedEnvironment env;
    pwr::TopTree threads = kctest::topology(4);
    // "ALL" is spread over the threads of this topology, so four threads give four requests, for
    // CPUs 0 to 3.
    env.env.cpuTopology = &threads;
    SimulatedSession session(c_driver);
    HXKernelCollector collector;
    MSROperation op(0x611);
    op.set("VALUE", "0x5A");
    op.set("VALUE-MASK", "0xFF");
    ASSERT_EQ(collector.doImmediateWrite(&op, std::string(c.cpu)), 0) << env.output.all();
    std::vector<uint16_t> cpus;
    for (const auto& r : session.driver->requests()) {
        // Requests made while the connection opens are recorded as well and are not part of the
        // write.
        if (r.number != drv::c_reqImmediate) continue;
        // A 29-byte header and one 58-byte descriptor, so each request carries a single operation.
        ASSERT_EQ(r.input.size(), 87u);
        // The header keeps the CPU at byte 16; the access type checked next is at offset 2 of the
        // descriptor behind the header.
        cpus.push_back(pwr::le::getU16(r.input.data() + 16));
        EXPECT_EQ(pwr::le::getU16(r.input.data() + 29 + 2), pwr::hx_driver_io_descriptor::c_maskedWrite);
    }
    EXPECT_EQ(cpus, c.cpusSent);
    // 0xFFFF names no real CPU. The simulated driver carries out such a request on CPU 0, so the
    // register is looked up there.
    const uint16_t cpu = c.cpusSent.front() < 0xFFFE ? c.cpusSent.front() : 0;
    // The mask 0xFF keeps the upper byte of 0xFF00 and replaces the lower one with 0x5A, giving
    // 0xFF5A.
    EXPECT_EQ(session.driver->registerValue("MSR:" + std::to_string(cpu) + ":0x611"), 0xFF5Au);
}

// "some-cpus" is neither a number nor a known word and is sent as 0xFFFF, just like "ANY".
INSTANTIATE_TEST_SUITE_P(Writes, ImmediateWrite,
                         ::testing::Values(WriteCase{"ALL", {0, 1, 2, 3}}, WriteCase{"ANY", {0xFFFF}},
                                           WriteCase{"2", {2}}, WriteCase{"some-cpus", {0xFFFF}}));

TEST(HXKernelCollector, MessageWritePassesIoctlsThroughAndRefusesNonHardwareOperations) {
    hxtest::ScopedEnvironment env;
    SimulatedSession session(c_driver);
    HXKernelCollector collector;
    pwr::InputMsg message("W");
    auto* bars = new IOCTLOperation(drv::c_reqTelemetryBars, "W");
    // Each value separated by a comma becomes 8 bytes of input, little-endian. Two values make 16
    // bytes, with 0x2000 at offset 8.
    bars->set("INPUT_PARAM", "0x1000,0x2000");
    message.addOperation(bars);
    EXPECT_EQ(collector.doImmediateWrite(&message), 0);
    ASSERT_EQ(session.count(drv::c_reqTelemetryBars), 1u);
    const auto sent = session.driver->requests().back();
    ASSERT_EQ(sent.input.size(), 16u);
    EXPECT_EQ(pwr::le::getU64(sent.input.data() + 8), 0x2000u);
    pwr::InputMsg constant("C");
    // A constant is no hardware operation, so the collector has nothing to send for it and refuses
    // the message.
    auto* op = new pwr::CONSTANTOperation();
    // The name is set because the error text quotes it.
    op->setName("K");
    constant.addOperation(op);
    EXPECT_EQ(collector.doImmediateWrite(&constant), -1);
    EXPECT_NE(env.error.all().find("1ERROR: kernel collector cannot operation on non H/W operation K\n"),
              std::string::npos)
        << env.error.all();
}

}  // namespace

namespace {

// The engine reaches the collector through its collector manager, which picks it by operation kind.
TEST(HXKernelCollector, ServesTheCollectorManagersImmediateReadsAndConfiguration) {
    hxtest::ScopedEnvironment env;
    SimulatedSession session(c_driver);
    HXKernelCollector collector;
    CollectorManager manager;
    manager.registerPlugin(&collector);
    const pwr::SystemMetadata system = kctest::systemWithThreads(4);
    CollectorManager::Results results;
    // The manager finds the collector by the kind "MSR" and gets the address and size as settings.
    // Two bytes from 0x20 are 0x1234, returned as "4660" under the name of the kind.
    ASSERT_EQ(manager.doImmediateRead(results, "MSR", {{"ADDRESS", "0x20"}, {"SIZE", "2"}}, system), 0)
        << env.output.all();
    EXPECT_EQ(results, (CollectorManager::Results{{"MSR", "4660"}}));
    const auto message = kctest::msrMessage("m", 1, "ANY", {"POLL"});
    std::vector<pwr::Metadata*> metadata;
    pwr::HXNanoClock clock;
    // The 1 is what the collector's configure() returns once the driver has been configured.
    EXPECT_EQ(manager.configureCollectors({message.get()}, system, metadata, ::testing::TempDir(), "", false,
                                          {&clock}, {}, 100),
              1);
    // A successful configuration also enters the collector among those in use.
    EXPECT_EQ(manager.getCollectorsInUse().count(&collector), 1u);
    // The collector is a local object, so it is taken out of the manager before either of them
    // goes out of scope.
    manager.unregisterPlugin(&collector);
}

}  // namespace
