#include "cli_parser.h"

#include <CLI/CLI.hpp>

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
        ->check(CLI::NonNegativeNumber)
        ->default_val(config.sampling_interval_ms);
    app.add_option("-t,--time-duration", config.duration_seconds, "Collection duration in seconds (0 = infinite)")
        ->check(CLI::NonNegativeNumber)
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
