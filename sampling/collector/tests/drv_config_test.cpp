// Driver configuration node: the seed and node size, the CPU-mask grammar,
// flag setters and their refusal before the node exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drv_config.h"

namespace {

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
    EXPECT_EQ(node->seed_name, reinterpret_cast<char*>(node) + DRV_CONFIG_HEAD_SIZE);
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

}  // namespace
