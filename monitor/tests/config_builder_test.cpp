/*
 * Checks two steps on the way to the configuration document: which file path is chosen, and how
 * the interval from the command line is written into the document's text. Both tests compare the
 * returned string with a table entry byte for byte, so the expected documents also pin key order,
 * spacing and number spelling.
 */
#include "config_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace qvmon {
namespace {

// One call and its result; an empty config_path means that the path is built from dir and level.
struct PathCase {
    std::string dir;
    std::string level;
    std::string config_path;
    std::string expected;
};

class ConfigFilePath : public testing::TestWithParam<PathCase> {};

TEST_P(ConfigFilePath, JoinsDirectoryAndLevelUnlessAPathIsGiven) {
    QvmonConfig config;
    config.config_level = GetParam().level;
    config.config_path = GetParam().config_path;
    EXPECT_EQ(BuildConfigFilePath(GetParam().dir, config), GetParam().expected);
}

// The directories in these cases end in a slash, and an empty one gives a path relative to the
// working directory. In the last case the given path wins: directory and level are ignored and the
// path comes back as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFilePath,
    testing::Values(PathCase{"/opt/tool/bin/", "low", "", "/opt/tool/bin/configs/qvmon-low.json"},
                    PathCase{"/usr/local/bin/", "medium", "", "/usr/local/bin/configs/qvmon-medium.json"},
                    PathCase{"", "low", "", "configs/qvmon-low.json"},
                    PathCase{"/", "high", "", "/configs/qvmon-high.json"},
                    PathCase{"/opt/tool/bin/", "high", "rel/mine.json", "rel/mine.json"}));

// The argument is in milliseconds while the document holds nanoseconds, so 5 turns into 5000000.
struct OverrideCase {
    std::string input;
    int milliseconds;
    std::string expected;
};

class SamplingOverride : public testing::TestWithParam<OverrideCase> {};

// A rewritten document comes back compact with its keys in alphabetical order; a kept one must be
// the very same bytes.
TEST_P(SamplingOverride, RewritesOrKeepsTheDocument) {
    EXPECT_EQ(OverrideSamplingInterval(GetParam().input, GetParam().milliseconds), GetParam().expected);
}

// The // comment alone makes this text invalid JSON.
const std::string kLayout = "{ \"parameters\" : [ ] , // comment\n \"x\": 1.50 }";
// Valid JSON whose spacing and number spelling a rewrite would not keep.
const std::string kValidLayout = "{ \"parameters\" : [ ] ,\n \"x\": 1.50 }";
// The numeric name stands before the matching entry; a case further down has the two in reverse
// order and gets its override.
const std::string kNumberName = R"({"parameters":[{"name":5},{"name":"sampling_interval_in_ns","value":1}]})";

// In a matching entry type and value are overwritten, and other members such as the description
// stay. Without a match a new entry is added. A missing parameters member, or one that is not an
// array, becomes a fresh array, so {"k":1} is lost. A null document becomes an object, while a
// top-level array or string is returned as it is. The largest interval, 2147483647 ms, gives
// 2147483647000000 ns, which needs a 64-bit product.
INSTANTIATE_TEST_SUITE_P(
    Cases, SamplingOverride,
    testing::Values(
        // Without an interval the bytes of a document that could be rewritten pass untouched.
        OverrideCase{kValidLayout, 0, kValidLayout}, OverrideCase{kValidLayout, -3, kValidLayout},
        OverrideCase{kValidLayout, 5,
                     R"({"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":5000000}],"x":1.5})"},
        // A document that is not JSON is handed on unchanged.
        OverrideCase{kLayout, 5, kLayout}, OverrideCase{"", 5, ""},
        OverrideCase{R"({"schemaVersion":"1.0.0","parameters":[],"capabilities":[{"name":"x"}]})", 500,
                     R"({"capabilities":[{"name":"x"}],"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":500000000}],"schemaVersion":"1.0.0"})"},
        OverrideCase{
            R"({"parameters":[{"name":"a","value":1},{"name":"sampling_interval_in_ns","type":"number","value":1.5,"description":"d"},{"name":"b","value":2}]})",
            10,
            R"({"parameters":[{"name":"a","value":1},{"description":"d","name":"sampling_interval_in_ns","type":"integer","value":10000000},{"name":"b","value":2}]})"},
        OverrideCase{R"({"parameters":[{"name":"sampling_interval_in_ns","value":1}]})", 3600000,
                     R"({"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":3600000000000}]})"},
        OverrideCase{R"({"parameters":[{"name":"sampling_interval_in_ns","value":1}]})", 2147483647,
                     R"({"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":2147483647000000}]})"},
        OverrideCase{R"({"a":1})", 1,
                     R"({"a":1,"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":1000000}]})"},
        OverrideCase{R"({"parameters":{"k":1}})", 1,
                     R"({"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":1000000}]})"},
        OverrideCase{"null", 1,
                     R"({"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":1000000}]})"},
        OverrideCase{"[1]", 1, "[1]"}, OverrideCase{"\"s\"", 1, "\"s\""},
        // A name that is not a text, met before the match, abandons the override ...
        OverrideCase{kNumberName, 1, kNumberName},
        // ... but one after the match is never looked at.
        OverrideCase{R"({"parameters":[{"name":"sampling_interval_in_ns","value":1},{"name":5}]})", 1,
                     R"({"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":1000000},{"name":5}]})"},
        // Non-objects are skipped; only the first matching entry changes.
        OverrideCase{
            R"({"parameters":["s",{"value":0},{"name":"sampling_interval_in_ns","value":1},{"name":"sampling_interval_in_ns","value":2}]})",
            2,
            R"({"parameters":["s",{"value":0},{"name":"sampling_interval_in_ns","type":"integer","value":2000000},{"name":"sampling_interval_in_ns","value":2}]})"}));

}  // namespace
}  // namespace qvmon
