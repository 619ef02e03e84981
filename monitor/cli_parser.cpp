#include "cli_parser.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

namespace qvmon {

namespace {

constexpr const char* kDescription = "qvmon - Vexiq Hardware Monitor";
constexpr const char* kVersionText = "qvmon 0.1.0";
// CLI11 reads the program name from argv[0]; an empty vector gets this one.
constexpr const char* kFallbackProgramName = "qvmon";

template <std::size_t N>
std::vector<std::string> Words(const std::array<const char*, N>& words) {
    return std::vector<std::string>(words.begin(), words.end());
}

// True when the digits in front of the exponent (after "0x": hexadecimal digits
// in front of 'p') hold one that is not zero.
bool HasNonZeroDigit(const std::string& text, std::size_t from) {
    const bool hex = text.compare(from, 2, "0x") == 0 || text.compare(from, 2, "0X") == 0;
    const std::size_t digits = hex ? from + 2 : from;
    const std::size_t exponent = std::min(text.find_first_of(hex ? "pP" : "eE", digits), text.size());
    const std::string mantissa = text.substr(digits, exponent - digits);
    return mantissa.find_first_of(hex ? "123456789abcdefABCDEF" : "123456789") != std::string::npos;
}

// True for a number of zero or more written in any notation that the whole-number
// conversion or a reader of real numbers takes: decimal, fraction, exponent and
// hexadecimal, after the blanks that both skip. A negative number too small for a
// double reads as -0.0 like a written -0; only its digits tell the two apart.
bool IsZeroOrMore(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || std::isnan(value) || value < 0) {
        return false;
    }
    return !std::signbit(value) || !HasNonZeroDigit(text, text.find('-') + 1);
}

// A check for a count of `unit` that says in words what is expected: a number below
// zero in any notation, or a text that is no number at all, is refused here;
// fractions and numbers too large are left to the conversion, which refuses them
// with its own code.
CLI::Validator WholeNumberOf(const std::string& unit, const std::string& zero_means) {
    return CLI::Validator(
        [unit, zero_means](std::string& text) -> std::string {
            if (IsZeroOrMore(text)) {
                return "";
            }
            return "expects a whole number of " + unit + ", 0 or more (0 " + zero_means + "), not '" + text + "'";
        },
        "", "WholeNumberOf");
}

}  // namespace

QvmonConfig ParseCommandLine(int argc, const char* const* argv) {
    QvmonConfig config;
    std::string output_mode = "log";

    CLI::App app{kDescription};
    app.set_version_flag("--version", kVersionText);
    app.add_option("--config-level", config.config_level, "Collection overhead level")
        ->check(CLI::IsMember(Words(kConfigLevels)))
        ->default_val(config.config_level);
    app.add_option("-s,--sampling-interval", config.sampling_interval_ms, "Sampling interval in milliseconds")
        ->check(WholeNumberOf("milliseconds", "keeps the configuration's interval"))
        ->default_val(config.sampling_interval_ms);
    app.add_option("-t,--time-duration", config.duration_seconds, "Collection duration in seconds (0 = infinite)")
        ->check(WholeNumberOf("seconds", "runs until stopped"))
        ->default_val(config.duration_seconds);
    app.add_option("--config", config.config_path, "Path to a unified QVL config JSON file");
    app.add_option("--output-mode", output_mode, "Display mode: log (scrolling) or top (refreshing)")
        ->check(CLI::IsMember(Words(kOutputModes)))
        ->default_val(output_mode);

    const char* const fallback[] = {kFallbackProgramName, nullptr};
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        argc = 1;
        argv = fallback;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        config.should_exit = true;
        // The help and version texts reach standard output unflushed, so a failure to
        // write them is met (with its reason) where the program checks its output.
        std::ostringstream text;
        config.exit_code = app.exit(error, text, std::cerr);
        std::cout << text.str();
        config.output_mode = OutputMode::log;
        return config;
    }
    config.output_mode = output_mode == "top" ? OutputMode::top : OutputMode::log;
    return config;
}

}  // namespace qvmon
