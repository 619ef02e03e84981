/*
 * Feeds hand-built argument vectors to OptionsParser and checks result codes, recognised options,
 * values, logged errors and leftover tokens. The fixture points the global g_pluginEnvironment at
 * its own environment, so that error text lands in a recorder, and puts the old pointer back
 * afterwards. A table of cases drives one parser per case through a list of expected steps.
 * Separate tests cover silent errors, odd argc and argv combinations, and the printed form of an
 * Option.
 */
#include "hx_argument_parser/options_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "environment/plugin_environment.h"

namespace pwr {
namespace {

// The parser logs through the global environment, so the swap has to be in place before a test
// calls getNextOption.
class OptionsParserTest : public testing::Test {
protected:
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        m_env.errorLogger = &m_errors;
        m_env.outputLogger = &m_output;
        m_env.nullLogger = &m_output;
        g_pluginEnvironment = &m_env;
    }
    void TearDown() override { g_pluginEnvironment = m_saved; }

    PluginEnvironment m_env;
    hxtest::RecordingLogger m_errors;
    hxtest::RecordingLogger m_output;
    PluginEnvironment* m_saved = nullptr;
};

// Between them the entries cover an option with both names, one with a short name only, one with a
// long name only, and an argument type outside the named values. The cast of 7 is valid because
// ArgType has a fixed 32-bit underlying type.
const std::vector<Option> c_options = {
    Option('f', "feature", Option::RequiredArgument, 1),
    Option('v', "", Option::NoArgument, 2),
    Option(0, "opt", Option::OptionalArgument, 3),
    Option('r', "req", static_cast<Option::ArgType>(7), 4),
};

// One call of getNextOption: its result, the option it names and its value.
struct Step {
    int rc;
    // Empty leaves the option's name unchecked, as in steps where none was recognised.
    std::string option;
    std::string value;
};

// Errors are the whole log of the case, so an empty string also demands that nothing was logged.
struct ParseCase {
    const char* what;
    std::vector<std::string> args;  // after the program name
    std::vector<Step> steps;
    std::string errors;
    std::vector<std::string> unparsed;  // what is left after the last step
};


// The token is quoted as the parser reports it: "--feature=cpu" appears as feature=cpu and "-x" as
// x, while the malformed "-fv" keeps its dash.
std::string invalid(const std::string& token) { return "ERROR: \"" + token + "\" is not a valid option\n"; }
std::string missing(const std::string& option) {
    return "ERROR: option \"" + option + "\" requires an argument, but none provided!\n";
}

// The leftovers show what an error consumes. Malformed tokens such as "-fv" or "--" stay in place,
// but a plain word or an unknown option is passed over. With "-f -v x" the -v read in search of
// the argument is gone too, which leaves just x.
TEST_F(OptionsParserTest, WalksArgumentVectors) {
    const ParseCase cases[] = {
        {"required argument then flag", {"-f", "cpu", "-v"}, {{1, "-f, --feature", "cpu"}, {1, "-v", ""}, {0, "", ""}}, "", {}},
        {"long name", {"--feature", "gpu"}, {{1, "-f, --feature", "gpu"}, {0, "", ""}}, "", {}},
        {"no split at '='", {"--feature=cpu"}, {{-1, "", ""}}, invalid("feature=cpu"), {}},
        {"clustered short options", {"-fv"}, {{-1, "", ""}}, invalid("-fv"), {"-fv"}},
        {"lone dash", {"-"}, {{-1, "", ""}}, invalid("-"), {"-"}},
        {"double dash", {"--"}, {{-1, "", ""}}, invalid("--"), {"--"}},
        {"three dashes", {"---x"}, {{-1, "", ""}}, invalid("---x"), {"---x"}},
        {"argument to a flag", {"-v", "cpu"}, {{-1, "-v", ""}},
         "ERROR: option \"-v\" does NOT take any arguments, but argument \"cpu\" was specified!\n", {}},
        {"optional argument given", {"--opt", "x", "-v"}, {{1, "--opt", "x"}, {1, "-v", ""}}, "", {}},
        {"optional argument before an option", {"--opt", "-v"}, {{1, "--opt", ""}, {1, "-v", ""}, {0, "", ""}}, "", {}},
        {"optional argument at the end", {"--opt"}, {{1, "--opt", ""}, {0, "", ""}}, "", {}},
        {"required argument missing at the end", {"-f"}, {{-1, "-f, --feature", ""}}, missing("-f, --feature"), {}},
        {"option instead of an argument", {"-f", "-v", "x"}, {{-1, "-f, --feature", ""}}, missing("-f, --feature"), {"x"}},
        {"other kinds count as required", {"-r"}, {{-1, "-r, --req", ""}}, missing("-r, --req"), {}},
        {"plain word is consumed", {"word", "-v"}, {{-1, "", ""}}, invalid("word"), {"-v"}},
        {"unknown short option", {"-x"}, {{-1, "", ""}}, invalid("x"), {}},
        {"empty string ends the parse", {"-v", "", "-f"}, {{1, "-v", ""}, {0, "", ""}}, "", {"", "-f"}},
        {"negative number is a short option", {"-f", "-5"}, {{-1, "-f, --feature", ""}}, missing("-f, --feature"), {}},
        {"no arguments", {}, {{0, "", ""}}, "", {}},
    };
    for (const ParseCase& c : cases) {
        // A fresh recorder for each case keeps earlier messages out of the comparison.
        hxtest::RecordingLogger errors;
        m_env.errorLogger = &errors;
        std::vector<std::string> storage = {"prog"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // Storage is complete by now; adding strings later could move them and leave the pointers
        // in argv dangling.
        for (std::string& s : storage) {
            argv.push_back(s.data());
        }
        // The closing null mirrors what main() receives and is not counted in argc, which comes
        // from storage.
        argv.push_back(nullptr);
        OptionsParser parser(static_cast<int>(storage.size()), argv.data(), c_options);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            Option option;
            // A wrong result code ends the test, since later steps depend on the position this one
            // left.
            ASSERT_EQ(parser.getNextOption(option), c.steps[i].rc) << c.what << " step " << i;
            if (!c.steps[i].option.empty()) {
                EXPECT_EQ(option.toString(), c.steps[i].option) << c.what << " step " << i;
            }
            // Checked on failing steps as well: the flag in "-v cpu" must come back without the
            // rejected value.
            EXPECT_EQ(option.getArgValue(), c.steps[i].value) << c.what << " step " << i;
        }
        EXPECT_EQ(errors.all(), c.errors) << c.what;
        std::vector<std::string> unparsed;
        parser.getUnparsedArgs(unparsed);
        EXPECT_EQ(unparsed, c.unparsed) << c.what;
    }
    // The recorders of the loop are gone, so the environment returns to the one owned by the
    // fixture.
    m_env.errorLogger = &m_errors;
}

// Level 0 mutes the message but leaves the result at -1.
TEST_F(OptionsParserTest, ErrorsAreSilentBelowErrorLevel) {
    m_env.debugLevel = 0;
    char prog[] = "prog";
    char bad[] = "-x";
    char* argv[] = {prog, bad, nullptr};
    OptionsParser parser(2, argv, c_options);
    Option option;
    EXPECT_EQ(parser.getNextOption(option), -1);
    EXPECT_EQ(m_errors.all(), "");
}

// An argc of 0 or 1 leaves nothing after the program name. With argc 4 the null at index 2 ends
// the list, so the -v at index 3 is not read and the second call returns 0. A null argv gives no
// tokens even with argc 3.
TEST_F(OptionsParserTest, ShortArgumentCountsAndNullEntriesGiveNoTokens) {
    char prog[] = "prog";
    char flag[] = "-v";
    char* argv[] = {prog, flag, nullptr, flag};
    for (int argc : {0, 1}) {
        OptionsParser parser(argc, argv, c_options);
        Option option;
        EXPECT_EQ(parser.getNextOption(option), 0) << argc;
    }
    OptionsParser stopsAtNull(4, argv, c_options);
    Option option;
    EXPECT_EQ(stopsAtNull.getNextOption(option), 1);
    EXPECT_EQ(stopsAtNull.getNextOption(option), 0);
    OptionsParser nullVector(3, nullptr, c_options);
    EXPECT_EQ(nullVector.getNextOption(option), 0);
}

// Runs without the fixture, as it touches no parser and expects no log.
TEST(OptionTest, ToStringNamesBothForms) {
    EXPECT_EQ(Option('f', "feature", Option::RequiredArgument, 0).toString(), "-f, --feature");
    EXPECT_EQ(Option('v', "", Option::NoArgument, 0).toString(), "-v");
    EXPECT_EQ(Option(0, "help", Option::NoArgument, 0).toString(), "--help");
    EXPECT_EQ(Option().toString(), "");
}

}  // namespace
}  // namespace pwr
