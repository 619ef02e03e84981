/*
 * Tests the register resources, one kind at a time, against device files laid out in a fake dev
 * and sys tree. A test writes known bytes into such a file, creates the resource for an operation
 * through the fixture's factory helper, initializes it, then reads or writes and checks return
 * codes, file bytes or log text. The privilege check and the descriptor caches are process-wide,
 * so the fixture puts them back after each test. Creation and initialization fail in different
 * ways: creation gives a null pointer, initialization returns 1.
 */
#include "userhw/hw_resources.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "environment/plugin_environment.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "pmt/aggr_telem_operation.h"
#include "userhw/userhw_test_util.h"

namespace {

using hxuser::HWResource;

bool privileged() { return true; }

// Replaces the privilege check for the length of a test, so that resources can be created without
// root, and puts the previous check back afterwards.
class HWResources : public ::testing::Test {
protected:
    void SetUp() override { previous = hxuser::setPrivilegeCheck(&privileged); }
    void TearDown() override {
        hxuser::setPrivilegeCheck(previous);
        // The caches hold descriptors open beyond the life of the resources and even of the files.
        // Left filled, they would let the next test read the deleted device file of this one.
        hxuser::MSRResource::cache().clear();
        hxuser::PMTResource::cache().clear();
        for (const char* dir : {"dev", "sys"}) hxtest::FakeTree().remove(dir);
    }
    // Gives null when the operation is refused. The device itself is opened later, by
    // initialize(), so a missing device file does not show here.
    static std::unique_ptr<HWResource> make(const pwr::Operation& operation, int cpu = 0) {
        return HWResource::getSourceForOp(&operation, cpu, "feature");
    }
    hxtest::ScopedEnvironment env{2};
    hxuser::PrivilegeCheck previous = nullptr;
};

uint64_t readValue(HWResource& resource) {
    // Registers may be 4 or 8 bytes wide. Starting from zero leaves the upper half of the value
    // defined when only 4 bytes are read.
    uint64_t value = 0;
    EXPECT_EQ(resource.read(reinterpret_cast<char*>(&value)), static_cast<int>(resource.getSize()));
    return value;
}

// CPU 0 has its file at the first path that is tried, CPU 1 only at the second one. The two
// registers hold different values, so a resource that opened the wrong CPU's file would be
// noticed.
TEST_F(HWResources, MSRReadsAtTheAddressAndFallsBackToTheSecondDevicePath) {
    hxtest::makeSizedFile(hxtest::msrPath(0), 0x700);
    hxtest::pokeFile(hxtest::msrPath(0), 0x611, 0x1122334455667788ULL);
    hxtest::makeSizedFile("dev/msr1", 0x700);
    hxtest::pokeFile("dev/msr1", 0x611, 42);

    auto first = make(MSROperation(0x611), 0);
    auto second = make(MSROperation(0x611), 1);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->initialize(), 0);
    ASSERT_EQ(second->initialize(), 0);
    EXPECT_EQ(readValue(*first), 0x1122334455667788ULL);
    EXPECT_EQ(readValue(*second), 42u);
    EXPECT_NE(env.output.all().find("trying alternate path"), std::string::npos);
}

TEST_F(HWResources, MSRReadPastTheEndOfTheDeviceIsAnErrorNotStaleBytes) {
    // An 8-byte read at 0x611 needs the bytes up to 0x618, but a file of 0x614 bytes ends with
    // 0x613. The read comes back short, which has to surface as -EIO rather than as a partly
    // filled value.
    hxtest::makeSizedFile(hxtest::msrPath(0), 0x614);  // ends 4 bytes into the register
    auto resource = make(MSROperation(0x611));
    ASSERT_EQ(resource->initialize(), 0);
    uint64_t value = 0xAAAAAAAAAAAAAAAAULL;
    EXPECT_EQ(resource->read(reinterpret_cast<char*>(&value)), -EIO);
}

// The cache keeps the descriptor open after the last resource let it go: a
// later resource reuses it, even once the device path is gone.
TEST_F(HWResources, MSRResourcesOfOneCPUShareOneDescriptorThatTheCacheKeeps) {
    hxtest::makeSizedFile(hxtest::msrPath(0), 0x700);
    hxtest::pokeFile(hxtest::msrPath(0), 0x10, 7);
    auto a = make(MSROperation(0x10));
    auto b = make(MSROperation(0x10));
    ASSERT_EQ(a->initialize(), 0);
    ASSERT_EQ(b->initialize(), 0);
    const std::shared_ptr<hxuser::FD> shared = hxuser::MSRResource::cache().get(0);
    // The four owners are the cache, the two initialized resources and the local pointer of this
    // test. Once one resource is destroyed and the other finalized, the cache and the local
    // pointer remain, hence 2 further down.
    EXPECT_EQ(shared.use_count(), 4);
    a.reset();
    EXPECT_EQ(readValue(*b), 7u);
    b->finalize();
    EXPECT_EQ(shared.use_count(), 2);

    hxtest::FakeTree().remove("dev");
    auto later = make(MSROperation(0x10));
    ASSERT_EQ(later->initialize(), 0);
    EXPECT_EQ(readValue(*later), 7u);
}

TEST_F(HWResources, MSRWithoutDeviceFailsToInitialize) {
    auto resource = make(MSROperation(0x10), 3);
    ASSERT_TRUE(resource);
    // CPU 3 has no device file at either path. The resource exists all the same, and only opening
    // its device fails.
    EXPECT_EQ(resource->initialize(), 1);
    EXPECT_NE(env.output.all().find("MSR reads NOT possible"), std::string::npos);
}

// Builds the operation from texts, as its parameters are set by name. The numbers may be
// hexadecimal or decimal: the bus is given as 0x14, the offset in decimal. Without a mask the
// whole register is meant.
PCIOperation pciOperation(unsigned offset, const char* mask = nullptr) {
    PCIOperation operation;
    operation.set("BUS", "0x14");
    operation.set("DEVICE", "2");
    operation.set("FUNCTION", "0");
    operation.set("OFFSET", std::to_string(offset));
    if (mask != nullptr) operation.set("VALUE-MASK", mask);
    return operation;
}

TEST_F(HWResources, PCIMaskedWriteChangesOnlyTheMaskedBits) {
    const std::string config = hxtest::pciConfigPath(0x14, 2, 0);
    hxtest::makeSizedFile(config, 4096);
    hxtest::pokeFile(config, 0x40, 0xAABBCCDD, 4);
    auto resource = make(pciOperation(0x40, "0x0000FF00"));
    ASSERT_EQ(resource->initialize(), 0);
    // A write needs a value set beforehand; without one it returns -1 and leaves the register
    // alone.
    EXPECT_EQ(resource->write(), -1);  // nothing to write yet
    EXPECT_EQ(hxtest::peekFile(config, 0x40), 0xAABBCCDDu);
    // The write merges the new value into the old one: 0xAABBCCDD without the bits of 0x0000FF00
    // is 0xAABB00DD, and 0x11223344 contributes 0x00003300, which gives 0xAABB33DD.
    resource->setValueToWrite(0x11223344);
    EXPECT_EQ(resource->write(), 4);
    EXPECT_EQ(hxtest::peekFile(config, 0x40), 0xAABB33DDu);
    EXPECT_EQ(readValue(*resource), 0xAABB33DDu);
}

TEST_F(HWResources, ConfigDBReadGoesThroughTheHostBridgeWindow) {
    const std::string config = hxtest::pciConfigPath(0, 0, 0);
    hxtest::makeSizedFile(config, 4096);
    hxtest::pokeFile(config, 0xD4, 0x5A5A5A5A, 4);
    CONFIGDBOperation operation;
    operation.set("PORT", "0x04");
    operation.set("OFFSET", "0x10");
    auto resource = make(operation);
    ASSERT_TRUE(resource);
    ASSERT_EQ(resource->initialize(), 0);
    EXPECT_EQ(readValue(*resource), 0x5A5A5A5Au);
    // The read first writes a control word to 0xD0 and then takes the data from 0xD4. The word
    // carries port 0x04 in bits 16 to 23 and offset 0x10 in bits 8 to 15.
    EXPECT_EQ(hxtest::peekFile(config, 0xD0), 0x100410F0u);
}

TEST_F(HWResources, MMIOMapsThePagesOfTheRegisterAndRefusesAddressesPastTheDevice) {
    hxtest::makeSizedFile("dev/mem", 0x3000);
    hxtest::pokeFile("dev/mem", 0x1234, 0xCAFEF00D, 4);
    auto resource = make(MMIOOperation(0x1234));
    ASSERT_EQ(resource->initialize(), 0);
    // A mapping has to start on a page boundary, here 0x1000. The register lies 0x234 bytes into
    // that page and is 4 bytes wide, so 0x238 bytes are mapped.
    EXPECT_EQ(static_cast<hxuser::MMIOResource&>(*resource).getMappingLength(), 0x238u);
    EXPECT_EQ(readValue(*resource), 0xCAFEF00Du);
    resource->setValueToWrite(0x12345678);
    EXPECT_EQ(resource->write(), 4);
    resource->finalize();
    EXPECT_EQ(hxtest::peekFile("dev/mem", 0x1234), 0x12345678u);

    // The first address lies inside the device of 0x3000 bytes, but its 4 bytes would end at
    // 0x3002; the second lies wholly outside. Both must be refused, since touching a mapped page
    // beyond the end of a file raises a bus error.
    for (const uint64_t address : {0x2FFEull, 0x5000ull}) {
        auto outside = make(MMIOOperation(address));
        EXPECT_EQ(outside->initialize(), 1) << address;
        EXPECT_FALSE(outside->canCollect());
    }
}

TEST_F(HWResources, MMIOFindsItsAddressThroughAPCIBar) {
    const std::string config = hxtest::pciConfigPath(0, 0x1f, 2);
    hxtest::makeSizedFile(config, 4096);
    hxtest::pokeFile(config, 0x10, 0x2004, 4);
    hxtest::makeSizedFile("dev/mem", 0x3000);
    hxtest::pokeFile("dev/mem", 0x2010, 99, 4);
    MMIOOperation operation;
    operation.set("BUS", "0");
    operation.set("DEVICE", "0x1f");
    operation.set("FUNCTION", "2");
    operation.set("BAR-OFFSET", "0x10");
    operation.set("ADDR-MASK", "0xFFFFFFF0");
    operation.set("ADDR-OFFSET", "0x10");
    auto resource = make(operation);
    ASSERT_TRUE(resource);
    // The address is known before initialize(), so the base register is read while the resource is
    // created: 0x2004 masked with 0xFFFFFFF0 is 0x2000, and the offset 0x10 makes it 0x2010.
    EXPECT_EQ(static_cast<hxuser::MMIOResource&>(*resource).getPhysicalAddress(), 0x2010u);
    ASSERT_EQ(resource->initialize(), 0);
    EXPECT_EQ(readValue(*resource), 99u);

    MMIOOperation incomplete;
    // A bus alone does not locate a base register, so no address can be derived and creation
    // fails.
    incomplete.set("BUS", "0");
    EXPECT_EQ(make(incomplete), nullptr);
}

TEST_F(HWResources, DiscoveryRegistersContiguousEndpointsWithTheirPCILocation) {
    hxtest::addEndpoint(1, 0x1A2B3C4D, 64, "0000:00:0a.0");
    hxtest::addEndpoint(2, 0x00000042, 32, "0000:80:1f.3");
    hxtest::addEndpoint(4, 0x00000043, 32, "0000:00:0b.0");  // after a gap: not found
    // Replaces the uevent file of the second endpoint's device with one that lacks the slot name.
    // The endpoint is still registered, with location 0.
    hxtest::FakeTree().addFile("sys/devices/pci0000:00/0000:80:1f.3/uevent", "DRIVER=x\n");
    PluginEnvironment environment;
    environment.debugLevel = 0;
    // Discovery fills the environment behind the global pointer. The pointer is put back before
    // the first ASSERT, because a failing ASSERT leaves the function and would leave it aimed at a
    // destroyed local.
    PluginEnvironment* saved = g_pluginEnvironment;
    g_pluginEnvironment = &environment;
    hxuser::PMTResource::discoverPMTEndpoints();
    g_pluginEnvironment = saved;
    ASSERT_EQ(environment.pmtEndpointInfo.size(), 2u);
    const _hx_aggregator_info first = environment.pmtEndpointInfo.at(1);
    const _hx_aggregator_info second = environment.pmtEndpointInfo.at(2);
    EXPECT_EQ(uint32_t{first.guid}, 0x1A2B3C4Du);
    EXPECT_EQ(uint32_t{first.size}, 64u);
    EXPECT_EQ(uint16_t{first.pciLocation}, 0x0A00u);
    EXPECT_EQ(uint16_t{second.pciLocation}, 0u);  // uevent without a slot name
}

struct SampleCase {
    const char* name;
    bool known;  // the environment holds the endpoint (size 16)
    unsigned sample;
    // What read() returns: the 8 bytes of a sample or a negative error number.
    int result;
};

class TelemetrySamples : public HWResources, public ::testing::WithParamInterface<SampleCase> {};

// A sample that starts beyond the endpoint size is refused before any read; a
// known endpoint's size bounds it, an unknown endpoint counts as size 0.
TEST_P(TelemetrySamples, AreBoundedByTheEndpointSize) {
    // Sample n starts at byte 8 * n, and only this start is compared with the size. With size 16,
    // sample 2 starts at 16 and is read from the 24-byte file, while sample 3 starts at 24 and
    // gives -ERANGE. With size 0 only sample 0 passes.
    const SampleCase c = GetParam();
    hxtest::addEndpoint(0, 0x1A2B3C4D, 24, "0000:00:0a.0");
    hxtest::pokeFile(hxtest::endpointTelem(0, "0000:00:0a.0"), 0, 0x1111111111111111ULL);
    hxtest::pokeFile(hxtest::endpointTelem(0, "0000:00:0a.0"), 8, 0x0102030405060708ULL);
    hxtest::pokeFile(hxtest::endpointTelem(0, "0000:00:0a.0"), 16, 0x2222222222222222ULL);
    if (c.known) env.env.pmtEndpointInfo[0] = _hx_aggregator_info{0, 0x1A2B3C4D, 16, 0, 0x0A00, 0};
    AggrTelemOperation operation;
    operation.setEndpointGUID(0x1A2B3C4D);
    operation.setEndpointId(0);
    operation.setSampleID(c.sample);
    auto resource = make(operation);
    ASSERT_TRUE(resource);
    ASSERT_EQ(resource->initialize(), 0);
    uint64_t value = 0;
    EXPECT_EQ(resource->read(reinterpret_cast<char*>(&value)), c.result);
    const uint64_t samples[] = {0x1111111111111111ULL, 0x0102030405060708ULL, 0x2222222222222222ULL};
    // Also keeps the index inside the array: sample 3 has no entry there and occurs only with an
    // error result.
    if (c.result > 0) {
        EXPECT_EQ(value, samples[c.sample]);
    }
    EXPECT_EQ(resource->write(), -ENOSYS);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, TelemetrySamples,
                         ::testing::Values(SampleCase{"KnownFirst", true, 0, 8}, SampleCase{"KnownInside", true, 1, 8},
                                           SampleCase{"KnownAtTheEnd", true, 2, 8},
                                           SampleCase{"KnownBeyond", true, 3, -ERANGE},
                                           SampleCase{"UnknownFirst", false, 0, 8},
                                           SampleCase{"UnknownSecond", false, 1, -ERANGE},
                                           SampleCase{"UnknownLater", false, 2, -ERANGE}),
                         [](const ::testing::TestParamInfo<SampleCase>& info) { return std::string(info.param.name); });

TEST_F(HWResources, TelemetryReadsNeedTheirSample) {
    AggrTelemOperation noSample;
    noSample.setEndpointGUID(1);
    noSample.setEndpointId(0);
    EXPECT_EQ(make(noSample), nullptr);
}

bool unprivileged() { return false; }

TEST_F(HWResources, NoResourceWithoutPrivilege) {
    hxtest::makeSizedFile(hxtest::msrPath(0), 0x700);
    // The check is asked at each creation and its answer is not kept: the same MSR operation is
    // refused now and accepted again once the privileged check is back.
    hxuser::setPrivilegeCheck(&unprivileged);
    EXPECT_EQ(make(MSROperation(0x10)), nullptr);
    EXPECT_EQ(make(pciOperation(0)), nullptr);
    hxuser::setPrivilegeCheck(&privileged);
    EXPECT_NE(env.output.all().find("requires root privileges"), std::string::npos);
    EXPECT_NE(make(MSROperation(0x10)), nullptr);
}

}  // namespace
