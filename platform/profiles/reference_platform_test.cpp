/*
 * Checks that a simulated machine's profile and its fake system tree describe the same hardware.
 * The fixture points HX_SYSROOT at the tree and installs the profile's CPUID table as the CPUID
 * source, so both are in place before a reader runs. One test turns the topology texts from CPUID,
 * sysfs and cpuinfo into sets and compares them; the other takes the chipset identity from a
 * simulated driver register and looks for it in the tree's PCI files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "cpuid/cpuid_table.h"
#include "linux_cpu_discovery_plugin/cpuid_topology.h"
#include "linux_cpu_discovery_plugin/linux_topology_files.h"
#include "simdriver/simulated_driver.h"
#include "utils/cpuid_source.h"

namespace {

// (processor, package, core, die) of each processor of a six-number topology
// text; `withDie` false leaves the die at 0 (the cpuinfo text has none).
using Placement = std::tuple<int, int, int, int>;

std::set<Placement> placements(const std::string& text, bool withDie) {
    std::set<Placement> out;
    std::istringstream in(text);
    int processor = 0, package = 0, core = 0, type = 0, die = 0, module = 0;
    // Stops at the first group of six that does not parse in full, so an incomplete last group
    // adds nothing. Core type and module are read merely to reach the next field.
    while (in >> processor >> package >> core >> type >> die >> module) {
        out.emplace(processor, package, core, withDie ? die : 0);
    }
    return out;
}

// Runs the topology readers against the shipped profile's CPUID table and the
// shipped fake system tree, restoring the test's own path root afterwards.
class ReferencePlatform : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        m_savedRoot = std::getenv("HX_SYSROOT");
        setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
        std::string error;
        m_table = hxsim::CpuidTable::fromProfileFile(HX_REFERENCE_PROFILE, error);
        ASSERT_NE(m_table, nullptr) << error;
        pwr::installCpuidSource(m_table);
    }
    void TearDown() override {
        pwr::installCpuidSource(nullptr);
        setenv("HX_SYSROOT", m_savedRoot.c_str(), 1);
    }

    std::string m_savedRoot;
    std::shared_ptr<hxsim::CpuidTable> m_table;
};

TEST_F(ReferencePlatform, FakeSystemTreeDescribesTheProfilesProcessors) {
    std::string fromCpuid;
    std::string hgs;
    CPUIDTopology cpuid;
    ASSERT_EQ(cpuid.buildTopologyFromCPUID(fromCpuid, hgs), 0);
    std::string fromSysfs;
    ASSERT_EQ(getSYSFSTopology_i(fromSysfs), 0);
    std::string fromCpuinfo;
    ASSERT_EQ(getCpuinfoTopology_i(fromCpuinfo), 0);

    const std::set<Placement> expected = placements(fromCpuid, true);
    // The set drops duplicates, so its size also shows whether the text gives a distinct placement
    // per CPU.
    EXPECT_EQ(static_cast<int>(expected.size()), m_table->cpuCount());
    EXPECT_EQ(placements(fromSysfs, true), expected);
    EXPECT_EQ(placements(fromCpuinfo, false), placements(fromCpuid, false));
}

TEST_F(ReferencePlatform, FakeSystemTreeNamesTheProfilesChipset) {
    std::string error;
    const auto driver = hxsim::SimulatedDriver::fromProfileFile(HX_REFERENCE_PROFILE, error);
    ASSERT_NE(driver, nullptr) << error;
    const uint64_t identity = driver->registerValue("PCI:0.31.0.0x0");
    const auto hex = [](uint64_t value) {
        std::ostringstream out;
        out << std::hex << value;
        return out.str();
    };
    const std::string device = std::string(HX_REFERENCE_SYSROOT) + "/sys/bus/pci/devices/0000:00:1f.0/";
    std::string vendorFile;
    std::string deviceFile;
    std::ifstream(device + "vendor") >> vendorFile;
    std::ifstream(device + "device") >> deviceFile;
    // The low 16 bits are the vendor and the bits above them the device: 0x12348086 expects
    // "0x8086" and "0x1234".
    EXPECT_EQ(vendorFile, "0x" + hex(identity & 0xFFFF));
    EXPECT_EQ(deviceFile, "0x" + hex(identity >> 16));

    std::ifstream ids(std::string(HX_REFERENCE_SYSROOT) + "/usr/share/hwdata/pci.ids");
    std::stringstream names;
    names << ids.rdbuf();
    // The leading line break pins the match to a line start: vendors begin in the first column,
    // devices after one tab.
    EXPECT_NE(names.str().find("\n" + hex(identity & 0xFFFF) + "  "), std::string::npos);
    EXPECT_NE(names.str().find("\n\t" + hex(identity >> 16) + "  "), std::string::npos);
}

}  // namespace
