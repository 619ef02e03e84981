/*
 * Runs the command-line parser on argument lists and checks the configuration, the exit code and
 * what was written to each standard stream. Most tests go through Parse, which supplies the
 * program name and captures both streams. Two tables drive the parameterized tests: one holds
 * command lines that must end the run with an error, the other holds number notations that are
 * tried with both spellings of both numeric options.
 */
#include "cli_parser.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <vector>

#include "fakes.h"

namespace qvmon {
namespace {

// The parsed configuration together with the text each stream received during that parse.
struct Captured {
    QvmonConfig config;
    std::string out;
    std::string err;
};

// Callers list only the options; the program name goes in front because an argument vector starts
// with it.
Captured Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "qvmon");
    // Both captures have to exist before the parser runs, so the two texts start out empty in the
    // result and are filled in afterwards.
    test::CaptureStream out(std::cout);
    test::CaptureStream err(std::cerr);
    Captured result{ParseCommandLine(static_cast<int>(args.size()), args.data()), "", ""};
    result.out = out.Text();
    result.err = err.Text();
    return result;
}

TEST(CliParser, DefaultsWithoutArguments) {
    const QvmonConfig config = Parse({}).config;
    EXPECT_EQ(config.config_level, "low");
    // Zero and the empty path below mean that nothing was given: the configuration keeps its own
    // interval, and the file path is built from the level.
    EXPECT_EQ(config.sampling_interval_ms, 0);
    EXPECT_EQ(config.duration_seconds, 0);
    EXPECT_EQ(config.config_path, "");
    EXPECT_EQ(config.output_mode, OutputMode::log);
    EXPECT_FALSE(config.should_exit);
}

// Every option gets a value that differs from its default, so a value the parser dropped would
// show.
TEST(CliParser, AcceptedValuesAreStored) {
    const QvmonConfig config = Parse({"--config-level", "medium", "-s", "250", "--time-duration", "7", "--config",
                                      "my.json", "--output-mode", "top"})
                                   .config;
    EXPECT_FALSE(config.should_exit);
    EXPECT_EQ(config.config_level, "medium");
    EXPECT_EQ(config.sampling_interval_ms, 250);
    EXPECT_EQ(config.duration_seconds, 7);
    EXPECT_EQ(config.config_path, "my.json");
    EXPECT_EQ(config.output_mode, OutputMode::top);
    // Pins the numbers of the enumerators, so reordering OutputMode fails here.
    EXPECT_EQ(static_cast<int>(OutputMode::top), 0);
    EXPECT_EQ(static_cast<int>(OutputMode::log), 1);

    // Zero is the lowest accepted number, and giving it or an empty path explicitly must be no
    // error.
    const QvmonConfig zeros = Parse({"--sampling-interval", "0", "-t", "0", "--config", ""}).config;
    EXPECT_FALSE(zeros.should_exit);
    EXPECT_EQ(zeros.sampling_interval_ms, 0);
    EXPECT_EQ(zeros.config_path, "");
    EXPECT_EQ(Parse({"--output-mode", "log"}).config.output_mode, OutputMode::log);
}

// A case that leaves out says only requires that there is some message.
struct ExitCase {
    std::vector<const char*> args;
    int exit_code;
    std::string says = "";  // part of the message, in words
};

class CliParserExit : public testing::TestWithParam<ExitCase> {};

TEST_P(CliParserExit, EndsWithTheParsersCodeAndMessageOnStandardError) {
    const Captured result = Parse(GetParam().args);
    EXPECT_TRUE(result.config.should_exit);
    EXPECT_EQ(result.config.exit_code, GetParam().exit_code);
    // The mode stays at its default after an error, also in the case that passes an unknown mode.
    EXPECT_EQ(result.config.output_mode, OutputMode::log);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("0000000000"), std::string::npos) << "no range bound of hundreds of digits";
}

// The codes separate the stages: 105 for a value its check refuses, 104 for one that passes the
// check but does not convert to an int, 109 for an argument no option takes, 114 for an option
// without its value. 2147483648 is one more than a 32-bit int can hold, so it gets past the check
// and fails in the conversion.
INSTANTIATE_TEST_SUITE_P(
    Errors, CliParserExit,
    testing::Values(ExitCase{{"--config-level", "MEDIUM"}, 105}, ExitCase{{"--output-mode", "fancy"}, 105},
                    ExitCase{{"--sampling-interval", "-5"}, 105,
                             "--sampling-interval: expects a whole number of milliseconds, 0 or more (0 keeps the "
                             "configuration's interval), not '-5'"},
                    ExitCase{{"-t", "abc"}, 105,
                             "--time-duration: expects a whole number of seconds, 0 or more (0 runs until stopped), "
                             "not 'abc'"},
                    ExitCase{{"-s", "1.5"}, 104}, ExitCase{{"-t", "2147483648"}, 104},
                    ExitCase{{"--bogus"}, 109}, ExitCase{{"extra"}, 109}, ExitCase{{"--output-mode"}, 114}));

// An interval or a duration below zero is refused by the check, whatever notation
// writes it, including those the conversion to a whole number would refuse or take.
struct SignCase {
    const char* value;
    int exit_code;  // 0: accepted
    // Compared only for accepted values; refused cases leave it at 0.
    int stored = 0;
};

// Used by the test library to print a failing case; the quotes make leading and trailing blanks
// visible.
std::ostream& operator<<(std::ostream& out, const SignCase& c) { return out << "'" << c.value << "'"; }

class CliParserSign : public testing::TestWithParam<SignCase> {};

// Each value is parsed four times, once per option name, so a check attached to only one of the
// two options would be noticed.
TEST_P(CliParserSign, NegativeValuesFailTheCheckInEveryNotation) {
    const SignCase& c = GetParam();
    for (const char* option : {"-s", "--sampling-interval", "-t", "--time-duration"}) {
        const Captured result = Parse({option, c.value});
        if (c.exit_code == 0) {
            EXPECT_FALSE(result.config.should_exit) << option << " '" << c.value << "': " << result.err;
            // Finds the s behind the dashes: index 1 in "-s", index 2 in "--sampling-interval".
            // For "-t" index 2 is the terminating null, so the read stays inside the string.
            const bool interval = option[1] == 's' || option[2] == 's';
            EXPECT_EQ(interval ? result.config.sampling_interval_ms : result.config.duration_seconds, c.stored)
                << option << " '" << c.value << "'";
        } else {
            EXPECT_TRUE(result.config.should_exit) << option << " '" << c.value << "'";
            EXPECT_EQ(result.config.exit_code, c.exit_code) << option << " '" << c.value << "': " << result.err;
        }
        // Holds for refused values too: no negative number may be left in the configuration, even
        // when the run is about to end.
        EXPECT_GE(result.config.sampling_interval_ms, 0) << option << " '" << c.value << "'";
        EXPECT_GE(result.config.duration_seconds, 0) << option << " '" << c.value << "'";
    }
}

// Two bad values still give a single code, and the message has to quote the one given to -s.
TEST(CliParser, BothOptionsNegativeAtOnceFailTheCheck) {
    const Captured result = Parse({"-s", "-1.5", "-t", "-0x5"});
    EXPECT_TRUE(result.config.should_exit);
    EXPECT_EQ(result.config.exit_code, 105);
    EXPECT_NE(result.err.find("not '-1.5'"), std::string::npos) << result.err;
}

// The sign has to be judged from the text as well as the number. "-1e-400" is too small for a
// double and rounds to zero, yet it must give 105 as a negative value. "-0.0" really is zero, so
// it passes the check and then gives 104, because it is not written as a whole number. "0x10" is
// accepted and stored as 16.
INSTANTIATE_TEST_SUITE_P(
    Notations, CliParserSign,
    testing::Values(
        // decimal, fraction, exponent and hexadecimal, each below zero
        SignCase{"-5", 105}, SignCase{"-1.5", 105}, SignCase{"-.5", 105}, SignCase{"-1e3", 105},
        SignCase{"-1E+3", 105}, SignCase{"-0x5", 105}, SignCase{"-0X1F", 105}, SignCase{"-0x1p4", 105},
        SignCase{"-inf", 105},
        // too small for a double, still below zero
        SignCase{"-1e-400", 105}, SignCase{"-0x0.001p-1074", 105},
        // blanks the conversion skips in front of the sign
        SignCase{" -5", 105}, SignCase{"\t-0x5", 105}, SignCase{" \n-1e3", 105},
        // negative zero is zero: it passes the check, and converts when it is a whole number
        SignCase{"-0", 0, 0}, SignCase{"-00", 0, 0}, SignCase{"-0x0", 0, 0}, SignCase{"-0.0", 104},
        SignCase{"-0e5", 104}, SignCase{"-0x0p3", 104},
        // the same notations above zero: whole numbers are taken, the rest does not convert
        SignCase{"0x10", 0, 16}, SignCase{" 7", 0, 7}, SignCase{"+3", 0, 3}, SignCase{"1e3", 104},
        SignCase{"1.5", 104}, SignCase{"inf", 104},
        // not numbers at all
        SignCase{"- 5", 105}, SignCase{"nan", 105}, SignCase{"-nan", 105},
        SignCase{"5 ", 105}));

// A requested exit is a success: should_exit comes with code 0, which RunQvmon returns without
// building anything.
TEST(CliParser, VersionGoesToStandardOutput) {
    const Captured result = Parse({"--version"});
    EXPECT_TRUE(result.config.should_exit);
    EXPECT_EQ(result.config.exit_code, 0);
    EXPECT_EQ(result.out, "qvmon 0.1.0\n");
    EXPECT_EQ(result.err, "");
}

// Looks for fragments instead of the whole text, so the spacing and line breaks between them may
// change.
TEST(CliParser, HelpListsEveryOptionWithItsText) {
    const Captured result = Parse({"--help"});
    EXPECT_TRUE(result.config.should_exit);
    EXPECT_EQ(result.config.exit_code, 0);
    EXPECT_EQ(result.err, "");
    for (const char* text :
         {"qvmon - Vexiq Hardware Monitor", "-h,--help", "Print this help message and exit", "--version",
          "Display program version information and exit", "--config-level", "Collection overhead level",
          "-s,--sampling-interval", "Sampling interval in milliseconds", "-t,--time-duration",
          "Collection duration in seconds (0 = infinite)", "--config", "Path to a unified QVL config JSON file",
          "--output-mode", "Display mode: log (scrolling) or top (refreshing)"}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
    // Comparing positions pins part of the order: level before sampling interval, duration before
    // output mode.
    EXPECT_LT(result.out.find("--config-level"), result.out.find("--sampling-interval"));
    EXPECT_LT(result.out.find("--time-duration"), result.out.find("--output-mode"));
}

// Calls the parser directly, since Parse would add a program name. RunQvmon can pass the same
// arguments when argc is 0, because data() of an empty vector may be null.
TEST(CliParser, EmptyArgumentVectorParsesAsNoOptions) {
    const QvmonConfig config = ParseCommandLine(0, nullptr);
    EXPECT_FALSE(config.should_exit);
    EXPECT_EQ(config.config_level, "low");
}

}  // namespace
}  // namespace qvmon
