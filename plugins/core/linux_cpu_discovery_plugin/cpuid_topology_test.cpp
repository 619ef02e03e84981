/*
 * Checks how leaf-0x1F levels, hybrid core types and HFI indexes become the two texts that
 * buildTopologyFromCPUID fills in. makeTable turns a short list of processors and levels into a
 * CPUID table, which a ScopedCpuidTable holds while CPUIDTopology runs against it. The topology
 * text has six numbers per processor: processor, package, core, core type, die and module, with -1
 * for an unknown one. The feedback text pairs each processor with its HFI index.
 */
#include "cpuid_topology.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "topology_test_util.h"

namespace {

using Regs = pwr::CpuidRegisters;

// Leaf-0x1F sub-leaf: level type, shift to the next level, processors at the level.
Regs level(uint32_t type, uint32_t shift, uint32_t count, uint32_t x2apic) {
    // The registers stand in the order EAX, EBX, ECX, EDX. The level type belongs in bits 8 to 15
    // of ECX, so type 2 is stored as 0x200.
    return Regs{shift, count, (type << 8), x2apic};
}

struct Cpu {
    uint32_t x2apic;
    uint32_t coreType;
    int hfi;  // -1: no HFI
};

// A table whose processors report the given leaf-0x1F levels ({type, shift} pairs).
std::shared_ptr<hxsim::CpuidTable> makeTable(const std::vector<Cpu>& cpus,
                                             const std::vector<std::pair<uint32_t, uint32_t>>& levels,
                                             bool hybrid, uint32_t highest = 0x20) {
    auto table = std::make_shared<hxsim::CpuidTable>(static_cast<int>(cpus.size()));
    table->set(hxsim::CpuidTable::c_everyCpu, 0, 0, Regs{highest, 0, 0, 0});
    // Bit 15 of EDX in leaf 7 is the hybrid flag. Without it the expected core type is -1,
    // although leaf 0x1A is still filled in below.
    table->set(hxsim::CpuidTable::c_everyCpu, 7, 0, Regs{0, 0, 0, hybrid ? (1u << 15) : 0u});
    for (size_t i = 0; i < cpus.size(); ++i) {
        const int cpu = static_cast<int>(i);
        const Cpu& c = cpus[i];
        table->set(cpu, 0x1A, 0, Regs{c.coreType, 0, 0, 0});
        // Bit 19 of EAX announces HFI and the upper half of EDX holds the index, so index 3 is
        // stored as 0x30000. A negative index leaves the registers zero and so withholds the
        // feature.
        table->set(cpu, 6, 0, c.hfi < 0 ? Regs{} : Regs{1u << 19, 0, 0, static_cast<uint32_t>(c.hfi) << 16});
        for (size_t s = 0; s < levels.size(); ++s) {
            table->set(cpu, 0x1F, static_cast<uint32_t>(s), level(levels[s].first, levels[s].second, 2, c.x2apic));
        }
        // A sub-leaf of level type 0 ends the list. With no levels at all it lands on sub-leaf 0.
        table->set(cpu, 0x1F, static_cast<uint32_t>(levels.size()), Regs{0, 0, 0, c.x2apic});
    }
    return table;
}

struct TopologyCase {
    const char* name;
    std::vector<Cpu> cpus;
    std::vector<std::pair<uint32_t, uint32_t>> levels;
    bool hybrid;
    const char* topology;
    const char* hgs;
};

// gtest picks this up to print the case name on a failure instead of the bytes of the struct.
void PrintTo(const TopologyCase& c, std::ostream* os) { *os << c.name; }

class CpuidTopologyTest : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(CpuidTopologyTest, BuildsTopologyAndFeedbackTexts) {
    const TopologyCase& c = GetParam();
    ScopedCpuidTable table(makeTable(c.cpus, c.levels, c.hybrid));
    CPUIDTopology topology;
    // Both strings start dirty, so a build that appends instead of replacing fails the comparison.
    std::string text = "stale";
    std::string hgs = "stale";
    ASSERT_EQ(topology.buildTopologyFromCPUID(text, hgs), 0);
    EXPECT_EQ(text, c.topology);
    EXPECT_EQ(hgs, c.hgs);
}

// Package ids keep their place in the x2APIC id: 66 with the package from bit 6 gives 64, not 1.
// The lower ids are shifted down: core (66 & 0x3E) >> 1 = 1. In ModuleAndDie, 0b1011011 splits
// from the right into thread 1, core 01, module 11 and die 10, printed as core 1, die 2, module 3.
INSTANTIATE_TEST_SUITE_P(
    Tables, CpuidTopologyTest,
    ::testing::Values(
        // Two packages (package id from bit 6), two cores each, hybrid core types.
        TopologyCase{"HybridTwoPackages",
                     {{0, 0x40000001, 0}, {2, 0x40000001, 1}, {64, 0x20000000, 2}, {66, 0x20000000, 3}},
                     {{1, 1}, {2, 6}},
                     true,
                     "0 0 0 1073741825 0 -1 1 0 1 1073741825 0 -1 2 64 0 536870912 0 -1 3 64 1 536870912 0 -1 ",
                     "0 0 1 1 2 2 3 3 "},
        // Not hybrid: core type -1; one processor without HFI empties the feedback text.
        TopologyCase{"NoHfiOnOneProcessor",
                     {{0, 0, 4}, {1, 0, -1}},
                     {{1, 1}, {2, 4}},
                     false,
                     "0 0 0 -1 0 -1 1 0 0 -1 0 -1 ",
                     ""},
        // Thread, core, module and die levels: ids taken from their bit fields.
        TopologyCase{"ModuleAndDie",
                     {{0b1011011, 0, 0}},
                     {{1, 1}, {2, 3}, {3, 5}, {5, 7}},
                     false,
                     "0 0 1 -1 2 3 ",
                     "0 0 "},
        // Leaf 0x1F reports no level: no core, no module, die 0, package 0.
        TopologyCase{"NoLevels", {{5, 0, 0}}, {}, false, "0 0 -1 -1 0 -1 ", "0 0 "}),
    [](const ::testing::TestParamInfo<TopologyCase>& info) { return info.param.name; });

TEST(CpuidTopology, LeavesBelowTheTopologyLeafCannotDescribeTheTopology) {
    // Leaf 0x1F is filled in here too, but leaf 0 gives 0x16 as the highest leaf, so the build has
    // to refuse it.
    ScopedCpuidTable table(makeTable({{0, 0, 0}}, {{1, 1}}, false, 0x16));
    CPUIDTopology topology;
    std::string text = "stale";
    std::string hgs = "stale";
    EXPECT_EQ(topology.buildTopologyFromCPUID(text, hgs), -1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(hgs, "");
}

TEST(CpuidTopology, RecordsHoldLevelCountsShiftsAndMasks) {
    ScopedCpuidTable table(makeTable({{66, 0, 7}}, {{1, 1}, {2, 6}}, false));
    CPUIDTopology topology;
    std::string text;
    std::string hgs;
    ASSERT_EQ(topology.buildTopologyFromCPUID(text, hgs), 0);
    const CPUIDTopology::LogicalProcessor& r = topology.records().at(0);
    EXPECT_EQ(+r.x2apicId, 66u);
    EXPECT_EQ(+r.topLevelType, 2);
    EXPECT_EQ(+r.levelCounts[1], 2);
    // A record stores where each level's field starts, one level behind the shifts CPUID reports:
    // threads at bit 0, cores at 1, the package at 6. The core mask 0x3E therefore covers bits 1
    // to 5.
    EXPECT_EQ(+r.levelShifts[1], 0);
    EXPECT_EQ(+r.levelShifts[2], 1);
    EXPECT_EQ(+r.levelShifts[3], 6);
    EXPECT_EQ(+r.levelMasks[1], 0x1u);
    EXPECT_EQ(+r.levelMasks[2], 0x3Eu);
    EXPECT_EQ(+r.packageMask, 0xFFFFFFC0u);
    EXPECT_EQ(+r.hfiIndex, 7);
    EXPECT_EQ(+r.hybridInfo, 0xFFFFFFFFu);
}

}  // namespace
