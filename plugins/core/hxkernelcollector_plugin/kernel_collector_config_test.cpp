/*
 * Configures a kernel collector against a simulated driver and checks the bytes sent to the
 * driver, the messages kept or refused, and the warnings logged. Each test installs a
 * SimulatedSession before it calls the collector, because the session decides which driver version
 * and trace names the collector sees. The shared fixture supplies the system description, the
 * clocks and the captured log output, and tests adjust the first two before configuring.
 * Parameterized suites run one body over a table of cases; helpers pick the recorded request out
 * of the session and decode it.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>

#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "driver/byte_order.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "hxkernelcollector_plugin/kernel_collector_test_util.h"
#include "pmt/aggr_telem_operation.h"

namespace {

using kctest::SimulatedSession;
namespace drv = pwr::driver;

// One driver-information buffer as the driver receives it.
struct SentInfo {
    uint64_t tracepoints;
    uint16_t cpu, msgId, descriptors;
    uint8_t triggers;
    uint16_t intervalMs;
};

// Decodes the infos that follow a message-buffer header of `top` bytes, whose first two bytes hold
// the number of infos. An empty buffer, which lastInput returns when the request was not sent,
// gives an empty list, so check the size before indexing.
std::vector<SentInfo> sentInfos(const std::vector<uint8_t>& buffer, size_t top) {
    std::vector<SentInfo> out;
    if (buffer.empty()) return out;
    size_t at = top;
    for (uint16_t i = 0; i < pwr::le::getU16(buffer.data()); ++i) {
        // Bytes 8 to 15 and 18 to 21 of the info header are skipped because no check here uses
        // them.
        const uint8_t* h = buffer.data() + at;
        out.push_back({pwr::le::getU64(h), pwr::le::getU16(h + 16), pwr::le::getU16(h + 22), pwr::le::getU16(h + 24),
                       h[26], pwr::le::getU16(h + 27)});
        // Infos vary in length: one with a single descriptor takes 29 + 58 = 87 bytes, so after a
        // 4-byte top a second info would start at offset 91. These sizes are fixed, whereas
        // ClockChoice asks for them by driver version.
        at += 29 + 58 * out.back().descriptors;
    }
    // Ending anywhere but at the last byte means a count or a record size was misread, and the
    // decoded fields can't be relied on.
    EXPECT_EQ(at, buffer.size());
    return out;
}

class KernelCollectorConfig : public ::testing::Test {
protected:
    // Runs the collector with the fixture's current system and clocks, so changes to either must
    // come first. The tests expect 1 when messages were configured, 0 when a dry run left nothing
    // to collect and -1 on failure.
    int configure(const std::vector<pwr::InputMsg*>& messages, bool lowOverhead = false,
                  const std::map<int, std::string>& dryRun = {}, unsigned intervalMs = 100,
                  const std::string& directory = ::testing::TempDir()) {
        std::vector<pwr::Metadata*> metadata;
        return collector.configure(messages, system, metadata, directory, "", lowOverhead, clocks, dryRun, intervalMs);
    }
    // Keeps overwriting the result while walking the requests in order, so the latest match wins;
    // without a match the result is empty.
    std::vector<uint8_t> lastInput(SimulatedSession& session, uint32_t request) {
        std::vector<uint8_t> input;
        for (const auto& r : session.driver->requests())
            if (r.number == request) input = r.input;
        return input;
    }

    hxtest::ScopedEnvironment env;
    pwr::SystemMetadata system = kctest::systemWithThreads(8);
    pwr::HXNanoClock nano;
    pwr::HXTSCClock tsc;
    // Points into the two members above, so the fixture must keep owning them while the collector
    // is in use.
    std::vector<pwr::HXClockSource*> clocks{&tsc, &nano};
    // Declared last and therefore destroyed first, while the clocks and the system still exist. A
    // test's session is a local of the test body, so it is gone before this destructor runs.
    HXKernelCollector collector;
};

struct TriggerCase {
    const char* name;
    std::vector<const char*> triggers;
    bool lowOverhead;
    uint8_t sentTriggers;
    uint64_t sentTracepoints;
};

class LowOverhead : public KernelCollectorConfig, public ::testing::WithParamInterface<TriggerCase> {};

// Polled messages are collected at every context switch in low-overhead mode.
TEST_P(LowOverhead, RewritesPollIntoTheContextSwitchTracepoint) {
    const TriggerCase c = GetParam();
    SimulatedSession session(R"({"version": "2.16.12", "names": {"tracepoints": {"CONTEXT-SWITCH": 70}}})");
    // The system's interval of 5 ms belongs in the buffer's header, the message's own 25 ms in its
    // info; different values show that the two aren't mixed up.
    system.pollingIntervalMs = 5;
    auto message = kctest::msrMessage("m", 4, "ALL", {});
    for (const char* t : c.triggers) message->getTrigger().triggerNames.insert(t);
    message->setSamplingIntervalMs(25);
    ASSERT_EQ(configure({message.get()}, c.lowOverhead), 1) << env.output.all();
    const std::vector<uint8_t> input = lastInput(session, drv::c_reqDriverInfo);
    ASSERT_GE(input.size(), 4u);
    EXPECT_EQ(pwr::le::getU16(input.data() + 2), 5) << "polling interval";
    // The top is 4 bytes here: the info count, then the polling interval.
    const auto infos = sentInfos(input, 4);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].triggers, c.sentTriggers);
    EXPECT_EQ(infos[0].tracepoints, c.sentTracepoints);
    // A message on "ALL" is sent as one info with this marker instead of one info per processor.
    EXPECT_EQ(infos[0].cpu, 0xFFFE);
    EXPECT_EQ(infos[0].msgId, 4);
    EXPECT_EQ(infos[0].intervalMs, 25);
    // A successful configuration outside continuous mode leaves a temp file behind, named by the
    // fixed prefix plus a suffix.
    const std::string path = collector.getTempPath();
    EXPECT_EQ(path.rfind(::testing::TempDir() + "HXKernelCollector_tmp.", 0), 0u) << path;
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

// In "polled", the POLL bit 0x02 gives way to the tracepoint bit 0x08 while BEGIN keeps 0x01,
// hence 0x09; tracepoint 70 appears as bit 70 - 64 = 6. "plain" has the same triggers without low
// overhead and stays 0x01 + 0x02 = 0x03. "not_polled" shows that the mode leaves a message without
// POLL alone.
INSTANTIATE_TEST_SUITE_P(Triggers, LowOverhead,
                         ::testing::Values(TriggerCase{"polled", {"BEGIN", "POLL"}, true, 0x09, 1ull << 6},
                                           TriggerCase{"plain", {"BEGIN", "POLL"}, false, 0x03, 0},
                                           TriggerCase{"not_polled", {"END"}, true, 0x10, 0}),
                         [](const ::testing::TestParamInfo<TriggerCase>& info) { return std::string(info.param.name); });

// One refused message must not fail the whole configuration: the result is still 1, and the polled
// message is the only element left.
TEST_F(KernelCollectorConfig, RefusesTracingWithoutKnownTracepointsAndKeepsGoing) {
    SimulatedSession session(R"({"version": "2.16.12"})");
    auto traced = kctest::msrMessage("traced", 1, "ANY", {"NOTIFIER"});
    traced->getTrigger().notifierNames.insert("NO-SUCH-NOTIFIER");
    auto polled = kctest::msrMessage("polled", 2, "ANY", {"POLL"});
    EXPECT_FALSE(collector.canCollectMessage(traced.get()));
    EXPECT_TRUE(collector.canCollectMessage(polled.get()));
    ASSERT_EQ(configure({traced.get(), polled.get()}), 1);
    ASSERT_EQ(collector.getElements().size(), 1u);
    EXPECT_EQ(collector.getElements()[0].name, "_polled");
    // Both loggers are joined because this test checks the wording, not which stream a text goes
    // to.
    const std::string out = env.output.all() + env.error.all();
    for (const char* text : {"WARNING: couldn't retrieve a valid notifier mask -- msg _traced will NOT be traced!\n",
                             "message traced only requires tracing but no valid tracepoints/notifiers found!",
                             "WARNING: HXKernelCollector couldn't configure a message!\n"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
}

struct UnknownNameCase {
    const char* label;
    const char* trigger;
    bool notifier;
};

class UnknownTraceName : public KernelCollectorConfig, public ::testing::WithParamInterface<UnknownNameCase> {};

// A tracepoint or notifier the driver does not know is named in the same words
// whichever kind it is, and sets no bit.
TEST_P(UnknownTraceName, IsWarnedAboutAsAnInvalidTracepoint) {
    const UnknownNameCase c = GetParam();
    // The driver knows one name of each kind, so the refusal comes from the unknown name and not
    // from an empty table.
    SimulatedSession session(R"({"version": "2.16.12", "names": {"tracepoints": {"SCHED": 3}, "notifiers": {"WAKE": 5}}})");
    auto traced = kctest::msrMessage("traced", 1, "ANY", {c.trigger});
    if (c.notifier) {
        traced->getTrigger().notifierNames.insert("NO-SUCH-EVENT");
    } else {
        traced->getTrigger().tracepointNames.insert("NO-SUCH-EVENT");
    }
    // The warning is expected from this query alone; configure isn't called.
    EXPECT_FALSE(collector.canCollectMessage(traced.get()));
    EXPECT_NE(env.output.all().find("WARNING: invalid/unsupported tracepoint NO-SUCH-EVENT found!\n"),
              std::string::npos)
        << env.output.all();
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnknownTraceName,
                         ::testing::Values(UnknownNameCase{"tracepoint", "TRACEPOINT", false},
                                           UnknownNameCase{"notifier", "NOTIFIER", true}),
                         [](const ::testing::TestParamInfo<UnknownNameCase>& info) { return std::string(info.param.label); });

TEST_F(KernelCollectorConfig, DryRunPrintsTheOperationsPerTriggerAndTellsTheDriverNothing) {
    SimulatedSession session(R"({"version": "2.16.12", "names": {"tracepoints": {"SCHED": 3}}})");
    auto shown = kctest::msrMessage("shown", 2, "ANY", {"POLL", "TRACEPOINT"});
    shown->getTrigger().tracepointNames.insert("SCHED");
    auto hidden = kctest::msrMessage("hidden", 9, "ANY", {"POLL"});
    // Packs the three numbers msrMessage gives a message: 7, 3 and the message id, here 2. The
    // hidden message has id 9 and so no entry in the map.
    const int key = (7 << 16) | (3 << 8) | 2;
    // Nothing is left to collect in a dry run, so the result is 0, no driver information is sent
    // and no temp file is made.
    EXPECT_EQ(configure({shown.get(), hidden.get()}, false, {{key, "CoreResidency"}}), 0);
    EXPECT_EQ(session.count(drv::c_reqDriverInfo), 0u);
    EXPECT_TRUE(collector.getTempPath().empty());
    // 1553 is msrMessage's default address 0x611 in decimal. The same line is expected under both
    // triggers, since the operations are printed once for each.
    const std::string line = "\t\t MSR::=> ADDRESS = 1553, SIZE = 8\n";
    const std::string printed = env.error.all();
    EXPECT_NE(printed.find("Plugin: CoreResidency\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\tPOLL => \n" + line + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\tTRACEPOINT: \"SCHED\" => \n" + line + "\n"), std::string::npos) << printed;
}

struct ClockCase {
    const char* version;
    uint64_t number;
    const char* uuid;  // empty: no clock fits
};

class ClockChoice : public KernelCollectorConfig, public ::testing::WithParamInterface<ClockCase> {};

// Older drivers stamp with the TSC and take a 2-byte message-buffer header before 2.2.0.
TEST_P(ClockChoice, FollowsTheDriverVersion) {
    const ClockCase c = GetParam();
    SimulatedSession session(std::string(R"({"version": ")") + c.version + "\"}");
    auto message = kctest::msrMessage("m", 1, "ANY", {"POLL"});
    // Takes the nano clock away, so that a driver needing it finds no match among the clocks
    // offered.
    if (*c.uuid == 0) clocks = {&tsc};
    EXPECT_EQ(configure({message.get()}), *c.uuid ? 1 : -1);
    std::string uuid;
    EXPECT_EQ(collector.getClockSourceUUID(uuid), *c.uuid != 0);
    EXPECT_EQ(uuid, c.uuid);
    if (*c.uuid == 0) {
        EXPECT_NE(env.output.all().find("WARNING: HXKernelCollector couldn't find an appropriate clock!\n"),
                  std::string::npos);
        return;
    }
    const std::vector<uint8_t> input = lastInput(session, drv::c_reqDriverInfo);
    const size_t top = c.number < drv::c_pollingIntervalFrom ? 2 : 4;
    // One message with one register read gives exactly one info header and one descriptor, both
    // sized for the driver version under test.
    ASSERT_EQ(input.size(), top + drv::driverInfoHeaderSize(c.number) + drv::ioDescriptorSize(c.number));
    EXPECT_EQ(pwr::le::getU16(input.data()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ClockChoice,
    ::testing::Values(ClockCase{"2.1.0", pwr::driverVersion(2, 1, 0), pwr::HXTSCClock::c_uuid},
                      ClockCase{"2.3.65535", pwr::driverVersion(2, 3, 65535), pwr::HXTSCClock::c_uuid},
                      ClockCase{"2.4.0", pwr::driverVersion(2, 4, 0), pwr::HXNanoClock::c_uuid},
                      ClockCase{"2.4.0", pwr::driverVersion(2, 4, 0), ""}));

// A temp file that cannot be made fails the configuration with a warning that
// names the file and the reason (level 2, on the standard logger).
TEST_F(KernelCollectorConfig, TempFileThatCannotBeMadeIsAWarning) {
    SimulatedSession session(R"({"version": "2.4.0"})");
    const std::string plain = ::testing::TempDir() + "kernel_config_plain";
    FILE* file = std::fopen(plain.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    auto message = kctest::msrMessage("m", 1, "ANY", {"POLL"});
    // Using a regular file as the directory makes creation fail with "Not a directory", whatever
    // rights the test user has.
    EXPECT_EQ(configure({message.get()}, false, {}, 100, plain + "/"), -1);
    EXPECT_NE(env.output.all().find("WARNING: Error creating temp output file " + plain +
                                    "/HXKernelCollector_tmp: Not a directory\n"),
              std::string::npos)
        << env.output.all();
    EXPECT_EQ(env.error.all().find("temp output file"), std::string::npos) << env.error.all();
    unlink(plain.c_str());
}

// The expected size is the number of ticks in a quantum, times the processors read, times a
// 15-byte record header plus the bytes of the message's reads.
struct SizingCase {
    const char* name;
    uint32_t quantumUs;
    unsigned intervalMs;
    // A non-zero value takes the place of the millisecond interval.
    uint32_t intervalUs;
    int threads;
    uint32_t readSize;
    int reads;
    bool withWrite;
    const char* cpu;
    int rc;
    uint64_t size;
};

class ContinuousSizing : public KernelCollectorConfig, public ::testing::WithParamInterface<SizingCase> {};

TEST_P(ContinuousSizing, HoldsEveryReadOfAQuantumUpToTheLimit) {
    const SizingCase c = GetParam();
    SimulatedSession session(R"({"version": "2.16.12"})");
    system = kctest::systemWithThreads(c.threads);
    // Setting a quantum puts the collector in continuous mode, where samples go to a driver buffer
    // and no temp file is made.
    system.continuousQuantumUs = c.quantumUs;
    system.pollingIntervalUs = c.intervalUs;
    auto message = std::make_unique<pwr::InputMsg>("m", 1, 1, 1);
    message->setCPU(c.cpu);
    message->getTrigger().triggerNames.insert("POLL");
    for (int i = 0; i < c.reads; ++i) {
        // The message takes ownership of the operation, as it does in msrMessage, so nothing here
        // deletes it.
        auto* op = new MSROperation(0x600 + i);
        op->setSize(c.readSize);
        message->addOperation(op);
    }
    // A write returns no data, so it must not add to the expected size.
    if (c.withWrite) {
        auto* op = new MSROperation(0x700);
        op->set("VALUE", "1");
        message->addOperation(op);
    }
    EXPECT_EQ(configure({message.get()}, false, {}, c.intervalMs), c.rc) << env.error.all();
    EXPECT_TRUE(collector.isContinuous());
    EXPECT_TRUE(collector.getTempPath().empty());
    // An oversized buffer has to be refused before the driver is asked to set anything up.
    EXPECT_EQ(session.count(drv::c_reqContinuousSetup), c.rc == 1 ? 1u : 0u);
    if (c.rc == 1) {
        EXPECT_EQ(collector.getContinuousBufferSize(), c.size);
        EXPECT_EQ(pwr::le::getU32(lastInput(session, drv::c_reqContinuousSetup).data()), c.size);
    } else {
        EXPECT_NE(env.error.all().find("byte limit; increase the sampling interval"), std::string::npos);
    }
}

// First case: 1000000 / 100000 = 10 ticks, each 8 * (15 + 2 * 8) = 248 bytes. Second: 1000000 /
// 500 = 2000 ticks, with one more expected, each 15 + 8 = 23 bytes for a single processor. Third:
// 1024 ticks * 16 * (15 + 65521) is exactly 2^30, which is still accepted. Fourth: one more tick
// adds 2^20 bytes and goes over.
INSTANTIATE_TEST_SUITE_P(
    Quanta, ContinuousSizing,
    ::testing::Values(SizingCase{"ms_ticks_all_cpus", 1000000, 100, 0, 8, 8, 2, true, "ALL", 1, 10 * 248},
                      SizingCase{"us_ticks_one_cpu", 1000000, 1, 500, 8, 8, 1, false, "ANY", 1, 2001 * 23},
                      SizingCase{"at_the_limit", 1024000, 1, 0, 16, 65521, 1, false, "ALL", 1, 1ull << 30},
                      SizingCase{"over_the_limit", 1025000, 1, 0, 16, 65521, 1, false, "ALL", -1, 0}),
    [](const ::testing::TestParamInfo<SizingCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct LayoutCase {
    const char* version;
    bool telemetryTaken;
};

class DescriptorLayout : public KernelCollectorConfig, public ::testing::WithParamInterface<LayoutCase> {};

// Drivers before 2.3.1 take descriptors too short for a telemetry endpoint id: a
// telemetry feature is refused, saying why, rather than read from endpoint 0.
TEST_P(DescriptorLayout, TelemetryNeedsRoomForItsEndpoint) {
    const LayoutCase& c = GetParam();
    SimulatedSession session(std::string(R"({"version": ")") + c.version + "\"}");
    auto telemetry = std::make_unique<pwr::InputMsg>("pkg-energy", 7, 4, 1);
    telemetry->setSwitchName("soc-telemetry");
    telemetry->getTrigger().triggerNames.insert("POLL");
    auto op = std::make_unique<AggrTelemOperation>();
    op->set("GUID", "0x1a2b3c4d");
    // A non-zero endpoint, since endpoint 0 couldn't be told apart from an id that was dropped.
    op->set("ENDPOINT-ID", "3");
    op->set("SAMPLE-ID", "7");
    telemetry->addOperation(op.release());
    auto msr = kctest::msrMessage("polled", 2, "ANY", {"POLL"});

    EXPECT_EQ(collector.canCollectMessage(telemetry.get()), c.telemetryTaken);
    EXPECT_TRUE(collector.canCollectMessage(msr.get()));
    // The register read is collected with every driver version, so configuration succeeds even
    // when the telemetry message is refused.
    ASSERT_EQ(configure({telemetry.get(), msr.get()}), 1);
    EXPECT_EQ(collector.getElements().size(), c.telemetryTaken ? 2u : 1u);
    // The text names the feature by its switch name, "soc-telemetry", and not by the message name
    // "pkg-energy".
    const std::string refusal = std::string("ERROR: feature \"soc-telemetry\" cannot be collected: the loaded Halvorix "
                                            "driver ") +
                                c.version +
                                " has no room for a telemetry endpoint id in its I/O descriptors of AGGR-TELEM "
                                "operations; driver 2.3.1 or later is required.\n";
    // Checks both directions: the refusal must appear when telemetry isn't taken and must be
    // absent when it is.
    EXPECT_EQ(env.error.all().find(refusal) != std::string::npos, !c.telemetryTaken) << env.error.all();
}

// 2.3.0 and 2.3.1 are the neighbours on either side of the limit.
INSTANTIATE_TEST_SUITE_P(Versions, DescriptorLayout,
                         ::testing::Values(LayoutCase{"2.0.0", false}, LayoutCase{"2.3.0", false},
                                           LayoutCase{"2.3.1", true}, LayoutCase{"2.16.12", true}));

}  // namespace
