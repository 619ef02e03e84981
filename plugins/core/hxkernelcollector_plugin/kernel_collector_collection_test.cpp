#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "child_process.h"
#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "driver/byte_order.h"
#include "hxa2resultfile_plugin/hxa2_result_file.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "hxkernelcollector_plugin/kernel_collector_test_util.h"
#include "plugins/collection_data.h"
#include "plugins/hx_driver_msg.h"

namespace {

using kctest::SimulatedSession;
namespace drv = pwr::driver;

constexpr uint64_t c_register = 0x1122334455667788;

// Records per CPU and message id, each CPU's records in time order, every payload the register's value.
using Counts = std::map<std::pair<uint16_t, uint8_t>, int>;

Counts countRecords(pwr::HXBuffer& buffer, size_t& total) {
    Counts counts;
    std::map<uint16_t, uint64_t> last;
    total = 0;
    while (const hx_driver_msg* m = buffer.get_msg()) {
        const uint16_t cpu = m->cpuidx;
        const uint64_t tsc = m->tsc;
        ++counts[{cpu, m->msgId}];
        ++total;
        EXPECT_GE(tsc, last[cpu]);
        last[cpu] = tsc;
        EXPECT_EQ(m->pluginId, 7);
        const uint16_t length = m->payloadLength;
        EXPECT_EQ(length, 8);
        if (length == 8) {
            EXPECT_EQ(pwr::le::getU64(m->payload()), c_register);
        }
    }
    return counts;
}

class KernelCollection : public ::testing::Test {
protected:
    int configure(const std::vector<pwr::InputMsg*>& messages, unsigned intervalMs = 100) {
        std::vector<pwr::Metadata*> metadata;
        return collector.configure(messages, system, metadata, ::testing::TempDir(), "", false, {&clock}, {},
                                   intervalMs);
    }

    hxtest::ScopedEnvironment env;
    pwr::SystemMetadata system = kctest::systemWithThreads(4);
    pwr::HXNanoClock clock;
    HXKernelCollector collector;
    HXA2ResultFile resultFile;
};

// Two collections in one process: the .hx2 of each holds exactly the records the
// driver produced for that collection's messages, lane by lane.
TEST_F(KernelCollection, FileModeResultFileHoldsEveryProducedRecordPerCpuInEachOfTwoCollections) {
    SimulatedSession session(R"({"version": "2.16.12", "self_paced": false,
        "registers": [{"kind": "MSR", "address": "0x611", "value": "0x1122334455667788"}]})");
    struct Pass {
        std::vector<std::unique_ptr<pwr::InputMsg>> messages;
        int polls;
        Counts expected;
    };
    Pass passes[2];
    passes[0].messages.push_back(kctest::msrMessage("edges", 1, "ALL", {"BEGIN", "END"}));
    passes[0].messages.push_back(kctest::msrMessage("polled", 2, "2", {"POLL"}));
    passes[0].polls = 3;
    passes[0].expected = {{{0, 1}, 2}, {{1, 1}, 2}, {{2, 1}, 2}, {{3, 1}, 2}, {{2, 2}, 3}};
    passes[1].messages.push_back(kctest::msrMessage("other", 3, "1", {"POLL"}));
    passes[1].polls = 2;
    passes[1].expected = {{{1, 3}, 2}};

    for (Pass& pass : passes) {
        std::vector<pwr::InputMsg*> messages;
        for (auto& m : pass.messages) messages.push_back(m.get());
        ASSERT_EQ(configure(messages), 1);
        ASSERT_EQ(collector.startCollection(), 0);
        for (int i = 0; i < pass.polls; ++i) EXPECT_EQ(collector.pollCollection(), 0);
        ASSERT_EQ(collector.stopCollection(), 0);
        CollectionData data;
        ASSERT_EQ(collector.finalizeCollection(data), 0);
        EXPECT_EQ(data.clockUUID, clock.getUUID());
        EXPECT_LE(data.startTimestamp, data.stopTimestamp);
        EXPECT_EQ(data.producedSamples, session.driver->producedRecords());
        EXPECT_TRUE(collector.getTempPath().empty()) << "the engine owns the finished temp file";

        const std::string hx2 = ::testing::TempDir() + "kernel.hx2";
        ASSERT_EQ(resultFile.write(hx2, system, {}, {data.filePath}), 0);
        pwr::SystemMetadata readSystem;
        std::vector<pwr::Metadata*> metadata;
        pwr::HXBuffer buffer(nullptr, 0, 0);
        ASSERT_EQ(resultFile.read(hx2, system.appVersion, readSystem, metadata, buffer), 0);
        size_t total = 0;
        EXPECT_EQ(countRecords(buffer, total), pass.expected);
        EXPECT_EQ(total, session.driver->producedRecords());
        unlink(data.filePath.c_str());
        unlink(hx2.c_str());
    }
}

TEST_F(KernelCollection, FailedStartFinalisesWithoutAReaderAndKeepsNoTempFile) {
    SimulatedSession session(R"({"version": "2.16.12", "self_paced": false,
        "faults": {"request_errno": {"0xC0086402": 5}}})");
    const auto message = kctest::msrMessage("m", 1, "ANY", {"BEGIN"});
    ASSERT_EQ(configure({message.get()}), 1);
    const std::string path = collector.getTempPath();
    EXPECT_EQ(collector.startCollection(), -1);
    CollectionData data;
    EXPECT_EQ(collector.finalizeCollection(data), -1);
    EXPECT_TRUE(data.filePath.empty());
    EXPECT_NE(env.output.all().find("WARNING: Error starting collection!\n"), std::string::npos);
    ASSERT_EQ(configure({message.get()}), 1) << "a new configuration replaces the unused temp file";
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Records the temp file cannot take (a file-size limit) fail the collector's end with
// the reader's warnings (which name the reason) and the join's; the collector removes
// its temp file.
TEST_F(KernelCollection, TempFileBeyondTheFileSizeLimitFailsTheCollectorsEnd) {
    SimulatedSession session(R"({"version": "2.16.12", "self_paced": false,
        "registers": [{"kind": "MSR", "address": "0x611", "value": "0x1122334455667788"}]})");
    const auto message = kctest::msrMessage("polled", 1, "ALL", {"BEGIN", "POLL", "END"});
    // Configured in the child: a file its parent made is kept from a forked child's writes.
    const auto body = [&] {
        if (configure({message.get()}) != 1) return 2;
        const std::string path = collector.getTempPath();
        CollectionData data;
        const bool started = collector.startCollection() == 0;
        for (int i = 0; started && i < 3; ++i) collector.pollCollection();
        const bool stopped = started && collector.stopCollection() == 0;
        const int finalized = collector.finalizeCollection(data);
        const bool removed = access(path.c_str(), F_OK) != 0;
        unlink(path.c_str());
        const std::string log = env.output.all();
        // The limit is met by a write of the records or by the flush before the descriptor.
        const bool warned = log.rfind("WARNING: Error ", 0) == 0 && log.find(": File too large\n") != std::string::npos &&
                            log.find("WARNING: join error on the helper thread\n") != std::string::npos;
        if (!stopped || finalized != -1 || !data.filePath.empty() || !removed || !env.error.all().empty() || !warned) {
            std::fprintf(stderr, "%d %d %d\n%s%s", stopped, finalized, removed, log.c_str(), env.error.all().c_str());
            return 1;
        }
        return 0;
    };
    pid_t child = 0;
    // 47 descriptor bytes and a few of the 23-byte records.
    ASSERT_NO_FATAL_FAILURE(hxtest::runUnderFileSizeLimit(200, body, &child));
}

TEST_F(KernelCollection, ContinuousModeHandsOverEveryProducedRecordPerCpu) {
    SimulatedSession session(R"({"version": "2.16.12", "self_paced": true,
        "registers": [{"kind": "MSR", "address": "0x611", "value": "0x1122334455667788"}]})");
    system.continuousQuantumUs = 4000;
    system.pollingIntervalMs = 1;
    const auto message = kctest::msrMessage("m", 5, "ALL", {"POLL"});
    ASSERT_EQ(configure({message.get()}, 1), 1);
    EXPECT_EQ(collector.getContinuousBufferSize(), 4u * 23 * 4) << "4 ticks of one record per CPU";
    EXPECT_TRUE(collector.getTempPath().empty());
    ASSERT_EQ(collector.startCollection(), 0);
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(4096), 1, 4096);
    CollectionData window;
    while (session.driver->producedRecords() < 40) {
        ASSERT_EQ(collector.continuousCollectionTick(), 0);
        EXPECT_TRUE(collector.getContinuousResult(buffer, window));
        std::this_thread::yield();
    }
    ASSERT_EQ(collector.stopCollection(), 0);
    // Each tick takes up to 32 records: what was queued at the stop is drained well within these.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(collector.continuousCollectionTick(), 0);
        EXPECT_TRUE(collector.getContinuousResult(buffer, window));
    }
    EXPECT_EQ(window.clockUUID, clock.getUUID());
    EXPECT_TRUE(window.filePath.empty());
    CollectionData data;
    EXPECT_EQ(collector.finalizeCollection(data), 0);
    EXPECT_TRUE(data.filePath.empty());
    size_t total = 0;
    const Counts counts = countRecords(buffer, total);
    EXPECT_EQ(total, session.driver->producedRecords());
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& entry : counts) EXPECT_EQ(entry.second, counts.begin()->second) << "every CPU as often";
}

// The reference machine's driver samples a continuous collection at every
// context switch of each of its four CPUs, so a package message read on any one
// CPU ("ANY", as the package energy counter is) gives four records a period
// where the collection's block was sized for one; the reply holds two. A tick
// still takes every record the driver holds: nothing waits for a later tick,
// where the driver's backlog would grow by two records every period, and
// nothing is left behind at the stop.
TEST_F(KernelCollection, ContinuousTickOnTheReferenceMachineTakesMoreThanItsBlockWasSizedFor) {
    std::string error;
    const auto driver = hxsim::SimulatedDriver::fromProfileFile(HX_REFERENCE_PROFILE, error);
    ASSERT_TRUE(driver) << error;
    driverConnection().finalize();
    pwr::installDriverTransport(driver);
    system.continuousQuantumUs = 10000;
    system.pollingIntervalMs = 10;
    const auto message = kctest::msrMessage("energy", 1, "ANY", {"BEGIN", "POLL", "END"});
    std::vector<pwr::Metadata*> metadata;
    ASSERT_EQ(collector.configure({message.get()}, system, metadata, ::testing::TempDir(), "", true, {&clock}, {}, 10),
              1);
    EXPECT_EQ(collector.getContinuousBufferSize(), 23u) << "one record of 8 bytes a period";
    ASSERT_EQ(collector.startCollection(), 0);
    // The BEGIN record and three periods of context switches.
    while (driver->producedRecords() < 1 + 3 * 4) std::this_thread::yield();
    ASSERT_EQ(collector.stopCollection(), 0);
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(4096), 1, 4096);
    CollectionData window;
    ASSERT_EQ(collector.continuousCollectionTick(), 0);
    EXPECT_TRUE(collector.getContinuousResult(buffer, window));
    CollectionData data;
    EXPECT_EQ(collector.finalizeCollection(data), 0);
    std::map<uint16_t, int> perCpu;
    size_t total = 0;
    while (const hx_driver_msg* m = buffer.get_msg()) {
        const uint16_t cpu = m->cpuidx;
        ++perCpu[cpu];
        ++total;
    }
    EXPECT_EQ(total, driver->producedRecords());
    EXPECT_EQ(perCpu.size(), 4u) << "context switches of every CPU";
    driverConnection().finalize();
    pwr::installDriverTransport(nullptr);
}

}  // namespace
