#include "cli_parser.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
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

// A check for a count of `unit` that says in words what is expected: a negative
// whole number, or a text that is no number at all, is refused here; fractions and
// numbers too large are left to the conversion, which refuses them with its own code.
CLI::Validator WholeNumberOf(const std::string& unit, const std::string& zero_means) {
    return CLI::Validator(
        [unit, zero_means](std::string& text) -> std::string {
            const std::string expected =
                "expects a whole number of " + unit + ", 0 or more (0 " + zero_means + "), not '" + text + "'";
            std::size_t digits = text.find_first_not_of("+-");
            const bool integer = !text.empty() && digits <= 1 && digits < text.size() &&
                                 text.find_first_not_of("0123456789", digits) == std::string::npos;
            if (integer) {
                return text[0] == '-' && text.find_first_not_of("0", 1) != std::string::npos ? expected : "";
            }
            char* end = nullptr;
            std::strtod(text.c_str(), &end);
            const bool number = !text.empty() && end != nullptr && *end == '\0';
            return number ? "" : expected;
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
        config.exit_code = app.exit(error, std::cout, std::cerr);
        config.output_mode = OutputMode::log;
        return config;
    }
    config.output_mode = output_mode == "top" ? OutputMode::top : OutputMode::log;
    return config;
}

}  // namespace qvmon
