/*
 * Checks that the bounded string helpers cut, terminate and report lengths as promised, including
 * null and zero-size arguments.
 */
#include "base/pw_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct CopyCase {
    const char* src;
    size_t size;
    const char* expected;
};

class PwStrncpy : public testing::TestWithParam<CopyCase> {};

TEST_P(PwStrncpy, CopiesBoundedAndTerminated) {
    const CopyCase& c = GetParam();
    char buffer[8];
    // The filler makes a missing terminator visible, since fresh stack memory might happen to hold
    // zeros.
    std::memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(pw_strncpy(buffer, c.src, c.size), buffer);
    EXPECT_STREQ(buffer, c.expected);
    // For "ab" with size 8, byte 7 lies well past the copied text and must still be NUL.
    EXPECT_EQ(buffer[c.size - 1], '\0');
}

INSTANTIATE_TEST_SUITE_P(Cases, PwStrncpy,
                         testing::Values(CopyCase{"abcdef", 4, "abc"}, CopyCase{nullptr, 4, ""},
                                         CopyCase{"ab", 8, "ab"}, CopyCase{"abc", 4, "abc"},
                                         CopyCase{"abc", 1, ""}));

TEST(PwStrncpyEdge, ZeroSizeOrNullDestinationWritesNothing) {
    char buffer[2] = {'Q', 'Q'};
    pw_strncpy(buffer, "abc", 0);
    EXPECT_EQ(buffer[0], 'Q');
    EXPECT_EQ(pw_strncpy(nullptr, "abc", 4), nullptr);
}

TEST(PwSnprintf, TruncatesButReportsFullLength) {
    char buffer[4];
    // The full text "12-xyz" has 6 characters; the buffer keeps 3 of them and the terminator.
    EXPECT_EQ(pw_snprintf(buffer, sizeof(buffer), "%d-%s", 12, "xyz"), 6);
    EXPECT_STREQ(buffer, "12-");
}

}  // namespace
