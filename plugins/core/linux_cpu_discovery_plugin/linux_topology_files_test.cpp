/*
 * Runs the topology readers against a fake system tree that each test fills with sysfs folders or
 * cpuinfo text. The reader tests compare the raw text, where a processor's six numbers are its id,
 * package, core, an unknown, die and another unknown. The later tests call getCPUTopology_i with a
 * CPUID table that lacks the topology leaf, so the tree it builds can come only from the files.
 * They must install that table before the call, because the CPUID source is asked first.
 */
#include "linux_topology_files.h"

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "fake_tree.h"
#include "system/platform_metadata.h"
#include "topology_test_util.h"
#include "utils/path_root.h"

namespace {

const std::string c_cpu = "sys/devices/system/cpu/";

class LinuxTopologyFilesTest : public ::testing::Test {
protected:
    // Emptying both roots before and after a test keeps it from finding processors that another
    // test added.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    void clear() {
        tree.remove("sys");
        tree.remove("proc");
    }
    // The ids are texts so that a test can also write something that is no number. An empty text
    // still makes a file, holding just a line end, which is a different case from a missing file.
    void addCpu(int n, const std::string& package, const std::string& core, const std::string& die) {
        const std::string dir = c_cpu + "cpu" + std::to_string(n) + "/topology/";
        tree.addFile(dir + "physical_package_id", package + "\n");
        tree.addFile(dir + "core_id", core + "\n");
        tree.addFile(dir + "die_id", die + "\n");
    }
    hxtest::FakeTree tree;
};

TEST_F(LinuxTopologyFilesTest, SysfsGivesOneLinePerProcessorWithTopology) {
    addCpu(0, "0", "0", "0");
    addCpu(1, "1", "12345", "0");  // two packages; a core id of five digits
    addCpu(10, "1", "3", "1");
    tree.addDir(c_cpu + "cpu2");                               // no topology folder: dropped
    tree.addFile(c_cpu + "cpu3/topology", "not a folder\n");   // unreadable topology folder: dropped
    tree.addDir(c_cpu + "cpufreq");                            // not a processor
    tree.addDir(c_cpu + "cpu4/topology");                      // folder without files: all unknown
    // The link's target does not exist, so the name is there but cannot be opened.
    tree.addSymlink(c_cpu + "cpu5/topology/core_id", "missing");  // unreadable file: -1
    tree.addFile(c_cpu + "cpu5/topology/physical_package_id", "0\n");
    // An empty line, a word and a negative number must all end as -1; the die id -3 must not pass
    // through as it is.
    addCpu(6, "", "none", "-3");                                 // files holding no id: unknown
    // This range covers 7, 8 and 9 too, yet they get no line: folders decide which processors are
    // listed, not this file.
    tree.addFile(c_cpu + "online", "0-10\n");
    std::string text;
    ASSERT_EQ(getSYSFSTopology_i(text), 0);
    // topologyLines sorts by text, so the check does not depend on the order in which the folders
    // are read. That is why 10 stands before 4.
    EXPECT_EQ(topologyLines(text), (std::vector<std::string>{"0 0 0 -1 0 -1 ", "1 1 12345 -1 0 -1 ",
                                                             "10 1 3 -1 1 -1 ", "4 -1 -1 -1 -1 -1 ",
                                                             "5 0 -1 -1 -1 -1 ", "6 -1 -1 -1 -1 -1 "}));
}

TEST_F(LinuxTopologyFilesTest, MissingOrUnreadableSysfsFolderFails) {
    std::string text;
    EXPECT_EQ(getSYSFSTopology_i(text), -1);
    // A plain file in the folder's place exists but cannot be opened as a folder, so an existence
    // check alone would not catch it.
    tree.addFile("sys/devices/system/cpu", "a file, not a folder\n");
    EXPECT_EQ(getSYSFSTopology_i(text), -1);
    EXPECT_EQ(text, "");
}

// Every way /proc/cpuinfo cannot be read gives the same warning (level 2, on
// the standard logger), naming the file.
TEST_F(LinuxTopologyFilesTest, CpuinfoThatCannotBeOpenedIsAWarning) {
    hxtest::ScopedEnvironment env(2);
    // The warning names the path below the fake root, so the expected text has to go through
    // sysPath as well.
    const std::string path = pwr::sysPath("/proc/cpuinfo");
    const std::string line = "WARNING: failed to open " + path + " file for reading!\n";
    std::string text;
    EXPECT_EQ(getCpuinfoTopology_i(text), -1);
    // On Linux a folder can be opened for reading and only the read fails, so this case can slip
    // past a check of the open alone.
    tree.addDir("proc/cpuinfo");
    EXPECT_EQ(getCpuinfoTopology_i(text), -1);
    EXPECT_EQ(env.output.all(), line + line);
    EXPECT_EQ(env.error.all(), "");
}

TEST_F(LinuxTopologyFilesTest, CpuinfoGivesProcessorPackageAndCore) {
    tree.addFile("proc/cpuinfo",
                 "processor\t: 0\nvendor_id\t: Test\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                 "processor\t: 1\nphysical id\t: 1\ncore id\t\t: 7\n\n");
    std::string text;
    ASSERT_EQ(getCpuinfoTopology_i(text), 0);
    // Compared unsorted: the processors must come in the order of their blocks.
    EXPECT_EQ(text, "0 0 0 -1 -1 -1 1 1 7 -1 -1 -1 ");
}

TEST_F(LinuxTopologyFilesTest, CpuinfoBlockWithoutALineLeavesThatIdUnknown) {
    // Ids must not carry over between blocks: processor 1 has no physical id line and gets -1, not
    // the 0 of the block before. The last block has no processor line, so it adds nothing and
    // leaves processor 2 in package 1.
    tree.addFile("proc/cpuinfo",
                 "processor\t: 0\nphysical id\t: 0\n\n"
                 "processor\t: 1\ncore id\t\t: 4\n\n"
                 "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 5\n\n"
                 "physical id\t: 9\n");
    std::string text;
    ASSERT_EQ(getCpuinfoTopology_i(text), 0);
    EXPECT_EQ(text, "0 0 -1 -1 -1 -1 1 -1 4 -1 -1 -1 2 1 5 -1 -1 -1 ");
}

// CPUID tables whose highest leaf is below the topology leaf force the file sources.
std::shared_ptr<hxsim::CpuidTable> tableWithoutTopologyLeaf() {
    auto table = std::make_shared<hxsim::CpuidTable>(2);
    // Leaf 0 reports the highest basic leaf, here 0x16, so a later one such as 0x1F counts as
    // absent.
    table->set(hxsim::CpuidTable::c_everyCpu, 0, 0, pwr::CpuidRegisters{0x16, 0, 0, 0});
    return table;
}

TEST_F(LinuxTopologyFilesTest, TopologyFallsBackFromCpuidToSysfsThenCpuinfo) {
    ScopedCpuidTable cpuid(tableWithoutTopologyLeaf());
    addCpu(0, "0", "0", "0");
    addCpu(1, "0", "1", "0");
    pwr::CPUMetadata fromSysfs(6, 0x8c, 1);
    ASSERT_EQ(getCPUTopology_i(fromSysfs, 0), 0);
    EXPECT_EQ(fromSysfs.getCPUTopology().getNumThreads(), 2u);
    EXPECT_EQ(fromSysfs.getCPUTopology().getNumPackages(), 1u);

    // With the sysfs folders gone only cpuinfo is left. The package counts differ, 1 before and 2
    // now, so the checks show which source was used.
    clear();
    // No blank line parts these blocks, so the second processor line itself has to start a new
    // one.
    tree.addFile("proc/cpuinfo", "processor : 0\nphysical id : 0\ncore id : 0\n"
                                 "processor : 1\nphysical id : 1\ncore id : 0\n");
    pwr::CPUMetadata fromCpuinfo(6, 0x8c, 1);
    ASSERT_EQ(getCPUTopology_i(fromCpuinfo, 0), 0);
    EXPECT_EQ(fromCpuinfo.getCPUTopology().getNumThreads(), 2u);
    EXPECT_EQ(fromCpuinfo.getCPUTopology().getNumPackages(), 2u);
}

TEST_F(LinuxTopologyFilesTest, EmptyRootFailsCleanly) {
    ScopedCpuidTable cpuid(tableWithoutTopologyLeaf());
    pwr::CPUMetadata cpu(6, 0x8c, 1);
    EXPECT_EQ(getCPUTopology_i(cpu, 0), -1);
    // A failure must leave the topology tree empty, not half built.
    EXPECT_EQ(cpu.getCPUTopology().getNumThreads(), 0u);
}

TEST_F(LinuxTopologyFilesTest, IncompleteFilesGiveAWholeTreeWithValidIds) {
    ScopedCpuidTable cpuid(tableWithoutTopologyLeaf());
    addCpu(0, "0", "0", "0");
    // Processor 1 lacks a core id, and processor 2 below lacks both package and core. Neither may
    // be dropped, merged into Core_0 or shown with -1: the first becomes Core_1 of Package_0, the
    // second gets Package_1 and Core_2.
    addCpu(1, "0", "", "0");
    tree.addDir(c_cpu + "cpu2/topology");
    tree.addFile(c_cpu + "cpu2/topology/die_id", "0\n");
    pwr::CPUMetadata cpu(6, 0x8c, 1);
    ASSERT_EQ(getCPUTopology_i(cpu, 0), 0);
    std::list<pwr::TNode*> threads;
    cpu.getCPUTopology().getAllThreads(threads);
    std::vector<std::string> paths;
    for (const pwr::TNode* n : threads) {
        paths.push_back(n->getFullyQualifiedName());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"Package_0/Die_0/Core_0/Thread_0", "Package_0/Die_0/Core_1/Thread_1",
                                               "Package_1/Die_0/Core_2/Thread_2"}));
}

}  // namespace
