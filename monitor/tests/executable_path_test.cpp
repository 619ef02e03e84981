/*
 * Checks that DirectoryOfPath keeps a path up to and including its last slash, or gives an empty
 * string without one, and that GetExecutablePath returns an absolute directory.
 */
#include "executable_path.h"

#include <gtest/gtest.h>

namespace qvmon {
namespace {

TEST(ExecutablePath, DirectoryKeepsItsSlash) {
    EXPECT_EQ(DirectoryOfPath("/opt/tool/bin/qvmon"), "/opt/tool/bin/");
    EXPECT_EQ(DirectoryOfPath("/qvmon"), "/");
    EXPECT_EQ(DirectoryOfPath("qvmon"), "");
    const std::string dir = GetExecutablePath();
    // Must be fatal, since front() and back() are undefined on an empty string.
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_EQ(dir.back(), '/');
}

}  // namespace
}  // namespace qvmon
