// Chooses the configuration file of a run and applies the command-line sampling
// interval to the configuration document.
#pragma once

#include <cstdint>
#include <string>

#include "cli_parser.h"

namespace qvmon {

// --config when given, else <executable dir>/configs/qvmon-<level>.json.
std::string BuildConfigFilePath(const std::string& executable_dir, const QvmonConfig& config);

// Rewrites the "sampling_interval_in_ns" parameter to milliseconds x 1,000,000;
// returns the text unchanged when milliseconds <= 0 or the document cannot be edited.
std::string OverrideSamplingInterval(const std::string& text, std::int32_t milliseconds);

}  // namespace qvmon
