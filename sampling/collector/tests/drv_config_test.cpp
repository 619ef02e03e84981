// Driver configuration node: the seed and node size, the CPU-mask grammar,
// flag setters and their refusal before the node exists, and the allocation
// traces of a node's life.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drv_config.h"
#include "samputil.h"

namespace {

// Checks how the driver configuration node is created, changed and released. The node is shared
// state: creation returns it, but the setters take no handle and act on whatever node exists at
// that moment. A typical test creates the node, calls setters and then reads the node's fields
// directly. Teardown releases it, so the next test starts without one, and the refusal test
// depends on that. The mask and trace fixtures inherit this teardown and add table-driven cases.
class DrvConfigTest : public testing::Test {
protected:
    void TearDown() override { DRV_CONFIG_Release_Resources(); }
    DRV_CONFIG create(const char* dir) {
        __RUN_OPTIONS run{};
        std::strncpy(run.temp_directory, dir, sizeof run.temp_directory - 1);
        return DRV_CONFIG_Create(&run);
    }
};

TEST_F(DrvConfigTest, SeedNamesTheRunsTemporaryFiles) {
    DRV_CONFIG node = create("/tmp");
    ASSERT_NE(node, nullptr);
    const std::string seed = "/tmp/lwp" + std::to_string(::getpid()) + "_";
    EXPECT_STREQ(node->seed_name, seed.c_str());
    // The seed text lies inside the node's own block, right behind the head, so it needs no free
    // of its own and dies with the node.
    EXPECT_EQ(node->seed_name, reinterpret_cast<char*>(node) + DRV_CONFIG_HEAD_SIZE);
    // The length counts the terminating null: for process 4321 the seed "/tmp/lwp4321_" has 13
    // characters and the length is 14.
    EXPECT_EQ(node->seed_length, seed.size() + 1);
    EXPECT_EQ(node->version, 1u);
    // (seed length + 112) rounded down to 8: room for the head and the seed.
    EXPECT_EQ(node->size % 8, 0u);
    EXPECT_GE(node->size, DRV_CONFIG_HEAD_SIZE + node->seed_length);
    EXPECT_LT(node->size, DRV_CONFIG_HEAD_SIZE + node->seed_length + 8);
    EXPECT_EQ(DRV_CONFIG_Get_Node(), node);
}

TEST_F(DrvConfigTest, EmptyDirectoryGivesASeedFromTheRoot) {
    DRV_CONFIG node = create("");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::string(node->seed_name), "/lwp" + std::to_string(::getpid()) + "_");
}

struct MaskCase {
    const char* name;
    const char* list;
    unsigned int cpus;
    unsigned int status;
    std::vector<uint8_t> mask;  // empty: no mask stored
};

class DrvConfigMaskTest : public DrvConfigTest, public testing::WithParamInterface<MaskCase> {};

TEST_P(DrvConfigMaskTest, SelectsTheListedCpus) {
    const MaskCase& c = GetParam();
    DRV_CONFIG node = create("/tmp");
    ASSERT_NE(node, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DRV_CONFIG_Set_CPU_Mask(c.list, c.cpus), c.status);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.mask.empty()) {
        EXPECT_EQ(node->cpu_mask, nullptr);
    } else {
        ASSERT_NE(node->cpu_mask, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(node->cpu_mask, node->cpu_mask + c.cpus), c.mask);
    }
    if (c.status == 56) {
        EXPECT_EQ(err, "Error: At least one cpu given is greater than number of processors available\n");
    }
}

// Ranges include both ends and may run backwards. With 8 CPUs the highest index is 7, so "6-9"
// returns 56 and stores nothing, not even CPUs 6 and 7. An empty list stores a mask of zeros,
// while a null list succeeds without storing one. In "x,2" the item without a number is skipped
// and CPU 2 is still selected.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrvConfigMaskTest,
    testing::Values(MaskCase{"ranges_and_single", "0-3,6", 8, 0, {1, 1, 1, 1, 0, 0, 1, 0}},
                    MaskCase{"reversed_range", "3-0", 8, 0, {1, 1, 1, 1, 0, 0, 0, 0}},
                    MaskCase{"cpu_out_of_range", "8", 8, 56, {}},
                    MaskCase{"range_past_the_end", "6-9", 8, 56, {}},
                    MaskCase{"empty_list", "", 4, 0, {0, 0, 0, 0}},
                    MaskCase{"no_list", nullptr, 4, 0, {}},
                    MaskCase{"item_without_number", "x,2", 4, 0, {0, 0, 1, 0}}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST_F(DrvConfigTest, AFailedMaskKeepsTheEarlierOne) {
    DRV_CONFIG node = create("/tmp");
    ASSERT_EQ(DRV_CONFIG_Set_CPU_Mask("1", 4), 0u);
    uint8_t* before = node->cpu_mask;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DRV_CONFIG_Set_CPU_Mask("5", 4), 56u);
    testing::internal::GetCapturedStderr();
    // The unchanged pointer and byte show that a refused list neither replaces nor clears the mask
    // already stored.
    EXPECT_EQ(node->cpu_mask, before);
    EXPECT_EQ(node->cpu_mask[1], 1u);
}

TEST_F(DrvConfigTest, SettersUseTheLowestBit) {
    DRV_CONFIG node = create("/tmp");
    DRV_CONFIG_Set_Counting_Mode(3);
    DRV_CONFIG_Enable_EBC(1);
    DRV_CONFIG_Enable_TBC(2);  // bit 0 clear: off
    DRV_CONFIG_Set_Continuous_Profiling(1);
    DRV_CONFIG_Set_Number_Events(12);
    DRV_CONFIG_Set_P_State(0);
    // Comparing the whole word also proves that the TBC and P-state flags are clear. The argument
    // 3 is binary 11, so its bit 0 switches counting mode on.
    EXPECT_EQ(node->flags, DRV_CONFIG_FLAG_COUNTING_MODE | DRV_CONFIG_FLAG_EBC | DRV_CONFIG_FLAG_CONTINUOUS);
    EXPECT_EQ(node->num_events, 12u);
    EXPECT_EQ(node->p_state_value, 0xFFFFFFFFu);  // switched off, still marked
}

TEST_F(DrvConfigTest, SettersBeforeTheNodeExistRefuse) {
    testing::internal::CaptureStderr();
    DRV_CONFIG_Set_Number_Events(3);
    DRV_CONFIG_Set_P_State(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DRV_CONFIG node has not been initialized\nDRV_CONFIG node has not been initialized\n");
}

// A node's life traced at the allocation level: creation allocates the
// work buffer for the seed (directory length + 256 bytes) and the node, then
// frees the work buffer; the release frees the CPU mask and the node.
struct TraceCase {
    const char* name;
    const char* dir;
    size_t workBytes;
};

class DrvConfigTraceTest : public DrvConfigTest, public testing::WithParamInterface<TraceCase> {
protected:
    static void keep(unsigned int level, const char* line, void* context) {
        if (level == 0x12000000u) static_cast<std::vector<std::string>*>(context)->push_back(line);
    }
};

TEST_P(DrvConfigTraceTest, CreationAndReleaseTraceEachBlock) {
    std::vector<std::string> lines;
    SAMPUTIL_Set_Log_Sink(&keep, &lines);
    DRV_CONFIG node = create(GetParam().dir);
    // The size is read now because the release below frees the node; after that only the pointer
    // value is compared with null.
    const uint32_t nodeBytes = node != nullptr ? node->size : 0;
    const unsigned int masked = DRV_CONFIG_Set_CPU_Mask("0", 2);
    DRV_CONFIG_Release_Resources();
    // The sink goes before the first assertion: a failing assertion leaves the test at once, and a
    // sink still set would point at a destroyed vector.
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(masked, 0u);
    // Two allocations stand against three frees: allocating the CPU mask leaves no line at the
    // level kept here, only its release does.
    const std::vector<std::string> expected{
        " Memory allocation: " + std::to_string(GetParam().workBytes) + " bytes\n",
        " Memory allocation: " + std::to_string(nodeBytes) + " bytes\n",
        " Memory freed\n",  // the work buffer
        " Memory freed\n",  // the CPU mask
        " Memory freed\n",  // the node
    };
    ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find("drv_config.cpp:"), std::string::npos) << lines[i];
        const std::string& tail = expected[i];
        // Only the end of the line is compared, since its start carries the source location. The
        // length test comes first so that the subtraction cannot wrap below zero.
        EXPECT_TRUE(lines[i].size() >= tail.size() && lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0)
            << i << ": " << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Directories, DrvConfigTraceTest,
                         testing::Values(TraceCase{"tmp", "/tmp", 260}, TraceCase{"none", "", 256},
                                         TraceCase{"deep", "/var/tmp/sampling/runs", 278}),
                         [](const testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

}  // namespace
