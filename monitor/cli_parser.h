// Command line of qvmon: the options of a run, parsed with CLI11 into one
// QvmonConfig. Help, version and every command-line error become an exit request.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qvmon {

enum class OutputMode : std::int32_t { top = 0, log = 1 };

inline constexpr std::array<const char*, 3> kConfigLevels = {"low", "medium", "high"};
inline constexpr std::array<const char*, 2> kOutputModes = {"top", "log"};

struct QvmonConfig {
    std::string config_level = "low";
    std::int32_t sampling_interval_ms = 0;
    std::int32_t duration_seconds = 0;
    std::string config_path;
    OutputMode output_mode = OutputMode::log;
    bool should_exit = false;
    std::int32_t exit_code = 0;
};

// Never throws for what the user typed; CLI11 has written its text (help and
// version on standard output, errors on standard error) when should_exit is set.
QvmonConfig ParseCommandLine(int argc, const char* const* argv);

}  // namespace qvmon
