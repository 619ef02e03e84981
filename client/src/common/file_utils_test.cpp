#include "utils/file_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct EnvCase {
    const char* value;  // null = unset
    bool expected;
};

class CheckEnv : public testing::TestWithParam<EnvCase> {
protected:
    void TearDown() override { unsetenv("HX_TEST_SWITCH"); }
};

TEST_P(CheckEnv, OnlyASingleYCounts) {
    const EnvCase& c = GetParam();
    if (c.value != nullptr) {
        setenv("HX_TEST_SWITCH", c.value, 1);
    } else {
        unsetenv("HX_TEST_SWITCH");
    }
    EXPECT_EQ(pwr::check_env("HX_TEST_SWITCH"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckEnv,
                         testing::Values(EnvCase{"y", true}, EnvCase{"Y", true}, EnvCase{"Y1", false},
                                         EnvCase{"yes", false}, EnvCase{"", false}, EnvCase{nullptr, false}));

TEST(CheckEnvNull, NullNameIsFalse) { EXPECT_FALSE(pwr::check_env(nullptr)); }

TEST(ToolPath, IsTheProgramDirectoryWithSlash) {
    std::string path = "unchanged";
    pwr::getToolPath(path);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(path.back(), '/');
}

}  // namespace
