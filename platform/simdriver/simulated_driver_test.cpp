#include "simdriver/simulated_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock_source.h"
#include "simdriver/sim_instant.h"
#include "driver/byte_order.h"
#include "driver/driver_protocol.h"
#include "driver/driver_record.h"
#include "driver/io_descriptor.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace drv = pwr::driver;

const char* c_profile = R"({
  "cpuid": {"cpus": 3, "leaves": []},
  "driver": {
    "version": "2.16.12",
    "self_paced": false,
    "names": {"collectors": {"MSR": 0, "PCI": 1}, "tracepoints": {"CONTEXT-SWITCH": 5}},
    "registers": [
      {"kind": "MSR", "cpu": "*", "address": "0x611", "value": "0x1000"},
      {"kind": "MSR", "cpu": 2, "address": "0x611", "value": "0x2222"},
      {"kind": "MSR", "address": "0x10", "sequence": [5, 6]},
      {"kind": "PCI", "bus": 0, "device": 31, "function": 0, "offset": 0, "value": "0xABCD1B2C"}
    ]
  }
})";

class Client {
public:
    explicit Client(hxsim::SimulatedDriver& driver) : m_driver(driver) {
        m_fd = driver.open("/dev/apwr_driver_char_dev", O_RDWR);
    }
    ~Client() { m_driver.close(m_fd); }
    int ioctl(uint32_t request, const Bytes& in, Bytes* out) {
        uint8_t block[24];
        pwr::DriverIoctlArg::make(in.data(), in.size(), out ? out->data() : nullptr, out ? out->size() : 0)
            .encode(block);
        return m_driver.ioctl(m_fd, request, block) == 0 ? 0 : errno;
    }
    int fd() const { return m_fd; }
    // The stream of a stopped collection, read to its end.
    Bytes readToEnd() {
        Bytes stream;
        uint8_t chunk[4096];
        for (ssize_t n; (n = m_driver.read(m_fd, chunk, sizeof(chunk))) > 0;) {
            stream.insert(stream.end(), chunk, chunk + n);
        }
        return stream;
    }

private:
    hxsim::SimulatedDriver& m_driver;
    int m_fd;
};

std::shared_ptr<hxsim::SimulatedDriver> makeDriver(const char* text = c_profile) {
    std::string error;
    auto driver = hxsim::SimulatedDriver::fromProfileText(text, error);
    EXPECT_TRUE(driver) << error;
    return driver;
}

// A current-layout driver-information buffer of MSR descriptors.
Bytes info(uint16_t cpu, uint8_t msgId, uint8_t triggers, std::vector<std::pair<uint64_t, uint16_t>> msrs,
           uint64_t tracepointMask = 0) {
    Bytes b(29, 0);
    pwr::le::putU64(b.data(), tracepointMask);
    pwr::le::putU16(b.data() + 16, cpu);
    pwr::le::putU16(b.data() + 18, 9);
    pwr::le::putU16(b.data() + 20, 4);
    pwr::le::putU16(b.data() + 22, msgId);
    pwr::le::putU16(b.data() + 24, static_cast<uint16_t>(msrs.size()));
    b[26] = triggers;
    for (const auto& m : msrs) {
        pwr::hx_driver_io_descriptor d;
        d.collection_type = 0;
        d.access_type = m.second;
        d.counter_size_in_bytes = 8;
        d.setField(pwr::io_arm::c_msrAddress, 8, m.first);
        Bytes raw(58);
        d.encode(raw.data());
        b.insert(b.end(), raw.begin(), raw.end());
    }
    return b;
}

Bytes messageBuffer(const std::vector<Bytes>& infos) {
    Bytes b(4, 0);
    pwr::le::putU16(b.data(), static_cast<uint16_t>(infos.size()));
    for (const auto& i : infos) b.insert(b.end(), i.begin(), i.end());
    return b;
}

Bytes command(uint32_t code) {
    Bytes b(4);
    pwr::le::putU32(b.data(), code);
    return b;
}

struct Rec {
    uint64_t tsc;
    uint16_t cpu;
    uint8_t msgId;
    Bytes payload;
};

std::vector<Rec> parse(const Bytes& stream) {
    std::vector<Rec> out;
    size_t at = 0;
    while (at + 15 <= stream.size()) {
        hx_driver_msg h{};
        pwr::decodeRecordHeader(stream.data() + at, h);
        EXPECT_LE(at + 15 + h.payloadLength, stream.size());
        out.push_back({h.tsc, h.cpuidx, h.msgId,
                       Bytes(stream.begin() + static_cast<long>(at + 15),
                             stream.begin() + static_cast<long>(at + 15 + h.payloadLength))});
        at += 15 + h.payloadLength;
    }
    EXPECT_EQ(at, stream.size());
    return out;
}

TEST(SimulatedDriver, FileModeStreamHasEveryTriggerInsideTheWindowWhileAReaderBlocks) {
    auto driver = makeDriver();
    Client client(*driver);
    ASSERT_GE(client.fd(), 0);
    // Message 1: BEGIN and END on every CPU; message 2: POLL on CPU 2; message 3: context switches.
    ASSERT_EQ(client.ioctl(drv::c_reqDriverInfo,
                           messageBuffer({info(0xFFFE, 1, 0x11, {{0x611, 0}}), info(2, 2, 0x02, {{0x611, 0}, {0x10, 0}}),
                                          info(0xFFFF, 3, 0x08, {{0x611, 0}}, 1ull << 5)}),
                           nullptr),
              0);
    const uint64_t start = pwr::getTimevalNano();
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(1), nullptr), 0);
    // The reader starts once the collection runs: before it, the stream is at its end.
    Bytes stream;
    std::thread reader([&] {
        uint8_t chunk[7];  // small reads split records; the bytes still join up
        for (;;) {
            const ssize_t n = driver->read(client.fd(), chunk, sizeof(chunk));
            ASSERT_GE(n, 0);
            if (n == 0) break;
            stream.insert(stream.end(), chunk, chunk + n);
        }
    });
    ASSERT_EQ(client.ioctl(drv::c_reqPoll, {}, nullptr), 0);
    ASSERT_EQ(client.ioctl(drv::c_reqPoll, {}, nullptr), 0);
    Bytes counts(16);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(2), &counts), 0);
    reader.join();
    const uint64_t stop = pwr::getTimevalNano();

    const auto records = parse(stream);
    ASSERT_EQ(records.size(), 3u + 2u + 3u);
    EXPECT_EQ(pwr::le::getU64(counts.data()), 8u);
    EXPECT_EQ(pwr::le::getU64(counts.data() + 8), 0u);
    std::map<uint16_t, uint64_t> last;
    std::map<uint8_t, int> perMessage;
    for (const Rec& r : records) {
        EXPECT_GE(r.tsc, start);
        EXPECT_LE(r.tsc, stop);
        EXPECT_GE(r.tsc, last[r.cpu]);
        last[r.cpu] = r.tsc;
        ++perMessage[r.msgId];
        const uint64_t msr = pwr::le::getU64(r.payload.data());
        EXPECT_EQ(msr, r.cpu == 2 ? 0x2222u : 0x1000u);
        if (r.msgId == 2) {
            ASSERT_EQ(r.payload.size(), 16u);
            EXPECT_EQ(r.cpu, 2);
        }
    }
    EXPECT_EQ(perMessage[1], 6);  // BEGIN and END on three CPUs
    EXPECT_EQ(perMessage[2], 2);
    // The sequence register advances once per poll.
    EXPECT_EQ(pwr::le::getU64(records[3].payload.data() + 8), 5u);
    EXPECT_EQ(driver->read(client.fd(), counts.data(), 16), 0);
}

// A sequence register is a sensor: the CPUs that read it at one moment (a poll of
// every CPU) read one value, and it steps once per moment, its last value repeating.
TEST(SimulatedDriver, CpusReadingASequenceAtOneMomentReadOneValue) {
    auto driver = makeDriver();
    Client client(*driver);
    ASSERT_EQ(client.ioctl(drv::c_reqDriverInfo, messageBuffer({info(0xFFFE, 1, 0x02, {{0x10, 0}})}), nullptr), 0);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(1), nullptr), 0);
    for (int poll = 0; poll < 3; ++poll) ASSERT_EQ(client.ioctl(drv::c_reqPoll, {}, nullptr), 0);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(2), nullptr), 0);
    std::vector<uint64_t> values;
    for (const Rec& r : parse(client.readToEnd())) values.push_back(pwr::le::getU64(r.payload.data()));
    EXPECT_EQ(values, (std::vector<uint64_t>{5, 5, 5, 6, 6, 6, 6, 6, 6}));
}

// Counters sampled together in one record are taken at one instant, like the back-to-back
// reads of a driver: two counters of one rate keep equal values however long the reads of a
// record take, so ratios of counters (APERF over MPERF) carry no timing noise.
TEST(SimulatedDriver, CountersOfOneRecordAreTakenAtOneInstant) {
    auto driver = makeDriver(R"({
  "cpuid": {"cpus": 1, "leaves": []},
  "driver": {
    "version": "2.16.12",
    "self_paced": false,
    "names": {"collectors": {"MSR": 0}},
    "registers": [
      {"kind": "MSR", "cpu": "*", "address": "0xe7", "value": 0, "per_second": 1000000000},
      {"kind": "MSR", "cpu": "*", "address": "0xe8", "value": 0, "per_second": 1000000000}
    ]
  }
})");
    Client client(*driver);
    ASSERT_EQ(client.ioctl(drv::c_reqDriverInfo, messageBuffer({info(0, 1, 0x13, {{0xe8, 0}, {0xe7, 0}})}), nullptr), 0);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(1), nullptr), 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client.ioctl(drv::c_reqPoll, {}, nullptr), 0);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(2), nullptr), 0);
    const Bytes stream = client.readToEnd();
    const auto records = parse(stream);
    ASSERT_EQ(records.size(), 22u);
    for (const Rec& r : records) {
        ASSERT_EQ(r.payload.size(), 16u);
        EXPECT_NE(pwr::le::getU64(r.payload.data()), 0u);
        EXPECT_EQ(pwr::le::getU64(r.payload.data()), pwr::le::getU64(r.payload.data() + 8));
    }
}

// A stamp and its registers' time split by a preemption are read again: the pair given
// out was read within the bound, however long the reads before it were held apart.
TEST(SimulatedDriver, AStampIsReadAgainWhenItsReadingWasHeldApartFromTheCounters) {
    const std::vector<uint64_t> steadyReadings = {0, 12000000, 12000100, 12000140};
    size_t steadyAt = 0;
    uint64_t stamps = 0;
    const hxsim::Instant instant = hxsim::readTogether([&] { return steadyReadings.at(steadyAt++); },
                                                       [&] { return 1000 + stamps++; }, 50000);
    EXPECT_EQ(instant.steadyNs, 12000100u);
    EXPECT_EQ(instant.stamp, 1001u);
    EXPECT_EQ(steadyAt, 4u);
}

TEST(SimulatedDriver, SelfPacedContextSwitchesAndContinuousBlocksOfWholeRecords) {
    std::string text = c_profile;
    text.replace(text.find("\"self_paced\": false"), 19, "\"self_paced\": true, \"pacing_us\": 1000");
    auto driver = makeDriver(text.c_str());
    Client client(*driver);
    Bytes setup(4);
    pwr::le::putU32(setup.data(), 1000);
    const Bytes tail = messageBuffer({info(0xFFFF, 3, 0x08, {{0x611, 0}}, 1ull << 5)});
    setup.insert(setup.end(), tail.begin(), tail.end());
    ASSERT_EQ(client.ioctl(drv::c_reqContinuousSetup, setup, nullptr), 0);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(1), nullptr), 0);
    while (driver->producedRecords() < 6) std::this_thread::yield();
    Bytes small(4 + 15 + 8 + 10);  // room for one record and part of another
    ASSERT_EQ(client.ioctl(drv::c_reqContinuousData, {}, &small), 0);
    EXPECT_EQ(pwr::le::getU32(small.data()), 23u);
    Bytes counts(16);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(2), &counts), 0);
    Bytes rest(4 + 4096);
    ASSERT_EQ(client.ioctl(drv::c_reqContinuousData, {}, &rest), 0);
    const uint32_t length = pwr::le::getU32(rest.data());
    const auto records = parse(Bytes(rest.begin() + 4, rest.begin() + 4 + length));
    EXPECT_EQ(records.size() + 1, pwr::le::getU64(counts.data()));
    std::set<uint16_t> cpus;
    for (const Rec& r : records) cpus.insert(r.cpu);
    EXPECT_EQ(cpus.size(), 3u);  // context switches fire on every CPU
}

// A context switch samples, on the CPU that switched, the messages of every CPU ("ALL"),
// of any one ("ANY") and of that CPU alone: a message of one CPU is not read on the
// switches of the others, nor one of every CPU on every CPU at each switch.
TEST(SimulatedDriver, AContextSwitchSamplesOnlyTheMessagesOfItsOwnCpu) {
    std::string text = c_profile;
    text.replace(text.find("\"self_paced\": false"), 19, "\"self_paced\": true, \"pacing_us\": 1000");
    auto driver = makeDriver(text.c_str());
    Client client(*driver);
    const Bytes config = messageBuffer({info(0xFFFF, 4, 0x08, {{0x611, 0}}, 1ull << 5),
                                        info(1, 6, 0x08, {{0x611, 0}}, 1ull << 5),
                                        info(0xFFFE, 7, 0x08, {{0x611, 0}}, 1ull << 5)});
    ASSERT_EQ(client.ioctl(drv::c_reqDriverInfo, config, nullptr), 0);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(1), nullptr), 0);
    while (driver->producedRecords() < 60u) std::this_thread::yield();
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(2), nullptr), 0);
    std::map<std::pair<uint8_t, uint16_t>, int> counts;
    for (const Rec& r : parse(client.readToEnd())) ++counts[{r.msgId, r.cpu}];
    for (uint16_t cpu = 0; cpu < 3; ++cpu) {
        SCOPED_TRACE("cpu " + std::to_string(cpu));
        const int switches = counts[std::make_pair(uint8_t{4}, cpu)];
        EXPECT_GT(switches, 0);
        EXPECT_EQ(counts[std::make_pair(uint8_t{6}, cpu)], cpu == 1 ? switches : 0);
        EXPECT_EQ(counts[std::make_pair(uint8_t{7}, cpu)], switches);
    }
}

// Which trigger samples which message: the engine's poll request in file mode, the
// driver's own timer in continuous mode, and the timer alone for a message with an
// interval of its own. Counts per message id; -1 stands for "some, however many".
TEST(SimulatedDriver, PolledMessagesFollowThePollRequestInFileModeAndTheTimerOtherwise) {
    struct Case {
        const char* name;
        bool continuous;
        int polls;
        std::map<uint8_t, int> expected;
    };
    const Case cases[] = {
        {"file mode without polls", false, 0, {{1, 0}, {2, -1}, {3, 0}, {4, -1}, {5, 6}}},
        {"file mode, four polls", false, 4, {{1, 4}, {2, -1}, {3, 0}, {4, -1}, {5, 6}}},
        {"continuous mode without polls", true, 0, {{1, -1}, {2, -1}, {3, 0}, {4, -1}, {5, 6}}},
    };
    std::string text = c_profile;
    text.replace(text.find("\"self_paced\": false"), 19, "\"self_paced\": true, \"pacing_us\": 1000");
    auto withInterval = [](Bytes b, uint16_t ms) {
        pwr::le::putU16(b.data() + 27, ms);
        return b;
    };
    // 1 polled; 2 and 3 polled with an interval of their own (1 ms, one minute);
    // 4 at every context switch; 5 at the start and the end on every CPU.
    const Bytes config = messageBuffer({info(0, 1, 0x02, {{0x611, 0}}), withInterval(info(0, 2, 0x02, {{0x611, 0}}), 1),
                                        withInterval(info(0, 3, 0x02, {{0x611, 0}}), 60000),
                                        info(0xFFFF, 4, 0x08, {{0x611, 0}}, 1ull << 5),
                                        info(0xFFFE, 5, 0x11, {{0x611, 0}})});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto driver = makeDriver(text.c_str());
        Client client(*driver);
        if (c.continuous) {
            Bytes setup(4);
            pwr::le::putU32(setup.data(), 4096);
            setup.insert(setup.end(), config.begin(), config.end());
            ASSERT_EQ(client.ioctl(drv::c_reqContinuousSetup, setup, nullptr), 0);
        } else {
            ASSERT_EQ(client.ioctl(drv::c_reqDriverInfo, config, nullptr), 0);
        }
        ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(1), nullptr), 0);
        for (int i = 0; i < c.polls; ++i) ASSERT_EQ(client.ioctl(drv::c_reqPoll, {}, nullptr), 0);
        // Several timer rounds: the start records, the polls and thirty more.
        while (driver->producedRecords() < 3u + static_cast<unsigned>(c.polls) + 30u) std::this_thread::yield();
        ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(2), nullptr), 0);
        const Bytes stream = client.readToEnd();
        std::map<uint8_t, int> counts;
        for (const Rec& r : parse(stream)) ++counts[r.msgId];
        for (const auto& e : c.expected) {
            if (e.second < 0) {
                EXPECT_GT(counts[e.first], 0) << "message " << int(e.first);
            } else {
                EXPECT_EQ(counts[e.first], e.second) << "message " << int(e.first);
            }
        }
    }
}

// The timer is armed by the start command, as a driver's is: the k-th sample of
// its base period is due k periods after the start command, whenever the
// driver's own thread first gets to run (the sample log tells when each was due).
TEST(SimulatedDriver, TheTimerRunsFromTheStartCommand) {
    constexpr uint64_t c_periodNs = 2000000;
    std::string text = c_profile;
    text.replace(text.find("\"self_paced\": false"), 19, "\"self_paced\": true, \"pacing_us\": 2000");
    const std::string logPath = testing::TempDir() + "hx_timer_samples." + std::to_string(getpid());
    setenv("HX_SIM_SAMPLE_LOG", logPath.c_str(), 1);
    auto driver = makeDriver(text.c_str());
    Client client(*driver);
    Bytes setup(4);
    pwr::le::putU32(setup.data(), 4096);
    const Bytes config = messageBuffer({info(0, 1, 0x02, {{0x611, 0}})});
    setup.insert(setup.end(), config.begin(), config.end());
    ASSERT_EQ(client.ioctl(drv::c_reqContinuousSetup, setup, nullptr), 0);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(1), nullptr), 0);
    std::vector<uint64_t> dueNs;
    while (dueNs.size() < 3) {
        std::this_thread::yield();
        dueNs.clear();
        std::ifstream log(logPath);
        uint64_t lateUs = 0;
        uint64_t due = 0;
        for (int fetched = 0; log >> lateUs >> fetched >> due;) dueNs.push_back(due);
    }
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(2), nullptr), 0);
    unsetenv("HX_SIM_SAMPLE_LOG");
    std::remove(logPath.c_str());
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(dueNs[k], (k + 1) * c_periodNs) << "sample " << k + 1;
}

TEST(SimulatedDriver, ImmediateReadsAndMaskedWritesAtEveryLayout) {
    for (const char* version : {"2.0.0", "2.3.1", "2.6.0", "2.6.1", "2.15.0"}) {
        std::string text = c_profile;
        text.replace(text.find("2.16.12"), 7, version);
        auto driver = makeDriver(text.c_str());
        Client client(*driver);
        const uint64_t v = pwr::le::getU64([&] {
            Bytes out(8);
            EXPECT_EQ(client.ioctl(drv::c_reqVersion, {}, &out), 0);
            return out;
        }().data());
        auto immediate = [&](uint16_t cpu, uint16_t access, uint64_t value, uint64_t mask, Bytes* out) {
            Bytes b = info(cpu, 0, 0, {{0x611, access}});
            pwr::le::putU64(b.data() + 29 + 42, value);
            pwr::le::putU64(b.data() + 29 + 50, mask);
            std::vector<char> chars(b.begin(), b.end());
            EXPECT_TRUE(drv::translateDriverInterfaceBuffer(chars, v));
            return client.ioctl(drv::c_reqImmediate, Bytes(chars.begin(), chars.end()), out);
        };
        Bytes out(8);
        ASSERT_EQ(immediate(2, 0, 0, 0, &out), 0) << version;
        EXPECT_EQ(pwr::le::getU64(out.data()), 0x2222u) << version;
        ASSERT_EQ(immediate(1, 2, 0xAB, 0xF0, nullptr), 0);
        ASSERT_EQ(immediate(1, 0, 0, 0, &out), 0);
        // Layouts without a mask write the whole value.
        EXPECT_EQ(pwr::le::getU64(out.data()), v >= drv::c_fullDescriptorFrom ? 0x10A0u : 0xABu) << version;
    }
}

// A masked read in a sampled message: from 2.16.11 the record holds the value
// as read and the mask's bits are cleared (a sequence keeps them clear while it
// repeats its last value); older drivers only read.
TEST(SimulatedDriver, MaskedReadsClearTheMaskedBitsFromReadAndClearDrivers) {
    for (const char* version : {"2.16.11", "2.16.10"}) {
        SCOPED_TRACE(version);
        std::string text = c_profile;
        text.replace(text.find("2.16.12"), 7, version);
        text.replace(text.find("\"registers\": ["), 14,
                     "\"registers\": [{\"kind\": \"MSR\", \"cpu\": 1, \"address\": \"0x19c\", \"value\": \"0x23\"}, "
                     "{\"kind\": \"MSR\", \"cpu\": 0, \"address\": \"0x19c\", \"sequence\": [3]},");
        auto driver = makeDriver(text.c_str());
        Client client(*driver);
        auto readAndClear = [](uint16_t cpu, uint8_t msgId) {
            Bytes b = info(cpu, msgId, 0x11, {{0x19c, 2}});
            pwr::le::putU64(b.data() + 29 + 42, 0xAAAA);
            pwr::le::putU64(b.data() + 29 + 50, 0x2);
            return b;
        };
        ASSERT_EQ(client.ioctl(drv::c_reqDriverInfo, messageBuffer({readAndClear(1, 1), readAndClear(0, 2)}), nullptr),
                  0);
        ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(1), nullptr), 0);
        ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(2), nullptr), 0);
        const Bytes stream = client.readToEnd();
        std::map<uint8_t, std::vector<uint64_t>> values;
        for (const Rec& r : parse(stream)) values[r.msgId].push_back(pwr::le::getU64(r.payload.data()));
        const bool clears = std::string(version) == "2.16.11";
        EXPECT_EQ(values[1], (std::vector<uint64_t>{0x23, clears ? 0x21u : 0x23u}));
        EXPECT_EQ(values[2], (std::vector<uint64_t>{0x3, clears ? 0x1u : 0x3u}));
    }
}

// An MSR the machine lacks cannot be read or written, on any CPU it is missing
// from: an immediate access fails with EIO, as the processor's fault makes a real
// driver answer, and a sampled message that reads it sends no record on that CPU
// (it has no value to send), while the other messages are still sampled.
TEST(SimulatedDriver, AnMsrTheMachineLacksIsAnErrorNotAZero) {
    std::string text = c_profile;
    text.replace(text.find("\"registers\": ["), 14,
                 "\"registers\": [{\"kind\": \"MSR\", \"cpu\": 1, \"address\": \"0x19c\", \"value\": \"0x23\"},");
    auto driver = makeDriver(text.c_str());
    Client client(*driver);
    auto immediate = [&](uint16_t cpu, uint64_t address, uint16_t access, Bytes* out) {
        return client.ioctl(drv::c_reqImmediate, info(cpu, 0, 0, {{address, access}}), out);
    };
    struct Case {
        uint16_t cpu;
        uint64_t address;
        int expected;
    };
    // 0x611 on every CPU, 0x19c on CPU 1 only, 0x3f8 on none (ANY is CPU 0).
    for (const Case& c : {Case{0, 0x611, 0}, Case{2, 0x611, 0}, Case{1, 0x19c, 0}, Case{0, 0x19c, EIO},
                          Case{2, 0x19c, EIO}, Case{0, 0x3f8, EIO}, Case{1, 0x3f8, EIO}, Case{2, 0x3f8, EIO},
                          Case{0xFFFF, 0x3f8, EIO}}) {
        SCOPED_TRACE("cpu " + std::to_string(c.cpu) + ", MSR " + std::to_string(c.address));
        Bytes out(8, 0xEE);
        EXPECT_EQ(immediate(c.cpu, c.address, 0, &out), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(out, Bytes(8, 0xEE)) << "a failed read leaves the output alone";
        }
        EXPECT_EQ(immediate(c.cpu, c.address, 1, nullptr), c.expected) << "write";
    }
    // After the refused write the register is still missing.
    Bytes out(8);
    EXPECT_EQ(immediate(0, 0x3f8, 0, &out), EIO);

    // Message 1 reads 0x611 and the missing 0x3f8, message 2 only 0x611, message 3
    // 0x19c; all at BEGIN and END on every CPU.
    ASSERT_EQ(client.ioctl(drv::c_reqDriverInfo,
                           messageBuffer({info(0xFFFE, 1, 0x11, {{0x611, 0}, {0x3f8, 0}}),
                                          info(0xFFFE, 2, 0x11, {{0x611, 0}}), info(0xFFFE, 3, 0x11, {{0x19c, 0}})}),
                           nullptr),
              0);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(1), nullptr), 0);
    ASSERT_EQ(client.ioctl(drv::c_reqCommand, command(2), nullptr), 0);
    const Bytes stream = client.readToEnd();
    std::map<uint8_t, std::vector<uint16_t>> cpus;
    for (const Rec& r : parse(stream)) cpus[r.msgId].push_back(r.cpu);
    EXPECT_EQ(cpus[1], std::vector<uint16_t>{});
    EXPECT_EQ(cpus[2], (std::vector<uint16_t>{0, 1, 2, 0, 1, 2}));  // BEGIN and END on three CPUs
    EXPECT_EQ(cpus[3], (std::vector<uint16_t>{1, 1}));
}

TEST(SimulatedDriver, InjectedFaultsAndVersionGatedRequests) {
    auto driver = makeDriver(R"({"driver": {"version": "2.3.1",
        "faults": {"request_errno": {"0x80086407": 13}}}})");
    Client client(*driver);
    Bytes out(8);
    EXPECT_EQ(client.ioctl(drv::c_reqVersion, {}, &out), 13);
    Bytes big(drv::c_aggregatorReplySize);
    EXPECT_EQ(client.ioctl(drv::c_reqAggregators, {}, &big), ENOTTY);
    EXPECT_EQ(client.ioctl(drv::c_reqTopologyChanges, {}, &big), ENOTTY);
    EXPECT_EQ(client.ioctl(0x12345678, {}, nullptr), ENOTTY);
    EXPECT_EQ(driver->requests().size(), 4u);

    auto closed = makeDriver(R"({"driver": {"faults": {"open_errno": 2}}})");
    EXPECT_EQ(closed->open("x", O_RDWR), -1);
    EXPECT_EQ(errno, 2);
    auto absent = makeDriver(R"({"driver": {"present": false}})");
    EXPECT_NE(absent->access("x", 0), 0);
    std::string error;
    EXPECT_FALSE(hxsim::SimulatedDriver::fromProfileText(R"({"driver": {"version": "two"}})", error));
    EXPECT_FALSE(error.empty());
}

TEST(SimulatedDriver, ReferenceProfileAgreesWithTheCpuidTable) {
    std::string error;
    auto driver = hxsim::SimulatedDriver::fromProfileFile(HX_REFERENCE_PROFILE, error);
    ASSERT_TRUE(driver) << error;
    EXPECT_EQ(driver->registerValue("PCI:0.31.0.0x0"), 0x7a841b2cu);
    Client client(*driver);
    Bytes reply(drv::c_aggregatorReplySize);
    ASSERT_EQ(client.ioctl(drv::c_reqAggregators, {}, &reply), 0);
    // The telemetry endpoints: the compute die, 1 (0x130670b2), and the SoC, 2 (0x03072005).
    ASSERT_EQ(pwr::le::getU32(reply.data()), 2u);
    EXPECT_EQ(pwr::le::getU32(reply.data() + 4 + drv::c_aggregatorRecordSize + 8), 0x03072005u);
    EXPECT_EQ(pwr::le::getU16(reply.data() + 4 + drv::c_aggregatorRecordSize + 16), 2u);
}

}  // namespace

namespace {

// A damaged profile is refused with the field and the form it must have.
TEST(SimulatedDriver, ProfileErrorsNameTheFieldAndTheForm) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"cpuid": {"cpus": "sixteen"}})",
         "\"cpuid.cpus\" must be a number from 1 to 65534 (a JSON number or a decimal or 0x text)"},
        {R"({"cpuid": {"cpus": 65535}})", "\"cpuid.cpus\" must be a number from 1 to 65534"},
        {R"({"driver": {"version": "two"}})",
         "\"driver.version\" must be \"major.minor.patch\" (each 0-65535) or the packed version number"},
        {R"({"driver": {"present": "no"}})", "\"driver.present\" must be true or false"},
        {R"({"driver": {"registers": [{"kind": "MSR", "address": 16}, {"kind": "MSR", "address": "0x10",
            "per_second": "fast"}]}})",
         "\"driver.registers[1].per_second\" must be a number of 0 or more"},
        {R"({"driver": {"registers": [{"kind": "DISK", "address": 1}]}})",
         "\"driver.registers[0].kind\" must be one of MSR, PCI"},
        {R"({"driver": {"registers": [{"kind": "MSR"}]}})", "\"driver.registers[0].address\" must be given"},
        {R"({"driver": {"names": {"collectors": {"MSR": 65535}}}})",
         "\"driver.names.collectors.MSR\" must be a number from 0 to 65534"},
        {R"({"cpuid": {"cpus": 2}, "driver": {"topology_changes": [{"type": 1, "cpu": 2}]}})",
         "\"driver.topology_changes[0].cpu\" must be a number from 0 to 1"},
        {R"({"driver": {"topology_changes": [{"type": 4}]}})",
         "\"driver.topology_changes[0].type\" must be a number from 1 to 3"},
        {R"({"driver": {"topology_changes": [{"type": 1, "after_us": "soon"}]}})",
         "\"driver.topology_changes[0].after_us\" must be a number"},
        {R"({"driver": {"faults": {"request_errno": {"open": 2}}}})",
         "\"driver.faults.request_errno.open (its key)\" must be a number"},
        {R"({"driver": )", "not valid JSON: "},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(hxsim::SimulatedDriver::fromProfileText(c.text, error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n" << error;
    }
}

// Numbers may be texts in decimal or 0x hexadecimal, rates included.
TEST(SimulatedDriver, ProfileNumbersMayBeTexts) {
    auto driver = makeDriver(R"({"cpuid": {"cpus": "65534"}, "driver": {"version": "0x2000F0000",
        "pacing_us": "2000", "registers": [{"kind": "MSR", "cpu": "65533", "address": "0x611", "value": "7",
        "per_second": "0"}]}})");
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->registerValue("MSR:65533:0x611"), 7u);
    Client client(*driver);
    Bytes out(8);
    ASSERT_EQ(client.ioctl(drv::c_reqVersion, {}, &out), 0);
    EXPECT_EQ(pwr::le::getU64(out.data()), pwr::driverVersion(2, 15, 0));
}

}  // namespace

namespace {

struct LayoutCase {
    const char* version;
    bool endpointKept;  // the descriptor layout has room for a telemetry endpoint id
};

class ImmediateLayouts : public ::testing::TestWithParam<LayoutCase> {};

// The engine writes an immediate read in the current layout and shortens it for
// the driver; the simulator reads each version's layout with its own offsets.
TEST_P(ImmediateLayouts, EveryVersionReadsTheFieldsItHasRoomFor) {
    const LayoutCase& c = GetParam();
    auto driver = makeDriver((std::string(R"({"cpuid": {"cpus": 2}, "driver": {"version": ")") + c.version + R"(",
        "names": {"collectors": {"PCI": 1, "PMT": 9}},
        "registers": [
          {"kind": "PCI", "bus": 3, "device": 4, "function": 5, "offset": "0x1c", "value": "0xC0FFEE"},
          {"kind": "PMT", "guid": "0x1a2b3c4d", "endpoint": 0, "sample": 7, "value": 100},
          {"kind": "PMT", "guid": "0x1a2b3c4d", "endpoint": 2, "sample": 7, "value": 200}]}})")
                                 .c_str());
    ASSERT_TRUE(driver);
    uint64_t version = 0;
    {
        Client client(*driver);
        Bytes out(8);
        ASSERT_EQ(client.ioctl(drv::c_reqVersion, {}, &out), 0);
        version = pwr::le::getU64(out.data());
    }
    auto read = [&](const pwr::hx_driver_io_descriptor& d) {
        std::vector<char> request(29, 0);
        pwr::le::putU16(reinterpret_cast<uint8_t*>(request.data()) + 16, 1);
        pwr::le::putU16(reinterpret_cast<uint8_t*>(request.data()) + 24, 1);
        Bytes raw(58);
        d.encode(raw.data());
        request.insert(request.end(), raw.begin(), raw.end());
        EXPECT_TRUE(pwr::driver::translateDriverInterfaceBuffer(request, version));
        Client client(*driver);
        Bytes out(8);
        EXPECT_EQ(client.ioctl(drv::c_reqImmediate, Bytes(request.begin(), request.end()), &out), 0);
        return pwr::le::getU64(out.data());
    };
    pwr::hx_driver_io_descriptor pci;
    pci.collection_type = 1;
    pci.counter_size_in_bytes = 4;
    pci.setField(pwr::io_arm::c_pciBus, 4, 3);
    pci.setField(pwr::io_arm::c_pciDevice, 4, 4);
    pci.setField(pwr::io_arm::c_pciFunction, 4, 5);
    pci.setField(pwr::io_arm::c_pciOffset, 4, 0x1c);
    EXPECT_EQ(read(pci), 0xC0FFEEu) << "the PCI offset is the last field every layout keeps";
    pwr::hx_driver_io_descriptor pmt;
    pmt.collection_type = 9;
    pmt.counter_size_in_bytes = 8;
    pmt.setField(pwr::io_arm::c_pmtSampleId, 4, 7);
    pmt.setField(pwr::io_arm::c_pmtGuid, 4, 0x1a2b3c4d);
    pmt.setField(pwr::io_arm::c_pmtEndpoint, 2, 2);
    EXPECT_EQ(read(pmt), c.endpointKept ? 200u : 100u);
}

INSTANTIATE_TEST_SUITE_P(Versions, ImmediateLayouts,
                         ::testing::Values(LayoutCase{"2.0.0", false}, LayoutCase{"2.3.0", false},
                                           LayoutCase{"2.3.1", true}, LayoutCase{"2.10.0", true},
                                           LayoutCase{"2.16.12", true}));

// Timed changes happen once due, each stamped at its own time on the driver's
// clock (here 2 ticks per ns from 1000), whenever they are found due; a CPU is
// offline from its offline change to its online one; a change with a time
// stamp only is reported as given. A new collection starts over.
TEST(SimulatedHotPlug, TimedChangesHappenAtTheirTimeOnTheDriversClock) {
    using hxsim::SimTopologyChange;
    hxsim::SimHotPlug hotPlug({SimTopologyChange{7, std::nullopt, 1, 0, 0, 0},
                               SimTopologyChange{0, 50, 1, 1, 0, 0},
                               SimTopologyChange{0, 80, 3, 1, 0, 0},
                               SimTopologyChange{0, 300, 1, 2, 0, 0}},
                              4);
    hotPlug.start(1000);
    hotPlug.advance(60000, 1000 + 120000);
    EXPECT_TRUE(hotPlug.offline(1));
    hotPlug.advance(200000, 1000 + 400000);
    EXPECT_FALSE(hotPlug.offline(1));
    EXPECT_FALSE(hotPlug.offline(2));
    std::vector<std::pair<uint64_t, uint16_t>> happened;
    for (const SimTopologyChange& change : hotPlug.happened()) happened.emplace_back(change.timestamp, change.cpu);
    EXPECT_EQ(happened, (std::vector<std::pair<uint64_t, uint16_t>>{{7, 0}, {101000, 1}, {161000, 1}}));
    hotPlug.start(5000);
    EXPECT_EQ(hotPlug.happened().size(), 1u);
}

}  // namespace
