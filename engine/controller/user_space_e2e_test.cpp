// A whole collection on a shipped simulated machine without its kernel driver:
// discovery reads the chipset through the PCI configuration files and the test
// feature's MSR goes to the user-space collector, which reads every CPU's MSR
// device, all from the machine's fake tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_tree.h"
#include "testing/e2e_machine.h"

namespace {

namespace fs = std::filesystem;
using e2e::Args;
using e2e::c_cpus;
using e2e::Record;
using e2e::Recording;

// The value the user-space MSR device of each CPU holds at the test feature's address.
uint64_t msrValueOf(unsigned cpu) { return 0x1000 + cpu; }

// The devices the user-space collector reads, in the fake tree: each CPU's MSR
// device and the configuration space of the machine's PCI registers.
void writeUserSpaceDevices() {
    const hxtest::FakeTree tree;
    for (unsigned cpu = 0; cpu < c_cpus; ++cpu) {
        std::string msr(0x18, '\0');
        const uint64_t value = msrValueOf(cpu);
        std::memcpy(&msr[0x10], &value, sizeof(value));
        tree.addFile("dev/cpu/" + std::to_string(cpu) + "/msr", msr);
    }
    nlohmann::json profile;
    std::ifstream(HX_E2E_PROFILE) >> profile;
    for (const nlohmann::json& reg : profile["driver"]["registers"]) {
        if (reg["kind"] != "PCI") continue;
        char path[64];
        std::snprintf(path, sizeof(path), "sys/bus/pci/devices/0000:%02x:%02x.%x/config", reg["bus"].get<unsigned>(),
                      reg["device"].get<unsigned>(), reg["function"].get<unsigned>());
        std::string config(256, '\0');
        const auto value = static_cast<uint32_t>(std::stoul(reg["value"].get<std::string>(), nullptr, 0));
        std::memcpy(&config[reg["offset"].get<size_t>()], &value, sizeof(value));
        tree.addFile(path, config);
    }
}

// The machine without its kernel driver: discovery reads the chipset through
// the PCI configuration files and the test feature's MSR goes to the
// user-space collector, which reads every CPU's MSR device.
class UserSpaceMachine : public e2e::MachineTest {
protected:
    static void SetUpTestSuite() {
        fs::copy(HX_E2E_SYSROOT, hxtest::sysroot(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        writeUserSpaceDevices();
        setenv("HX_SIM_PROFILE", HX_E2E_PROFILE, 1);
        unsetenv("HX_SIM_DRIVER");
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the user-space collector reads hardware devices only as root";
        MachineTest::SetUp();
    }
    bool withDriver() const override { return false; }
};

TEST_F(UserSpaceMachine, CollectsThroughTheUserSpaceCollector) {
    EXPECT_NE(m_system.platformName.find(",PCH="), std::string::npos) << m_system.platformName;
    Args a = args("userspace");
    a.duration = 1;
    ASSERT_EQ(collect(a), 0) << m_log.all();
    EXPECT_EQ(m_system.driverVersion, 0u);
    EXPECT_NE(m_system.getSystemHWHeader().find("driver was not loaded"), std::string::npos);
    ASSERT_TRUE(m_controller->requiresPostProcess(a));
    ASSERT_EQ(m_controller->postProcess(m_system, a, m_outputConfigs), 0) << m_log.all();
    const Recording rec(m_dir / "userspace.rec");
    EXPECT_EQ(rec.cpus(), allCpus());
    std::map<unsigned, size_t> perCpu;
    for (const Record& r : rec.records) {
        EXPECT_EQ(r.value, msrValueOf(r.cpu)) << "cpu " << r.cpu;
        ++perCpu[r.cpu];
    }
    for (const auto& entry : perCpu) EXPECT_GE(entry.second, 3u) << "start, a poll and the end on cpu " << entry.first;
}

}  // namespace
