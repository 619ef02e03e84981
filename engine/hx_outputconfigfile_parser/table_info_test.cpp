/*
 * Checks how TableInfo stores settings and turns them into answers. One test runs spellings of YES
 * through the three switches, another covers absent and empty texts, and the last covers a
 * repeated key. Only that last one needs an environment, because a rejected insert logs a warning.
 */
#include "hx_outputconfigfile_parser/table_info.h"

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "environment/plugin_environment.h"

namespace pwr {
namespace {

// The two expectations differ for an absent key: the table is displayed, yet transposing and
// suppressing the total stay off.
struct YesCase {
    const char* value;  // nullptr: key absent
    bool displayed;
    bool yes;
};

TEST(TableInfoTest, YesIsComparedExactly) {
    const YesCase cases[] = {
        {nullptr, true, false}, {"YES", true, true},  {"yes", false, false},
        {"Yes", false, false},  {"TRUE", false, false}, {"NO", false, false}, {"", false, false},
    };
    for (const YesCase& c : cases) {
        TableInfo info;
        if (c.value != nullptr) {
            info.setKeyValuePair("TABLE", c.value);
            info.setKeyValuePair("TRANSPOSE", c.value);
            info.setKeyValuePair("SUPPRESS-TOTAL", c.value);
        }
        // Streaming a null char pointer is not allowed, so the absent case gets a name of its own.
        const char* what = c.value == nullptr ? "absent" : c.value;
        EXPECT_EQ(info.isTableDisplayed(), c.displayed) << what;
        EXPECT_EQ(info.isTableTransposed(), c.yes) << what;
        EXPECT_EQ(info.suppressTotal(), c.yes) << what;
    }
}

// Failed lookups must leave out as it was, while a note stored as "" still counts as present.
TEST(TableInfoTest, DefaultAnswersAndTexts) {
    TableInfo info;
    std::string out = "untouched";
    EXPECT_FALSE(info.getTableTitle(out));
    EXPECT_FALSE(info.getPreTableNote(out));
    EXPECT_FALSE(info.getPostTableNote(out));
    EXPECT_FALSE(info.getConfigEntry("STATES", out));
    EXPECT_EQ(out, "untouched");

    info.setKeyValuePair("TITLE", "T");
    info.setKeyValuePair("PRE-TABLE-TEXT", "before");
    info.setKeyValuePair("POST-TABLE-TEXT", "");
    EXPECT_TRUE(info.getTableTitle(out));
    EXPECT_EQ(out, "T");
    EXPECT_TRUE(info.getPreTableNote(out));
    EXPECT_EQ(out, "before");
    EXPECT_TRUE(info.getPostTableNote(out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(info.isKeySet("POST-TABLE-TEXT"));
}

TEST(TableInfoTest, RepeatedKeyKeepsTheFirstValue) {
    PluginEnvironment env;
    hxtest::RecordingLogger output;
    env.outputLogger = &output;
    // The warning is conditional; level 2 lets it reach the output recorder.
    env.debugLevel = 2;
    PluginEnvironment* saved = g_pluginEnvironment;
    g_pluginEnvironment = &env;

    TableInfo info;
    EXPECT_TRUE(info.setKeyValuePair("TITLE", "first"));
    EXPECT_FALSE(info.setKeyValuePair("TITLE", "second"));
    std::string title;
    info.getTableTitle(title);
    EXPECT_EQ(title, "first");
    EXPECT_EQ(output.all(), "WARNING: Config table info (TITLE) entry already present for metric table\n");
    // Must happen before env goes out of scope, or the global would point at a dead object.
    g_pluginEnvironment = saved;
}

}  // namespace
}  // namespace pwr
