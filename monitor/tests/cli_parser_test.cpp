#include "cli_parser.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <vector>

#include "fakes.h"

namespace qvmon {
namespace {

struct Captured {
    QvmonConfig config;
    std::string out;
    std::string err;
};

Captured Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "qvmon");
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
    EXPECT_EQ(config.sampling_interval_ms, 0);
    EXPECT_EQ(config.duration_seconds, 0);
    EXPECT_EQ(config.config_path, "");
    EXPECT_EQ(config.output_mode, OutputMode::log);
    EXPECT_FALSE(config.should_exit);
}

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
    EXPECT_EQ(static_cast<int>(OutputMode::top), 0);
    EXPECT_EQ(static_cast<int>(OutputMode::log), 1);

    const QvmonConfig zeros = Parse({"--sampling-interval", "0", "-t", "0", "--config", ""}).config;
    EXPECT_FALSE(zeros.should_exit);
    EXPECT_EQ(zeros.sampling_interval_ms, 0);
    EXPECT_EQ(zeros.config_path, "");
    EXPECT_EQ(Parse({"--output-mode", "log"}).config.output_mode, OutputMode::log);
}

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
    EXPECT_EQ(result.config.output_mode, OutputMode::log);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("0000000000"), std::string::npos) << "no range bound of hundreds of digits";
}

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

TEST(CliParser, VersionGoesToStandardOutput) {
    const Captured result = Parse({"--version"});
    EXPECT_TRUE(result.config.should_exit);
    EXPECT_EQ(result.config.exit_code, 0);
    EXPECT_EQ(result.out, "qvmon 0.1.0\n");
    EXPECT_EQ(result.err, "");
}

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
    EXPECT_LT(result.out.find("--config-level"), result.out.find("--sampling-interval"));
    EXPECT_LT(result.out.find("--time-duration"), result.out.find("--output-mode"));
}

TEST(CliParser, EmptyArgumentVectorParsesAsNoOptions) {
    const QvmonConfig config = ParseCommandLine(0, nullptr);
    EXPECT_FALSE(config.should_exit);
    EXPECT_EQ(config.config_level, "low");
}

}  // namespace
}  // namespace qvmon
