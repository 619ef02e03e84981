/*
 * Exercises the collector from configuration to the finished temp file, and its immediate reads
 * and writes, on fake device files for two CPUs. The fixture supplies a clock that stands still
 * until a test moves it, a driver that reports a chosen version, and registers whose contents
 * differ per CPU, so that each record can be traced to its time, CPU and register. Tests build
 * messages, run the collection calls in order and decode the resulting file. Others provoke
 * failures, partly in child processes under a file-size limit or ended by a signal, and compare
 * log texts, return codes and leftover files.
 */
#include "userhw/hx_user_hardware_collector.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "child_process.h"
#include "log_expectation.h"
#include "driver/driver_record.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "plugins/driver_interface.h"
#include "plugins/plugin_capability.h"
#include "pmt/aggr_telem_operation.h"
#include "resultfile/collection_descriptor.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "userhw/hw_resource.h"
#include "userhw/hw_resources.h"
#include "userhw/user_hw_reader.h"
#include "userhw/userhw_test_util.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Where the fixture's telemetry endpoint sits. It is part of the path of the endpoint's file, so
// creating, filling and reading that file all need the same text.
constexpr const char* c_slot = "0000:00:0a.0";

// Time moves only when a test assigns it, which lets the record stamps be compared exactly.
class SetClock : public pwr::HXClockSource {
public:
    SetClock() : HXClockSource("7e1f0c2a-0000-4000-8000-000000000002", "SET", "test clock") {}
    float getFreqMHz() override { return 1.0f; }
    uint64_t getTime() override { return now; }
    uint64_t now = 0;
};

// Version 0 plays the driver that cannot be reached, the condition for this collector to be
// offered; a test sets another version to play a loaded driver.
class FakeDriver : public DriverInterface {
public:
    int doIOCTL(int, const void*, unsigned long, void*, unsigned long) override { return -1; }
    uint64_t getDriverVersion() override { return version; }
    bool getClockSourceUUID(std::string&) override { return false; }
    uint64_t version = 0;
};

struct Record {
    hx_driver_msg header;
    Bytes payload;
};

// Reads `width` bytes, at most 8, in the machine's byte order and leaves the rest zero. The copy
// is needed because payload values need not be aligned. The caller makes sure that the range lies
// inside the bytes.
uint64_t u64At(const Bytes& bytes, size_t offset, size_t width = 8) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, width);
    return value;
}

bool privileged() { return true; }

// The member order matters: the collector's requirements refer to the driver, so the driver is
// declared first and destroyed later, and the environment with its loggers outlives both.
class UserHardwareCollector : public ::testing::Test {
protected:
    UserHardwareCollector() {
        env.env.referenceClock = &clock;
        previousCheck = hxuser::setPrivilegeCheck(&privileged);
        auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0xAA, 1);
        cpu->getCPUTopology().addNode(0, 0, -1, 0);
        cpu->getCPUTopology().addNode(1, 1, -1, 0);
        cpu->getCPUTopology().setUniqueID_i();
        system.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
        dir = hxtest::scratchDir() + "/userhw/";
        fs::create_directories(dir);

        // Gives the CPUs different contents: register 0x10 holds 1000 on CPU 0 and 2000 on CPU 1,
        // and 0x611 holds 0xAAAA and 0xBBBB. A reader bound to the wrong CPU would show in the
        // values.
        for (int n = 0; n < 2; ++n) {
            hxtest::makeSizedFile(hxtest::msrPath(n), 0x700);
            hxtest::pokeFile(hxtest::msrPath(n), 0x10, 1000u * (n + 1));
            hxtest::pokeFile(hxtest::msrPath(n), 0x611, n == 0 ? 0xAAAA : 0xBBBB);
        }
        hxtest::makeSizedFile(hxtest::pciConfigPath(0x14, 2, 0), 4096);
        hxtest::pokeFile(hxtest::pciConfigPath(0x14, 2, 0), 0x40, 0x8086, 4);
        hxtest::makeSizedFile(hxtest::pciConfigPath(0, 0, 0), 4096);
        hxtest::pokeFile(hxtest::pciConfigPath(0, 0, 0), 0xD4, 0xD4D4D4D4, 4);
        hxtest::makeSizedFile("dev/mem", 0x3000);
        hxtest::pokeFile("dev/mem", 0x1234, 0xCAFEF00D, 4);
        hxtest::addEndpoint(0, 0x1A2B3C4D, 64, c_slot);
        hxtest::pokeFile(hxtest::endpointTelem(0, c_slot), 8, 0x0102030405060708ULL);
        // Registers the endpoint by hand instead of running the discovery. Without this entry its
        // size would count as 0, and sample 1, at byte 8, would be refused.
        env.env.pmtEndpointInfo[0] = _hx_aggregator_info{0, 0x1A2B3C4D, 64, 0, 0x0A00, 0};
    }
    ~UserHardwareCollector() override {
        hxuser::setPrivilegeCheck(previousCheck);
        // The cached descriptors would otherwise keep this test's device files alive, and the next
        // test would read those instead of its own.
        hxuser::MSRResource::cache().clear();
        hxuser::PMTResource::cache().clear();
        fs::remove_all(dir);
        for (const char* d : {"dev", "sys"}) hxtest::FakeTree().remove(d);
    }

    // The fixture owns the message, and the returned pointer stays valid while the list grows,
    // until the list is cleared. Plug-in id 7 and metric id 2 are fixed and come back in the
    // record headers; `msgId` tells the messages apart.
    pwr::InputMsg* message(const std::string& cpu, std::vector<std::string> triggers, int msgId) {
        messages.push_back(std::make_unique<pwr::InputMsg>("M" + std::to_string(msgId), 7, 2, msgId));
        pwr::InputMsg* msg = messages.back().get();
        msg->setCPU(cpu);
        for (const std::string& trigger : triggers) msg->getTrigger().triggerNames.insert(trigger);
        return msg;
    }
    std::vector<pwr::InputMsg*> all() const {
        std::vector<pwr::InputMsg*> list;
        for (const auto& m : messages) list.push_back(m.get());
        return list;
    }
    // Configures a real collection of all messages so far: the dry-run map is empty, so 1 means
    // that readers run.
    int configure() {
        std::vector<pwr::Metadata*> metadata;
        return collector.configure(all(), system, metadata, dir, "", false, {}, {}, 0);
    }

    // Splits a finished temp file into its records. It skips the descriptor at the front and then
    // steps from header to header by the payload length each one gives. The last payload has to be
    // complete, since only the room for a header is tested before each step.
    static std::vector<Record> records(const Bytes& file) {
        std::vector<Record> out;
        size_t at = pwr::c_collectionDescriptorSize;
        while (at + pwr::c_recordHeaderSize <= file.size()) {
            Record record{};
            pwr::decodeRecordHeader(file.data() + at, record.header);
            at += pwr::c_recordHeaderSize;
            record.payload.assign(file.begin() + static_cast<long>(at),
                                  file.begin() + static_cast<long>(at + record.header.payloadLength));
            at += record.header.payloadLength;
            out.push_back(record);
        }
        return out;
    }

    hxtest::ScopedEnvironment env{2};
    SetClock clock;
    FakeDriver driver;
    HXUserHardwareCollector collector{driver};
    pwr::SystemMetadata system;
    std::string dir;
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
    hxuser::PrivilegeCheck previousCheck = nullptr;
};

TEST_F(UserHardwareCollector, CollectionWritesPerCPURecordsOfTheRegisterValues) {
    // Fires five times on each of the two CPUs, once at the start, at three polls and at the end,
    // with two 8-byte values: 10 records with 16 bytes of payload.
    pwr::InputMsg* msr = message("ALL", {"BEGIN", "POLL", "END"}, 1);
    msr->addOperation(new MSROperation(0x10));
    msr->addOperation(new MSROperation(0x611));
    // "ANY" runs on one CPU only, here CPU 0, so the three polls give 3 records. The payload is 4
    // bytes each for the PCI and the memory-mapped register, then 8 each for the sample and the
    // MSR: 24 in all.
    pwr::InputMsg* devices = message("ANY", {"POLL"}, 2);
    auto* pci = new PCIOperation;
    pci->set("BUS", "0x14");
    pci->set("DEVICE", "2");
    pci->set("FUNCTION", "0");
    pci->set("OFFSET", "0x40");
    devices->addOperation(pci);
    devices->addOperation(new MMIOOperation(0x1234));
    auto* telemetry = new AggrTelemOperation;
    telemetry->setEndpointGUID(0x1A2B3C4D);
    telemetry->setEndpointId(0);
    telemetry->setSampleID(1);
    devices->addOperation(telemetry);
    devices->addOperation(new MSROperation(0x10));  // CPU 0's MSR device
    pwr::InputMsg* window = message("1", {"END"}, 3);
    auto* configDB = new CONFIGDBOperation;
    configDB->set("PORT", "0x04");
    configDB->set("OFFSET", "0x10");
    window->addOperation(configDB);
    // No call of this test raises this trigger, so the message adds no record, but it does not
    // make the configuration fail either.
    message("ANY", {"NOTIFIER"}, 4)->addOperation(new MSROperation(0x10));
    // The machine has CPUs 0 and 1 only. The message is dropped with a warning and the others are
    // still collected.
    message("5", {"POLL"}, 5)->addOperation(new MSROperation(0x10));

    ASSERT_EQ(configure(), 1);
    // The clock is set before each call. The stamps expected below hold only because the readers
    // have taken the time by the time the call returns.
    clock.now = 100;
    ASSERT_EQ(collector.startCollection(), 0);
    for (uint64_t tsc : {200, 300, 400}) {
        clock.now = tsc;
        ASSERT_EQ(collector.pollCollection(), 0);
    }
    clock.now = 500;
    ASSERT_EQ(collector.stopCollection(), 0);
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollection(data), 0);

    std::ifstream in(data.filePath, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), pwr::c_collectionDescriptorSize);
    const pwr::CollectionDescriptor descriptor = pwr::CollectionDescriptor::decode(file.data());
    // CPU 0: 5 MSR records + 3 device records; CPU 1: 5 MSR records + 1 window record.
    EXPECT_EQ(descriptor.byteCount, 10u * (15 + 16) + 3u * (15 + 24) + (15 + 4));
    // The byte count covers the records without the descriptor: 310 + 117 + 19 = 446 bytes, so the
    // file is longer by exactly the descriptor's size.
    EXPECT_EQ(file.size(), pwr::c_collectionDescriptorSize + descriptor.byteCount);
    EXPECT_EQ(descriptor.sortingLevel, 1);
    EXPECT_EQ(descriptor.clockUUID, clock.getUUID());
    EXPECT_EQ(data.startTimestamp, 100u);
    EXPECT_EQ(data.stopTimestamp, 500u);

    const std::vector<Record> got = records(file);
    ASSERT_EQ(got.size(), 14u);
    // Reader 0's records come first, each reader's in time order.
    const uint64_t cpu0Tsc[] = {100, 200, 200, 300, 300, 400, 400, 500};
    // Each poll time occurs twice because two messages fire on CPU 0 then. Which of the two comes
    // first is left open: the message id decides how the payload is checked.
    for (size_t i = 0; i < 8; ++i) {
        const Record& r = got[i];
        EXPECT_EQ(uint16_t{r.header.cpuidx}, 0) << i;
        EXPECT_EQ(uint64_t{r.header.tsc}, cpu0Tsc[i]) << i;
        EXPECT_EQ(r.header.pluginId, 7);
        EXPECT_EQ(r.header.metricId, 2);
        if (r.header.msgId == 1) {
            ASSERT_EQ(r.payload.size(), 16u);
            EXPECT_EQ(u64At(r.payload, 0), 1000u);
            EXPECT_EQ(u64At(r.payload, 8), 0xAAAAu);
        } else {
            EXPECT_EQ(r.header.msgId, 2);
            ASSERT_EQ(r.payload.size(), 24u);
            // The values lie one after the other in the order in which the operations were added,
            // without padding: offsets 0 and 4 for the 4-byte registers, 8 for the sample, 16 for
            // the MSR.
            EXPECT_EQ(u64At(r.payload, 0, 4), 0x8086u);
            EXPECT_EQ(u64At(r.payload, 4, 4), 0xCAFEF00Du);
            EXPECT_EQ(u64At(r.payload, 8), 0x0102030405060708ULL);
            EXPECT_EQ(u64At(r.payload, 16), 1000u);
        }
    }
    // Five records of the shared message, with the contents of CPU 1. The message bound to this
    // CPU fires only at the end and therefore comes last.
    for (size_t i = 8; i < 13; ++i) {
        EXPECT_EQ(uint16_t{got[i].header.cpuidx}, 1);
        EXPECT_EQ(got[i].header.msgId, 1);
        EXPECT_EQ(u64At(got[i].payload, 0), 2000u);
        EXPECT_EQ(u64At(got[i].payload, 8), 0xBBBBu);
    }
    const Record& last = got[13];
    EXPECT_EQ(last.header.msgId, 3);
    EXPECT_EQ(uint64_t{last.header.tsc}, 500u);
    EXPECT_EQ(u64At(last.payload, 0, 4), 0xD4D4D4D4u);
    // The control word left at 0xD0 shows that the value was really fetched through the window,
    // not merely read from 0xD4.
    EXPECT_EQ(hxtest::peekFile(hxtest::pciConfigPath(0, 0, 0), 0xD0), 0x100410F0u);
    EXPECT_NE(env.output.all().find("names no CPU of this machine"), std::string::npos);
    fs::remove(data.filePath);
}

TEST_F(UserHardwareCollector, NothingToCollectOrADryRunStartsNoReader) {
    message("ANY", {"POLL"}, 1)->addOperation(new MSROperation(0x10));
    std::vector<pwr::Metadata*> metadata;
    // A single entry in the map is enough for a dry run. The result 0 says that nothing was
    // started, as opposed to -1 for a failure.
    EXPECT_EQ(collector.configure(all(), system, metadata, dir, "", false, {}, {{1, "x"}}, 0), 0);
    EXPECT_NE(env.error.all().find("\"dry-run\" not implemented"), std::string::npos);

    messages.clear();
    message("ANY", {"POLL"}, 1)->addOperation(new MSROperation(0x10));
    // This works only while CPU 0's descriptor is not in the cache yet: a cached one would let the
    // resource initialize without its device file.
    hxtest::FakeTree().remove("dev");
    EXPECT_EQ(configure(), -1);  // the only message cannot open its device
    EXPECT_NE(env.output.all().find("couldn't initialize some readers"), std::string::npos);
    // The failed configuration must not leave a temp file behind.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(UserHardwareCollector, RequirementHoldsOnlyWithoutTheDriverAndWithTheDevice) {
    HXUserHardwareCollectorRequirement msr("MSR", driver);
    HXUserHardwareCollectorRequirement pci("PCI", driver);
    EXPECT_TRUE(msr.isPluginRequirementSatisfied_i(system, {}));
    EXPECT_TRUE(pci.isPluginRequirementSatisfied_i(system, {}));
    // Any version but 0 will do. Both requirements fail now, the PCI one although it probes no
    // device.
    driver.version = 0x30000;
    EXPECT_FALSE(msr.isPluginRequirementSatisfied_i(system, {}));
    EXPECT_FALSE(pci.isPluginRequirementSatisfied_i(system, {}));
    driver.version = 0;
    // The requirement opens the device anew at each check, so the same object changes its answer
    // once the files are gone.
    hxtest::FakeTree().remove("dev");
    EXPECT_FALSE(msr.isPluginRequirementSatisfied_i(system, {}));

    // Capabilities and operations are looked up by position here, which ties the test to the order
    // in which the constructor adds them.
    ASSERT_EQ(collector.getCapabilities().size(), 5u);
    EXPECT_EQ(collector.getCapabilities()[1]->getName(), "AGGR-TELEM");
    ASSERT_EQ(collector.getOperations().size(), 5u);
    EXPECT_EQ(collector.getOperations()[4]->getType(), "CONFIGDB");
}

// The endpoints go into the session's plug-in environment: a later session
// (a new environment and collector, the library possibly kept loaded)
// discovers them again for its own environment.
TEST_F(UserHardwareCollector, EverySessionDiscoversTheTelemetryEndpointsIntoItsEnvironment) {
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        // Declared before the collector so that it is destroyed after it. The collector's
        // destructor clears the discovery flag at the end of each round, and without that the
        // second round would find no GUID in its new environment.
        hxtest::ScopedEnvironment sessionEnvironment{0};
        HXUserHardwareCollector sessionCollector{driver};
        HXUserHardwareCollectorRequirement telemetry("AGGR-TELEM", driver);
        EXPECT_TRUE(telemetry.isPluginRequirementSatisfied_i(system, {}));
        EXPECT_EQ(sessionEnvironment.env.loadedPMTGUIDs, std::set<uint32_t>{0x1A2B3C4D});
    }
    // The inner environments are destroyed by now. The global pointer has to lead back to the
    // fixture's own, which is in use until the test is torn down.
    g_pluginEnvironment = &env.env;
}

TEST_F(UserHardwareCollector, CanCollectAMessageOnlyWhenEveryDeviceOpens) {
    pwr::InputMsg* usable = message("ANY", {"POLL"}, 1);
    usable->addOperation(new MSROperation(0x10));
    usable->addOperation(new MMIOOperation(0x1234));
    EXPECT_TRUE(collector.canCollectMessage(usable));
    pwr::InputMsg* beyond = message("ANY", {"POLL"}, 2);
    beyond->addOperation(new MSROperation(0x10));
    // The device file ends at 0x3000, so this one register cannot be mapped. It rules out the
    // whole message although the MSR beside it is available.
    beyond->addOperation(new MMIOOperation(0x9000));
    EXPECT_FALSE(collector.canCollectMessage(beyond));
}

// The warning of a telemetry read without its sample names the message's feature.
TEST_F(UserHardwareCollector, CannotCollectATelemetryReadWithoutItsSampleAndSaysForWhichFeature) {
    pwr::InputMsg* msg = message("ANY", {"POLL"}, 3);
    // Sets the name that the warning has to quote. The operation lacks only its sample; endpoint
    // and GUID are those of the existing endpoint.
    msg->setSwitchName("pkg-power");
    auto* telemetry = new AggrTelemOperation;
    telemetry->setEndpointGUID(0x1A2B3C4D);
    telemetry->setEndpointId(0);
    msg->addOperation(telemetry);
    EXPECT_FALSE(collector.canCollectMessage(msg));
    EXPECT_NE(env.error.all().find("Feature 'pkg-power' will not be collected"), std::string::npos)
        << env.error.all();
}

// A message whose operation list holds no operation object is refused, never
// dereferenced; the other messages are still collected.
TEST_F(UserHardwareCollector, AMissingOperationObjectIsRefused) {
    // The valid first operation makes sure that the message is refused as a whole: no record of it
    // may appear, not even one with the MSR alone.
    pwr::InputMsg* broken = message("0", {"BEGIN", "END"}, 1);
    broken->addOperation(new MSROperation(0x10));
    broken->addOperation(nullptr);
    CollectorPlugin::Results results;
    EXPECT_EQ(collector.doImmediateRead(broken, results), 1);
    // The cast picks the overload for a single operation, as a bare null pointer does not say
    // which kind of object is meant.
    EXPECT_EQ(collector.doImmediateRead(static_cast<pwr::Operation*>(nullptr), "0"), 1);
    message("1", {"BEGIN", "END"}, 2)->addOperation(new MSROperation(0x10));
    // One refused message does not fail the configuration as long as another one can be read, here
    // on the other CPU.
    EXPECT_EQ(configure(), 1);
    collector.startCollection();
    collector.stopCollection();
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollection(data), 0);
    std::ifstream in(data.filePath, std::ios::binary);
    const std::vector<Record> written = records(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ASSERT_FALSE(written.empty());
    for (const Record& record : written) EXPECT_EQ(record.header.msgId, 2);
    fs::remove(data.filePath);
}

// The record files of this process's readers that are still open.
size_t openReaderFiles() {
    // The reader files carry the process id in their names, so files of other processes or of
    // earlier runs are not counted.
    const std::string marker = "_halv_" + std::to_string(getpid()) + "_";
    size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Each entry is a link to the open file. The form with an error code is used because an
        // entry that cannot be resolved should be skipped, not end the test with an exception.
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().find(marker) != std::string::npos) ++count;
    }
    return count;
}

// The readers keep their record files through finalisation; they go with the collector.
TEST_F(UserHardwareCollector, ReaderFilesGoWithTheCollectorNotAtFinalisation) {
    message("ALL", {"BEGIN", "END"}, 1)->addOperation(new MSROperation(0x10));
    // Counting against a starting value keeps the test independent of reader files that are open
    // for other reasons.
    const size_t before = openReaderFiles();
    // A collector of its own, so that the test can destroy it while the fixture and its devices
    // are still there.
    auto owned = std::make_unique<HXUserHardwareCollector>(driver);
    std::vector<pwr::Metadata*> metadata;
    ASSERT_EQ(owned->configure(all(), system, metadata, dir, "", false, {}, {}, 0), 1);
    ASSERT_EQ(owned->startCollection(), 0);
    ASSERT_EQ(owned->stopCollection(), 0);
    CollectionData data;
    ASSERT_EQ(owned->finalizeCollection(data), 0);
    // The finalization has already joined the records into the temp file, yet both readers still
    // hold their own files.
    EXPECT_EQ(openReaderFiles(), before + 2);  // one per CPU
    owned.reset();
    EXPECT_EQ(openReaderFiles(), before);
    fs::remove(data.filePath);
}

// A stream whose writes fail without setting errno.
ssize_t refuseWrite(void*, const char*, size_t) { return -1; }

// A write that fails is reported as a failure (the stream may count the bytes
// as written and only mark its error), with its own error, never with an errno
// left over from an earlier call.
TEST_F(UserHardwareCollector, AFailedCopyOfTheRecordsIsNotReportedWithAStaleError) {
    hxuser::Reader reader(0);
    MSROperation msr(0x10);
    std::vector<std::unique_ptr<hxuser::HWResource>> resources;
    resources.push_back(hxuser::HWResource::getSourceForOp(&msr, 0, "tsc"));
    ASSERT_NE(resources.front(), nullptr);
    hx_driver_msg header{};
    // One MSR gives 8 bytes. The header has to announce exactly what the resources deliver, since
    // readers of the file step over the payload by this length.
    header.payloadLength = 8;
    // The third argument is a set of bits, one per trigger. With only the POLL bit set, the POLL
    // action below produces the one record that is to be copied.
    reader.addMessage(std::make_unique<hxuser::Message>(header, std::move(resources), 1u << hxuser::READ_POLL, "tsc"));
    ASSERT_EQ(reader.initialize(), 0);
    ASSERT_EQ(reader.execute(hxuser::READ_POLL), 0);
    ASSERT_GT(reader.recordBytes(), 0u);
    cookie_io_functions_t functions{};
    functions.write = refuseWrite;
    FILE* refusing = fopencookie(nullptr, "w", functions);
    ASSERT_NE(refusing, nullptr);
    // Without a buffer the refused write happens during the copy itself. With one, the bytes could
    // wait there and the failure would show only when the stream is closed.
    ASSERT_EQ(setvbuf(refusing, nullptr, _IONBF, 0), 0);
    // Plants an old error that the failing stream does not overwrite. Were errno passed on
    // unchecked, the result would be -EAGAIN instead of -EIO.
    errno = EAGAIN;
    EXPECT_EQ(reader.appendResults(refusing), -EIO);
    fclose(refusing);
}

// A finalisation whose records cannot be copied behind the descriptor fails at
// once and leaves the temp file as it stands. The records (one of just over a
// stdio buffer) fit the file-size limit in the reader's file, not behind the
// descriptor's room.
TEST_F(UserHardwareCollector, AFailedCopyOfTheRecordsLeavesTheTempFile) {
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    // The stdio buffer of the temp file, as glibc sizes it.
    const size_t block = info.st_blksize > 0 ? std::min<size_t>(info.st_blksize, BUFSIZ) : BUFSIZ;
    // Picks the smallest number of 8-byte reads that makes the record exceed one buffer, so that
    // bytes reach the file during the copy. With a buffer of 4096 and a header of 15 bytes, 4081 /
    // 8 is 510, plus 1 is 511, and the record has 15 + 4088 = 4103 bytes.
    const size_t reads = (block - pwr::c_recordHeaderSize) / 8 + 1;
    const size_t recordSize = pwr::c_recordHeaderSize + 8 * reads;
    ASSERT_LT(recordSize, block + pwr::c_collectionDescriptorSize);
    pwr::InputMsg* big = message("0", {"BEGIN"}, 1);
    for (size_t i = 0; i < reads; ++i) big->addOperation(new MSROperation(0x10));
    pid_t child = 0;
    // The limit applies to a whole process, hence the child. It leaves one byte more than the
    // record needs in the reader's own file, which is too little once the descriptor's room comes
    // before the record. The return codes name the stage that went wrong: 1 for the collection, 2
    // for a finalization that did not fail, 3 for the number of temp files.
    hxtest::runUnderFileSizeLimit(
        recordSize + 1,
        [&] {
            if (configure() != 1 || collector.startCollection() != 0 || collector.stopCollection() != 0) return 1;
            CollectionData data;
            if (collector.finalizeCollection(data) != 1) return 2;
            return hxtest::filesStartingWith(dir, HXUserHardwareCollector::c_tempName).size() == 1 ? 0 : 3;
        },
        &child);
    // Counted again from the parent, after the child has run: the file is also still there once
    // the process that wrote it is gone.
    EXPECT_EQ(hxtest::filesStartingWith(dir, HXUserHardwareCollector::c_tempName).size(), 1u);
}

// The order counts: the test treats FinalizedUnconfigured and everything after it as cases that
// end with a failing finalization. A new situation of another kind belongs before it.
enum class Situation {
    OutputFolderMissing,
    DeviceMemoryMissing,
    ImmediateDeviceMissing,
    HeaderRefused,
    PayloadRefused,
    FinalizedUnconfigured,
    FinalizedAfterADryRun,
    FinalizedAfterAFailedConfigure,
    FinalizedTwice
};

struct TextCase {
    const char* name;
    Situation situation;
    std::string text;  // "<dir>" stands for the collector's temp folder
    int level;         // 1 on the error logger, 2 on the output logger
    // An exact number, not a minimum: a line logged once too often fails the case as well.
    size_t times;
};

// A finalisation without an open output file (its descriptor is -1).
const char* const c_noOffset = "2WARNING: lseek error while getting current offset: errnum=9: Bad file descriptor\n";

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

class UserHardwareCollectorTexts : public UserHardwareCollector, public ::testing::WithParamInterface<TextCase> {
protected:
    // 0 when the line was logged as often as expected, at its level only.
    int check(const std::string& text) const {
        // Picks the logger that should hold the line and the one that must not. A line that
        // appears at the wrong level fails even if its text is right.
        const TextCase& c = GetParam();
        const std::string& at = c.level == 1 ? env.error.all() : env.output.all();
        const std::string& other = c.level == 1 ? env.output.all() : env.error.all();
        if (occurrences(at, text) == c.times && occurrences(other, text) == 0) return 0;
        // Also runs inside a child process, where a failed expectation would not reach the
        // parent's test result. The details therefore go to stderr and the verdict is the return
        // value.
        std::fprintf(stderr, "expected %zu times: %s\nat its level:\n%s\nelsewhere:\n%s\n", c.times, text.c_str(),
                     at.c_str(), other.c_str());
        return 1;
    }
    // Runs a reader's BEGIN action, in a child whose files are limited to `bytes`
    // (the reader's file is its own: a file of the parent is silenced in a child).
    void executeUnderLimit(rlim_t bytes) {
        pid_t child = 0;
        hxtest::runUnderFileSizeLimit(
            bytes,
            [&] {
                // Made inside the child, so that its record file is created and written under the
                // limit. The child returns 0 when result and log text are right, 1 when either is
                // wrong and 2 when the reader could not even be initialized.
                hxuser::Reader reader(0);
                std::vector<std::unique_ptr<hxuser::HWResource>> resources;
                MSROperation msr(0x10);
                resources.push_back(hxuser::HWResource::getSourceForOp(&msr, 0, "tsc"));
                hx_driver_msg header{};
                header.payloadLength = 8;
                reader.addMessage(std::make_unique<hxuser::Message>(header, std::move(resources), 1u, "tsc"));
                if (reader.initialize() != 0) return 2;
                // The caller gets the general -EIO (-5), whereas the log line names the actual
                // cause, error 27 for a file that has grown too large.
                return reader.execute(hxuser::READ_BEGIN) == -5 ? check(GetParam().text) : 1;
            },
            &child);
    }
};

TEST_P(UserHardwareCollectorTexts, AreLoggedWithTheirLevel) {
    const TextCase& c = GetParam();
    std::string text = c.text;
    // The temp folder is known only at run time, so the placeholder in the expected text is filled
    // in here. The folder's name already ends with a slash.
    const size_t folder = text.find("<dir>");
    if (folder != std::string::npos) text.replace(folder, 5, dir);
    switch (c.situation) {
        case Situation::OutputFolderMissing: {
            // The device is usable, so it is the missing output folder alone that makes the
            // configuration fail.
            message("0", {"BEGIN"}, 1)->addOperation(new MSROperation(0x10));
            std::vector<pwr::Metadata*> metadata;
            EXPECT_EQ(collector.configure(all(), system, metadata, dir + "missing/", "", false, {}, {}, 0), -1);
            break;
        }
        case Situation::DeviceMemoryMissing: {
            // Only the memory device is removed. Creating the resource still succeeds, as the
            // address is given directly, and the failure comes with initialize().
            hxtest::FakeTree().remove("dev/mem");
            MMIOOperation mmio(0x1234);
            auto resource = hxuser::HWResource::getSourceForOp(&mmio, 0, "f");
            ASSERT_TRUE(resource);
            EXPECT_EQ(resource->initialize(), 1);
            break;
        }
        case Situation::ImmediateDeviceMissing: {
            MSROperation msr(0x10);
            // CPU 5 has no MSR device file, so the read fails while its connection is being set
            // up.
            EXPECT_EQ(collector.doImmediateRead(&msr, "5"), 1);
            break;
        }
        case Situation::HeaderRefused:
            // With no byte allowed, already the header is refused. The text was checked in the
            // child, where it was logged, so the common check at the end must be skipped: the
            // parent's log does not have it.
            executeUnderLimit(0);
            return;
        case Situation::PayloadRefused:
            // The header fits exactly and the first byte of the payload goes over the limit, which
            // separates this message from the one for the header.
            executeUnderLimit(pwr::c_recordHeaderSize);
            return;
        case Situation::FinalizedUnconfigured:
            break;
        case Situation::FinalizedAfterADryRun: {
            message("ANY", {"POLL"}, 1)->addOperation(new MSROperation(0x10));
            std::vector<pwr::Metadata*> metadata;
            ASSERT_EQ(collector.configure(all(), system, metadata, dir, "", false, {}, {{1, "x"}}, 0), 0);
            break;
        }
        case Situation::FinalizedAfterAFailedConfigure:
            message("ANY", {"POLL"}, 1)->addOperation(new MSROperation(0x10));
            // The only message loses its device, so configure() gives up, and the finalization
            // that follows has no output file to work on.
            hxtest::FakeTree().remove("dev");
            ASSERT_EQ(configure(), -1);
            break;
        // The first finalization succeeds and uses up the output file; the second then has to fail
        // like one without any configuration.
        case Situation::FinalizedTwice: {
            message("0", {"BEGIN"}, 1)->addOperation(new MSROperation(0x10));
            ASSERT_EQ(configure(), 1);
            ASSERT_EQ(collector.startCollection(), 0);
            ASSERT_EQ(collector.stopCollection(), 0);
            CollectionData first;
            ASSERT_EQ(collector.finalizeCollection(first), 0);
            fs::remove(first.filePath);
            break;
        }
    }
    // Relies on the order of the enumerators: all finalization cases come last.
    if (c.situation >= Situation::FinalizedUnconfigured) {
        // Without an output file there is no offset to take: the finalisation fails.
        CollectionData data;
        EXPECT_EQ(collector.finalizeCollection(data), 1);
        // A failed finalization must not hand out a path, since the caller would take it for a
        // finished result.
        EXPECT_TRUE(data.filePath.empty());
    }
    EXPECT_EQ(check(text), 0) << "error logger:\n" << env.error.all() << "output logger:\n" << env.output.all();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UserHardwareCollectorTexts,
    ::testing::Values(
        TextCase{"OutputFolderMissing", Situation::OutputFolderMissing,
                 "WARNING: Couldn't open output path <dir>missing/HXUserHardwareCollector_tmp in non-kernel collector: "
                 "No such file or directory\n",
                 2, 1},
        TextCase{"DeviceMemoryMissing", Situation::DeviceMemoryMissing,
                 "WARNING: couldn't open file /dev/mem (No such file or directory); MMIO reads NOT possible!\n", 2, 2},
        TextCase{"ImmediateDeviceMissing", Situation::ImmediateDeviceMissing,
                 "WARNING: couldn't initialize message: Unknown error -1\n", 2, 1},
        TextCase{"HeaderRefused", Situation::HeaderRefused,
                 "2WARNING: write error while writing header to temp file: errnum=27: File too large\n", 2, 1},
        TextCase{"PayloadRefused", Situation::PayloadRefused,
                 "2WARNING: write error while writing payload to temp file: errnum=27: File too large\n", 2, 1},
        TextCase{"FinalizedUnconfigured", Situation::FinalizedUnconfigured, c_noOffset, 2, 1},
        TextCase{"FinalizedAfterADryRun", Situation::FinalizedAfterADryRun, c_noOffset, 2, 1},
        TextCase{"FinalizedAfterAFailedConfigure", Situation::FinalizedAfterAFailedConfigure, c_noOffset, 2, 1},
        TextCase{"FinalizedTwice", Situation::FinalizedTwice, c_noOffset, 2, 1}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

struct CPUCase {
    const char* name;
    const char* selection;
    bool msr;  // else a PCI register
    int result;
    // Compared even when the read fails: the operation's buffer then stays empty and the value 0.
    uint64_t value;
    const char* warning;
};

class ImmediateCPUSelections : public UserHardwareCollector, public ::testing::WithParamInterface<CPUCase> {};

// "ANY" is CPU 0, "ALL" is refused, any other text is the CPU the parser reads
// from it (its error value for a text that is no number, a CPU that only an
// MSR refuses).
TEST_P(ImmediateCPUSelections, PickTheCPUOfTheRead) {
    // Register 0x611 differs between the CPUs, so the value proves which one was read: 0xAAAA for
    // CPU 0, 0xBBBB for CPU 1. The PCI register is the same for all CPUs, which is why a
    // meaningless selection does no harm there.
    const CPUCase c = GetParam();
    std::unique_ptr<HWOperation> operation;
    if (c.msr) {
        operation = std::make_unique<MSROperation>(0x611);
    } else {
        auto pci = std::make_unique<PCIOperation>();
        pci->set("BUS", "0x14");
        pci->set("DEVICE", "2");
        pci->set("FUNCTION", "0");
        pci->set("OFFSET", "0x40");
        operation = std::move(pci);
    }
    EXPECT_EQ(collector.doImmediateRead(operation.get(), c.selection), c.result);
    uint64_t value = 0;
    const auto& read = operation->valueBuffer();
    // A PCI read fills 4 bytes, an MSR read 8. Copying no more than is there, into a zeroed value,
    // lets both be compared in the same way.
    if (!read.empty()) std::memcpy(&value, read.data(), std::min<size_t>(read.size(), sizeof(value)));
    EXPECT_EQ(value, c.value);
    EXPECT_TRUE(hxtest::logShows(env.output.all(), c.warning, "WARNING"));
}

INSTANTIATE_TEST_SUITE_P(
    Selections, ImmediateCPUSelections,
    ::testing::Values(CPUCase{"Any", "ANY", true, 0, 0xAAAA, ""}, CPUCase{"Number", "1", true, 0, 0xBBBB, ""},
                      CPUCase{"All", "ALL", true, 1, 0, "WARNING: \"ALL\" not an allowed cpu  mask for immediate I/O!\n"},
                      CPUCase{"TextOnAnMSR", "x", true, 1, 0,
                              "WARNING: invalid cpu -3 -- CANNOT open connection to msr driver!\n"},
                      CPUCase{"TextOnPCI", "x", false, 0, 0x8086, ""}),
    [](const ::testing::TestParamInfo<CPUCase>& info) { return std::string(info.param.name); });

TEST_F(UserHardwareCollector, ImmediateReadsFillTheOperationAndMessageReadsGiveTexts) {
    MSROperation msr(0x611);
    ASSERT_EQ(collector.doImmediateRead(&msr, "1"), 0);
    EXPECT_EQ(msr.valueBuffer().size(), 8u);
    uint64_t value = 0;
    std::memcpy(&value, msr.valueBuffer().data(), 8);
    EXPECT_EQ(value, 0xBBBBu);

    MSROperation untouched(0x10);
    EXPECT_EQ(collector.doImmediateRead(&untouched, "ALL"), 1);
    // The selection is refused before anything is read, so the operation's buffer is not touched.
    EXPECT_TRUE(untouched.valueBuffer().empty());
    EXPECT_NE(env.output.all().find("\"ALL\" not an allowed cpu  mask for immediate I/O!"), std::string::npos);

    pwr::InputMsg* msg = message("ANY", {}, 1);
    auto* pci = new PCIOperation;
    // The function is left out here and the read still reaches the register of function 0.
    pci->set("BUS", "0x14");
    pci->set("DEVICE", "2");
    pci->set("OFFSET", "0x40");
    msg->addOperation(pci);
    msg->addOperation(new MSROperation(0x10));
    auto* odd = new MSROperation(0x10);
    // Register values of 3 bytes are not supported. The operation comes last to show that the
    // results gathered before a failure are kept.
    odd->setSize(3);
    msg->addOperation(odd);
    CollectorPlugin::Results results;
    EXPECT_EQ(collector.doImmediateRead(msg, results), 1);
    ASSERT_EQ(results.size(), 2u);
    // Texts are decimal: 0x8086 is 32902.
    EXPECT_EQ(results[0].second, "32902");
    EXPECT_EQ(results[1].second, "1000");
    EXPECT_NE(env.output.all().find("unsupported operation size 3"), std::string::npos);
}

TEST_F(UserHardwareCollector, ImmediateWritesReachTheRegisterAndStopAtTheFirstFailure) {
    // The operation has a register but no VALUE, which a write needs; it fails with a warning
    // instead of writing a default.
    MSROperation noValue(0x10);
    EXPECT_EQ(collector.doImmediateWrite(&noValue, "ANY"), 1);
    EXPECT_NE(env.output.all().find("no value to write"), std::string::npos);

    pwr::InputMsg* msg = message("1", {}, 1);
    auto* first = new MSROperation(0x10);
    first->set("VALUE", "77");
    msg->addOperation(first);
    // Telemetry cannot be written, so this operation fails although its value, endpoint and sample
    // are all set.
    auto* telemetry = new AggrTelemOperation;
    telemetry->setEndpointGUID(0x1A2B3C4D);
    telemetry->setEndpointId(0);
    telemetry->setSampleID(1);
    telemetry->set("VALUE", "5");
    msg->addOperation(telemetry);
    auto* never = new MSROperation(0x611);
    never->set("VALUE", "9");
    msg->addOperation(never);
    EXPECT_EQ(collector.doImmediateWrite(msg), 1);
    // Nothing is rolled back: the write before the failure stays in CPU 1's register, while the
    // one after it is never tried and 0x611 keeps its old value.
    EXPECT_EQ(hxtest::peekFile(hxtest::msrPath(1), 0x10, 8), 77u);
    EXPECT_EQ(hxtest::peekFile(hxtest::msrPath(1), 0x611, 8), 0xBBBBu);
    EXPECT_NE(env.output.all().find("couldn't perform write for operation AGGR-TELEM"), std::string::npos);

    auto* masked = new PCIOperation;
    masked->set("BUS", "0x14");
    masked->set("DEVICE", "2");
    masked->set("OFFSET", "0x40");
    masked->set("VALUE-MASK", "0xFF");
    masked->set("VALUE", "0x12345678");
    // No message takes this operation over, so the test has to own it.
    std::unique_ptr<pwr::Operation> owner(masked);
    EXPECT_EQ(collector.doImmediateWrite(masked, "ANY"), 0);
    // Only the low byte is replaced: 0x8086 without its low byte is 0x8000, and 0x12345678
    // contributes 0x78, which makes 0x8078.
    EXPECT_EQ(hxtest::peekFile(hxtest::pciConfigPath(0x14, 2, 0), 0x40), 0x8078u);
}

// A signal that ends the process, while its readers collect, removes the temp file.
class UserHardwareCollectorSignal : public UserHardwareCollector, public ::testing::WithParamInterface<int> {};

TEST_P(UserHardwareCollectorSignal, EndingSignalRemovesTheTempFile) {
    // The END trigger is never reached: the signal arrives after start and one poll, while the
    // readers are still active and the temp file is there to be removed.
    message("ALL", {"BEGIN", "POLL", "END"}, 1)->addOperation(new MSROperation(0x10));
    hxtest::expectSignalRemovesFile(dir, HXUserHardwareCollector::c_tempName, GetParam(), [&] {
        // A false result says that the collection did not get under way, in which case there would
        // be no temp file whose removal could be observed.
        return configure() == 1 && collector.startCollection() == 0 && collector.pollCollection() == 0;
    });
}

INSTANTIATE_TEST_SUITE_P(Signals, UserHardwareCollectorSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         hxtest::signalName);

}  // namespace
