/*
 * Checks adding and stripping of the root prefix, first under the test tree's own root and then
 * under roots that each case sets through the environment.
 */
#include "utils/path_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_tree.h"

namespace {

class PathRoot : public testing::Test {
protected:
    // The variable is shared by the whole process, so a case's root would reach later tests if it
    // were not put back here.
    void TearDown() override { setenv("HX_SYSROOT", hxtest::sysroot().c_str(), 1); }
};

TEST_F(PathRoot, TestsRunUnderAPrivateRoot) {
    EXPECT_EQ(pwr::sysRoot(), hxtest::sysroot());
    EXPECT_EQ(pwr::sysPath("/sys/bus/pci/devices"), hxtest::sysroot() + "/sys/bus/pci/devices");
    EXPECT_EQ(pwr::unrootedPath(hxtest::sysroot() + "/dev/cpu/0/msr"), "/dev/cpu/0/msr");
}

struct RootCase {
    const char* root;
    const char* path;
    const char* rooted;
};

class PathRootCases : public PathRoot, public testing::WithParamInterface<RootCase> {};

TEST_P(PathRootCases, BuildsAndStripsPaths) {
    const RootCase& c = GetParam();
    setenv("HX_SYSROOT", c.root, 1);
    EXPECT_EQ(pwr::sysPath(c.path), c.rooted);
    EXPECT_EQ(pwr::unrootedPath(c.rooted), c.path);
}

// A root of "/" trims to nothing and leaves paths unchanged, while "/r/" acts as "/r".
INSTANTIATE_TEST_SUITE_P(Cases, PathRootCases,
                         testing::Values(RootCase{"", "/sys/x", "/sys/x"}, RootCase{"/", "/proc/cpuinfo", "/proc/cpuinfo"},
                                         RootCase{"/r/", "/dev/mem", "/r/dev/mem"},
                                         RootCase{"/r", "relative/x", "relative/x"}));

}  // namespace
