// Source of the configuration document a run hands to the library: the
// interface, and the implementation that reads the chosen file.
#pragma once

#include <optional>
#include <string>

#include "cli_parser.h"

namespace qvmon {

class IConfigSource {
public:
    virtual ~IConfigSource() = default;
    // No value when no document could be read (the reason is already reported).
    virtual std::optional<std::string> Load(const QvmonConfig& config, const std::string& executable_dir) = 0;
};

class FileConfigSource : public IConfigSource {
public:
    std::optional<std::string> Load(const QvmonConfig& config, const std::string& executable_dir) override;
};

}  // namespace qvmon
