/*
 * Exercises KernelCollectionRun against a simulated driver and checks the temp file, the figures,
 * the warnings and the number of requests sent. A SimulatedSession is set up first in each test,
 * because the code under test reaches the driver through a process-wide connection. The file-mode
 * tests then go through start, stop and finalize and parse the file left behind, while the
 * continuous ones alternate ticks and results and count the messages in a buffer. Expected record
 * counts come from triggers times CPUs on the three-CPU machine, or from the driver's own
 * producedRecords.
 */
#include "hxkernelcollector_plugin/kernel_collection_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "driver/byte_order.h"
#include "driver/driver_record.h"
#include "driver/io_descriptor.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "resultfile/collection_descriptor.h"
#include "resultfile/temp_section.h"
#include "simdriver/simulated_driver.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace drv = pwr::driver;

// Installs a simulated driver for one test and drops the process-wide connection after it.
// Its machine has the MSR 0x611 that the messages below read (`driverSection` is a
// driver section without registers).
struct SimulatedSession {
    // The profile text opens the driver object with the register list, then appends what follows
    // the first brace of driverSection. For {"version": "2.0.0"} this gives "driver":
    // {"registers": [...], "version": "2.0.0"}, closed by the section's own brace, and the added
    // brace closes the whole profile. The section needs at least one key, or the comma before it
    // would dangle.
    explicit SimulatedSession(const std::string& driverSection) {
        std::string error;
        driver = hxsim::SimulatedDriver::fromProfileText(
            R"({"cpuid": {"cpus": 3, "leaves": []}, "driver": {"registers": [{"kind": "MSR", "address": "0x611", )"
            R"("value": 0, "per_second": 1000}], )" +
                driverSection.substr(driverSection.find('{') + 1) + "}",
            error);
        EXPECT_TRUE(driver) << error;
        pwr::installDriverTransport(driver);
    }
    ~SimulatedSession() {
        // The connection is dropped while the simulated transport is still installed, and then the
        // transport is taken away, so the next session starts with a fresh connection.
        driverConnection().finalize();
        pwr::installDriverTransport(nullptr);
    }
    // Shared with the installed transport, so a test can ask for producedRecords() and requests()
    // while the collection uses the same driver.
    std::shared_ptr<hxsim::SimulatedDriver> driver;
};

// A driver-information buffer of messages reading MSR 0x611 on `cpu` at the given triggers.
Bytes messages(const std::vector<std::tuple<uint16_t, uint8_t, uint8_t, uint64_t>>& list) {
    // The buffer is a 4-byte head with the message count in its first two bytes, then 87 bytes per
    // message: a 29-byte header and one 58-byte descriptor. Two messages make 4 + 2 x 87 = 178
    // bytes.
    Bytes b(4, 0);
    pwr::le::putU16(b.data(), static_cast<uint16_t>(list.size()));
    for (const auto& [cpu, msgId, triggers, tracepoints] : list) {
        Bytes info(29, 0);
        // The tracepoints are a bit mask at offset 0; the CPU selector is at 16, the message id at
        // 22 and the trigger bits at 26. Bytes not set here stay zero.
        pwr::le::putU64(info.data(), tracepoints);
        pwr::le::putU16(info.data() + 16, cpu);
        pwr::le::putU16(info.data() + 22, msgId);
        pwr::le::putU16(info.data() + 24, 1);
        info[26] = triggers;
        pwr::hx_driver_io_descriptor d;
        d.counter_size_in_bytes = 8;
        d.setField(pwr::io_arm::c_msrAddress, 8, 0x611);
        Bytes raw(58);
        d.encode(raw.data());
        info.insert(info.end(), raw.begin(), raw.end());
        b.insert(b.end(), info.begin(), info.end());
    }
    return b;
}

// Steps from record to record by the 15-byte header plus the payload length it states. Records
// with an 8-byte payload start at 0, 23, 46 and so on. The walk stops when fewer than 15 bytes
// remain, and the check after it fails if a partial header is left over or a payload length runs
// past the end.
std::map<uint8_t, int> recordsPerMessage(const Bytes& stream, size_t& count) {
    std::map<uint8_t, int> per;
    size_t at = 0;
    count = 0;
    while (at + 15 <= stream.size()) {
        hx_driver_msg h{};
        pwr::decodeRecordHeader(stream.data() + at, h);
        ++per[h.msgId];
        ++count;
        at += 15 + h.payloadLength;
    }
    EXPECT_EQ(at, stream.size()) << "the stream ends on a record boundary";
    return per;
}

Bytes readFile(const std::string& path) {
    // A file that can't be opened yields an empty vector, so check the size before slicing off the
    // first 47 bytes.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temp file as configuration leaves it: its 47 descriptor bytes reserved.
FILE* reservedTempFile(std::string& path) {
    pwr::TempPath registration;
    FILE* file = pwr::createCollectorTempFile(::testing::TempDir(), "HXKernelCollector", path, registration);
    // Writing the 47 bytes also leaves the file position behind them, which is where start expects
    // the record stream to begin.
    const uint8_t reserved[47] = {};
    EXPECT_TRUE(file && std::fwrite(reserved, 1, sizeof(reserved), file) == sizeof(reserved));
    return file;
}

// Trigger bits for a message, combined with |: begin and end together are 0x11 and give two
// records per CPU, while each poll adds one.
constexpr uint8_t c_begin = 0x01, c_poll = 0x02, c_end = 0x10;

// A self-paced continuous collection of context switches (tracepoint 5 on
// every CPU) in small blocks, so that records are split between ticks; what
// it delivers goes to `buffer`.
struct ContinuousSwitches {
    void start() {
        Bytes setup(4);
        // The 64 matches the reply capacity of a tick, 2 x 32, for the size of 32 passed to
        // run.start below.
        pwr::le::putU32(setup.data(), 64);
        // The mask 1 << 5 selects the tracepoint that the session's profile names CONTEXT-SWITCH;
        // 0x08 is the trigger bit used with it.
        const Bytes config = messages({{0xFFFF, 3, 0x08, 1ull << 5}});
        setup.insert(setup.end(), config.begin(), config.end());
        // A failed ASSERT leaves just this helper, so callers wrap start() in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(driverConnection().do_ioctl(static_cast<int>(drv::c_reqContinuousSetup), setup.data(), setup.size(),
                                              nullptr, 0),
                  0);
        ASSERT_EQ(run.start(&clock, nullptr, "", true, 32), 0);
    }
    // The messages the buffer holds, taken out of it.
    size_t delivered() {
        size_t count = 0;
        while (buffer.get_msg()) ++count;
        return count;
    }

    // Members are destroyed in reverse order, so the run goes before the clock it points to and
    // before the session that provides its driver. Keep run last.
    hxtest::ScopedEnvironment env;
    SimulatedSession session{R"({"version": "2.16.12", "self_paced": true, "pacing_us": 1000,
        "names": {"tracepoints": {"CONTEXT-SWITCH": 5}}})"};
    pwr::HXNanoClock clock;
    pwr::HXBuffer buffer{std::make_unique<pwr::HXExtensibleBackingStore>(4096), 3, 4096};
    KernelCollectionRun run;
};

TEST(KernelCollectionRun, FileModeTempSectionHoldsEveryRecordUpToTheStopAndAgainInASecondRun) {
    hxtest::ScopedEnvironment env;
    SimulatedSession session(R"({"version": "2.16.12", "self_paced": false})");
    // Message 1 fires at begin and end on the three CPUs, giving 6 records; message 2 fires on CPU
    // 2 at each of three polls, giving 3. Each pass therefore expects 9 records.
    const Bytes config = messages({{0xFFFE, 1, c_begin | c_end, 0}, {2, 2, c_poll, 0}});
    ASSERT_EQ(driverConnection().do_ioctl(static_cast<int>(drv::c_reqDriverInfo), config.data(), config.size(),
                                          nullptr, 0),
              0);
    pwr::HXNanoClock clock;
    KernelCollectionRun run;
    // The same run object serves both passes, which shows that start clears the figures and the
    // reader state of the pass before. The driver keeps its configuration, so it is sent once.
    for (int pass = 0; pass < 2; ++pass) {
        std::string path;
        FILE* temp = reservedTempFile(path);
        ASSERT_NE(temp, nullptr);
        ASSERT_EQ(run.start(&clock, temp, path, false, 0), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(run.poll(), 0);
        // Stop has to precede finalize, which waits for the reader; the reader in turn waits for
        // the stream to end.
        ASSERT_EQ(run.stop(), 0);
        KernelCollectionFigures figures;
        ASSERT_EQ(run.finalize(figures), 0);
        EXPECT_EQ(figures.tempPath, path);
        EXPECT_EQ(figures.clockUUID, clock.getUUID());
        EXPECT_LE(figures.startTimestamp, figures.stopTimestamp);

        const Bytes file = readFile(path);
        ASSERT_GE(file.size(), 47u);
        const auto descriptor = pwr::CollectionDescriptor::decode(file.data());
        // The byte count covers the records alone, without the 47 descriptor bytes in front of
        // them.
        EXPECT_EQ(descriptor.byteCount, file.size() - 47);
        EXPECT_EQ(descriptor.clockUUID, clock.getUUID());
        size_t count = 0;
        const auto per = recordsPerMessage(Bytes(file.begin() + 47, file.end()), count);
        const uint64_t produced = session.driver->producedRecords();  // this collection's
        EXPECT_EQ(count, produced) << "pass " << pass;
        EXPECT_EQ(figures.producedSamples, produced) << "counts are this collection's, not a sum";
        EXPECT_EQ(figures.droppedSamples, 0u);
        // at() throws for an id with no records, so a missing message fails the test instead of
        // reading as 0.
        EXPECT_EQ(per.at(1), 6) << "BEGIN and END records on three CPUs";
        EXPECT_EQ(per.at(2), 3);
        std::remove(path.c_str());
    }
}

// Drivers before 2.0.1 stop without counts: produced and dropped stay 0.
TEST(KernelCollectionRun, ADriverWithoutCountsReportsNone) {
    hxtest::ScopedEnvironment env;
    SimulatedSession session(R"({"version": "2.0.0", "self_paced": false})");
    // The layout such a driver reads: u16 count, a 27-byte header and 30-byte descriptors.
    Bytes config = {1, 0};
    // The fields sit at the same offsets as in the newer header, which is two bytes longer. The
    // whole configuration is 2 + 27 + 30 = 59 bytes.
    Bytes info(27, 0);
    pwr::le::putU16(info.data() + 16, 0xFFFE);
    pwr::le::putU16(info.data() + 22, 1);
    pwr::le::putU16(info.data() + 24, 1);
    // With the three triggers set and one poll, each CPU yields 3 records, so 3 CPUs give the 9
    // expected below.
    info[26] = c_begin | c_poll | c_end;
    Bytes descriptor(30, 0);
    pwr::le::putU16(descriptor.data() + 4, 8);
    pwr::le::putU64(descriptor.data() + 6, 0x611);
    config.insert(config.end(), info.begin(), info.end());
    config.insert(config.end(), descriptor.begin(), descriptor.end());
    ASSERT_EQ(driverConnection().do_ioctl(static_cast<int>(drv::c_reqDriverInfo), config.data(), config.size(),
                                          nullptr, 0),
              0);
    pwr::HXTSCClock clock;
    std::string path;
    KernelCollectionRun run;
    // start takes the path by reference and reads it after its arguments are evaluated, so it sees
    // the name that reservedTempFile has just stored, whatever the order of evaluation.
    ASSERT_EQ(run.start(&clock, reservedTempFile(path), path, false, 0), 0);
    EXPECT_EQ(run.poll(), 0);
    ASSERT_EQ(run.stop(), 0);
    KernelCollectionFigures figures;
    ASSERT_EQ(run.finalize(figures), 0);
    size_t count = 0;
    const Bytes file = readFile(path);
    recordsPerMessage(Bytes(file.begin() + 47, file.end()), count);
    EXPECT_EQ(count, 9u) << "BEGIN, one POLL and END on three CPUs";
    // The file holds 9 records, yet the figure is 0: the legacy stop request has no reply to take
    // counts from.
    EXPECT_EQ(figures.producedSamples, 0u);
    EXPECT_EQ(figures.droppedSamples, 0u);
    std::remove(path.c_str());
}

// One row per way the stream can end without records; readerFails selects the expected result,
// path, sorting level and output.
struct EmptyStreamCase {
    const char* name;
    const char* driver;
    bool readerFails;
};

class EmptyOrFailingStream : public ::testing::TestWithParam<EmptyStreamCase> {};

// Without messages the driver's stream ends at once; a failing read leaves the
// descriptor unwritten (sorting level 0) and fails the join, without a line of
// its own beside the warnings.
TEST_P(EmptyOrFailingStream, TempSectionAndFinalizeResult) {
    const EmptyStreamCase c = GetParam();
    hxtest::ScopedEnvironment env;
    SimulatedSession session(c.driver);
    pwr::HXNanoClock clock;
    std::string path;
    KernelCollectionRun run;
    // Start succeeds even when reads are going to fail, because reading happens in the thread; the
    // error first reaches the caller through finalize.
    ASSERT_EQ(run.start(&clock, reservedTempFile(path), path, false, 0), 0);
    ASSERT_EQ(run.stop(), 0);
    KernelCollectionFigures figures;
    EXPECT_EQ(run.finalize(figures), c.readerFails ? -1 : 0);
    // A failed finalize returns cleared figures, so the path comes back empty although the file
    // still exists and is removed below.
    EXPECT_EQ(figures.tempPath, c.readerFails ? "" : path);
    const Bytes file = readFile(path);
    // Both cases leave 47 bytes. After an empty stream the descriptor has been written over the
    // reserved bytes, after a read error they are still zero, and the sorting level tells the two
    // apart.
    ASSERT_EQ(file.size(), 47u);
    const auto descriptor = pwr::CollectionDescriptor::decode(file.data());
    EXPECT_EQ(descriptor.byteCount, 0u);
    EXPECT_EQ(descriptor.sortingLevel, c.readerFails ? 0 : 1);
    // Compared whole rather than searched, so an extra line, a missing one or a changed order
    // fails the test.
    EXPECT_EQ(env.output.all(), c.readerFails ? "WARNING: Error reading/writing kernel data\n"
                                                "WARNING: join error on the helper thread\n"
                                              : "");
    EXPECT_EQ(env.error.all(), "");
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, EmptyOrFailingStream,
    ::testing::Values(EmptyStreamCase{"empty", R"({"version": "2.16.12", "self_paced": false})", false},
                      EmptyStreamCase{"read_error", R"({"version": "2.16.12", "faults": {"read_errno": 5}})", true}),
    [](const ::testing::TestParamInfo<EmptyStreamCase>& info) { return std::string(info.param.name); });

// A collection the driver did not start has no reader to join: finalising fails.
TEST(KernelCollectionRun, FinalizeWithoutAReaderFails) {
    hxtest::ScopedEnvironment env;
    // The fault makes the driver answer the command request with errno 22, so start returns before
    // it creates the reader thread.
    SimulatedSession session(R"({"version": "2.16.12", "faults": {"request_errno": {"0xC0086402": 22}}})");
    pwr::HXNanoClock clock;
    std::string path;
    KernelCollectionRun run;
    EXPECT_EQ(run.start(&clock, reservedTempFile(path), path, false, 0), -1);
    KernelCollectionFigures figures;
    // start took the file over before it sent the command, so this call still closes it even
    // though it reports failure.
    EXPECT_EQ(run.finalize(figures), -1);
    EXPECT_NE(env.output.all().find("WARNING: join error on the helper thread\n"), std::string::npos)
        << env.output.all();
    EXPECT_EQ(env.error.all(), "");
    std::remove(path.c_str());
}

// One command sent to one simulated driver, with the return code, a fragment of the warning and
// the number of requests that should reach the driver.
struct CommandCase {
    const char* name;
    const char* driver;
    uint32_t command;
    int rc;
    const char* warning;  // empty: none
    size_t requestsSent;
};

class SendCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SendCommand, RepliesCountsAndWarnings) {
    const CommandCase c = GetParam();
    hxtest::ScopedEnvironment env;
    SimulatedSession session(c.driver);
    // Asking for the version first makes the connection do its own requests now, so the difference
    // taken below counts just those of sendCommand.
    ASSERT_GT(driverConnection().getDriverVersion(), 0u);
    const size_t before = session.driver->requests().size();
    KernelCollectionRun run;
    EXPECT_EQ(run.sendCommand(c.command), c.rc);
    EXPECT_EQ(session.driver->requests().size() - before, c.requestsSent);
    // Tests the first character: an empty string means that nothing at all may be logged,
    // otherwise the fragment must occur somewhere in the output.
    if (*c.warning) {
        EXPECT_NE(env.output.all().find(c.warning), std::string::npos) << env.output.all();
    } else {
        EXPECT_EQ(env.output.all(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SendCommand,
    ::testing::Values(CommandCase{"invalid", R"({"version": "2.16.12"})", 6, -1, "WARNING: invalid command = 6\n", 0},
                      CommandCase{"zero", R"({"version": "2.16.12"})", 0, -1, "WARNING: invalid command = 0\n", 0},
                      CommandCase{"legacy", R"({"version": "2.0.0"})", 1, 0,
                                  "WARNING: invoking legacy ioctl command path!\n", 1},
                      CommandCase{"refused", R"({"version": "2.16.12", "faults": {"request_errno": {"0xC0086402": 22}}})",
                                  1, -1, "ioctl error while sending command: errnum=22: ", 1},
                      CommandCase{"start", R"({"version": "2.16.12"})", 1, 0, "", 1}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST(KernelCollectionRun, DroppedRecordsAreWarnedAboutWithTheTotal) {
    hxtest::ScopedEnvironment env;
    // The queue holds one 23-byte record, so each BEGIN and END burst over several CPUs drops records
    // however quickly the reader drains the queue.
    SimulatedSession session(R"({"version": "2.16.12", "self_paced": false, "faults": {"queue_limit": 30}})");
    const Bytes config = messages({{0xFFFE, 1, c_begin | c_end, 0}});
    ASSERT_EQ(driverConnection().do_ioctl(static_cast<int>(drv::c_reqDriverInfo), config.data(), config.size(),
                                          nullptr, 0),
              0);
    pwr::HXNanoClock clock;
    std::string path;
    FILE* temp = reservedTempFile(path);
    KernelCollectionRun run;
    ASSERT_EQ(run.start(&clock, temp, path, false, 0), 0);
    ASSERT_EQ(run.stop(), 0);
    KernelCollectionFigures figures;
    ASSERT_EQ(run.finalize(figures), 0);
    // How many records are dropped depends on how fast the reader empties the queue, so the test
    // asks for more than none and builds the expected text from the reported figures. With 4
    // dropped and 2 produced it would read 4 out of a total of 6.
    ASSERT_GT(figures.droppedSamples, 0u);
    const std::string expected = "WARNING: \nWARNING: There were " + std::to_string(figures.droppedSamples) +
                                 " samples dropped out of a total of " +
                                 std::to_string(figures.droppedSamples + figures.producedSamples) + "!\n\n";
    EXPECT_NE(env.output.all().find(expected), std::string::npos) << env.output.all();
    std::remove(path.c_str());
}

TEST(KernelCollectionRun, ContinuousModeDeliversEveryProducedRecordWithoutAThread) {
    ContinuousSwitches s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    KernelCollectionRun& run = s.run;
    KernelCollectionFigures window;
    // The driver paces itself, so the loop ticks until at least 12 records exist; many of these
    // ticks may find nothing, which is a valid result.
    while (s.session.driver->producedRecords() < 12) {
        ASSERT_EQ(run.continuousTick(), 0);
        EXPECT_TRUE(run.continuousResult(s.buffer, window));
        std::this_thread::yield();
    }
    ASSERT_EQ(run.stop(), 0);
    // No new switches are collected after the stop, so these ticks fetch the remainder and then
    // run on an idle driver. They must keep returning 0 and must not deliver a record twice.
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(run.continuousTick(), 0);
        EXPECT_TRUE(run.continuousResult(s.buffer, window));
    }
    EXPECT_TRUE(window.tempPath.empty());
    EXPECT_EQ(window.clockUUID, s.clock.getUUID());
    KernelCollectionFigures figures;
    // Finalize succeeds without a reader here, because continuous mode never starts one.
    EXPECT_EQ(run.finalize(figures), 0);
    // Equality catches lost records as well as duplicated ones.
    EXPECT_EQ(s.delivered(), s.session.driver->producedRecords());
}

// A period holds more than the blocks were sized for (context switches come on
// top of the polled messages): one tick still takes every record the driver holds.
TEST(KernelCollectionRun, OneContinuousTickTakesEveryRecordTheDriverHolds) {
    ContinuousSwitches s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    KernelCollectionRun& run = s.run;
    while (s.session.driver->producedRecords() < 12) std::this_thread::yield();
    // Stopping first fixes the number of records, so the single tick below can be held to the
    // exact count.
    ASSERT_EQ(run.stop(), 0);
    KernelCollectionFigures window;
    // Twelve records need at least 12 x 15 = 180 bytes for their headers alone, and one reply
    // carries at most 64. The tick therefore has to read three times or more before it sees an
    // empty reply.
    ASSERT_EQ(run.continuousTick(), 0);
    EXPECT_TRUE(run.continuousResult(s.buffer, window));
    KernelCollectionFigures figures;
    EXPECT_EQ(run.finalize(figures), 0);
    EXPECT_EQ(s.delivered(), s.session.driver->producedRecords());
}

}  // namespace
