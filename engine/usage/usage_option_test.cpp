/*
 * Checks how an Option derives its names, picks its column width, survives copying and prints its
 * help block. Most tests build records through the public constructors and compare the results
 * with literal values. The layout cases go through the stream operator, so they cover padding,
 * description lines and the sub-option lookup together. The expected strings spell out each tab
 * and space, and a change to the column layout must be matched here.
 */
#include "usage_option.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pwr::usage {
namespace {

struct NameCase {
    const char* name;
    const char* abbreviation;
    const char* expectedName;
    const char* alias;
    const char* normalName;
};

// The name wins over the abbreviation when both are given. The cases without letters check that
// trimming dashes ends in an empty string rather than an exception.
TEST(UsageOptionTest, DerivesNameAliasAndNormalName) {
    const NameCase cases[] = {
        {"--no-post-processing", "", "--no-post-processing", "nopostprocessing", "no post processing"},
        {"gbe-int", "", "gbe-int", "gbeint", "gbe int"},
        {"--help", "-h", "--help", "help", "help"},
        {"", "-z", "-z", "z", "z"},
        {"", "", "", "", ""},
        {"---", "", "---", "", ""},
        {"-a--b-", "", "-a--b-", "ab", "a  b"},
    };
    for (const NameCase& c : cases) {
        const Option option(c.name, "d", c.abbreviation, "", "", "", "", {}, "", 1, false);
        EXPECT_EQ(option.getName(), c.expectedName) << c.name;
        EXPECT_EQ(option.getAlias(), c.alias) << c.name;
        EXPECT_EQ(option.getNormalizedName(), c.normalName) << c.name;
        // The stored attributes must equal the computed values, which shows that init fills them
        // after the name and abbreviation are in place.
        EXPECT_EQ(option.getAttribute(Option::ALIAS), c.alias) << c.name;
        EXPECT_EQ(option.getAttribute(Option::NORMAL_NAME), c.normalName) << c.name;
    }
}

TEST(UsageOptionTest, NameColumnWidthFollowsTabLevel) {
    // Levels 0 and 4 have no entry in the width table and check the default.
    const std::pair<TabLevel, int> cases[] = {{0, 25}, {1, 25}, {2, 20}, {3, 25}, {4, 25}};
    for (const auto& [level, width] : cases) {
        EXPECT_EQ(Option("x", "d", level, false).getNameColumnWidth(), width) << level;
    }
}

TEST(UsageOptionTest, ShortConstructorsFillOnlyTheirAttributes) {
    const Option withNotes("sum", "Summary", 2, "csv", false);
    EXPECT_EQ(withNotes.getAttribute(Option::NOTES), "csv");
    EXPECT_EQ(withNotes.getAttribute(Option::ARG), "");
    const Option plain("grp", "members", 2, true);
    EXPECT_TRUE(plain.hasSubOptions());
    EXPECT_EQ(plain.getAttribute(Option::NOTES), "");

    nlohmann::json parent;
    withNotes.formatJson(parent);
    // Eight attributes passed to init plus alias and normal name make ten members, empty ones
    // included.
    ASSERT_EQ(parent["sum"].size(), 10u);
    EXPECT_FALSE(parent["sum"].contains("valid args"));
}

TEST(UsageOptionTest, CopyKeepsEverything) {
    // The repeated "X" shows that valid arguments keep their order and duplicates.
    const Option original("lat", "desc", "", "<a>", "IP", "", "", {"X", "Y", "X"}, "n", 3, true);
    const Option copy(original);
    // Walks the enum by number, which relies on its values being consecutive from NAME to ALIAS.
    for (int a = Option::NAME; a <= Option::ALIAS; ++a) {
        EXPECT_EQ(copy.getAttribute(static_cast<Option::Attribute>(a)),
                  original.getAttribute(static_cast<Option::Attribute>(a)));
    }
    EXPECT_EQ(copy.getValidArgs(), (std::vector<std::string>{"X", "Y", "X"}));
    EXPECT_EQ(copy.getTabLevel(), 3u);
    EXPECT_TRUE(copy.hasSubOptions());
    EXPECT_EQ(copy.getNameColumnWidth(), 25);
}

TEST(UsageOptionTest, StripCharsRemovesEveryListedCharacter) {
    EXPECT_EQ(Option::stripChars("a-b_c-d_", {'-', '_'}), "abcd");
    EXPECT_EQ(Option::stripChars("", {'-'}), "");
}

struct BlockCase {
    const char* what;
    // Option has no default constructor, so every case must supply a complete record.
    Option option;
    const char* expected;
};

std::string render(const Option& option) {
    std::ostringstream out;
    out << option;
    return out.str();
}

// At level 1 "-h, --help" has 10 characters and gets 15 spaces to reach 25, while a field beyond
// the width keeps its full text and is followed directly by the tab. An empty description writes
// no tab at all. At level 3 the 25 spaces come before the name, and a flagged option whose name
// ends with no feature key prints only its own line.
TEST(UsageOptionTest, RendersHelpBlocks) {
    const BlockCase cases[] = {
        {"abbreviation and name", Option("--help", "Display text", "-h", "", "", "", "", {}, "", 1, false),
         "\t-h, --help               \tDisplay text"},
        {"name without abbreviation",
         Option("--print-fms", "Show FMS", "", "", "", "", "", {}, "", 1, false),
         "\t    --print-fms          \tShow FMS"},
        {"argument appended", Option("--log", "Save", "-l", "<f>", "", "", "", {}, "", 1, false),
         "\t-l, --log <f>            \tSave"},
        {"field of exactly W", Option("--abcdefghijklmnopqrst", "D", "-a", "", "", "", "", {}, "", 1, false),
         "\t-a, --abcdefghijklmnopqrst\tD"},
        {"field longer than W", Option("--a", "D", "", "<xxxxxxxxxxxxxxxxxxxxxx>", "", "", "", {}, "", 1, false),
         "\t    --a <xxxxxxxxxxxxxxxxxxxxxx>\tD"},
        {"empty description", Option("--q", "", "", "", "", "", "", {}, "", 1, false),
         "\t    --q                  "},
        {"continuation lines", Option("--no-post-processing", "one\ntwo\n", "", "", "", "", "", {}, "", 1, false),
         "\t    --no-post-processing \tone\n\t\t" "                        " "two"},
        {"level 2 entry", Option("sum", "Summary", 2, false), "\t\tsum                 \tSummary"},
        {"level 3 is not padded", Option("sub", "S\nT", 3, false),
         "\t\t                         sub\tS\n\t\t                         \tT"},
        {"level 0", Option("x", "D", 0, false), "x                        \tD"},
        {"suffix-less sub-option flag", Option("nothing-here", "D", 2, true), "\t\tnothing-here        \tD"},
    };
    for (const BlockCase& c : cases) {
        EXPECT_EQ(render(c.option), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace pwr::usage
