// Running an outside tool and taking its standard output. Tools are started
// from an argument vector, never through a shell, so no text of a command is
// ever interpreted. The runner is a seam: tests install one that answers with
// scripted output. Android tools are found on PATH; HX_ANDROID_TOOLS names a
// directory that holds stand-ins for them instead.
#pragma once

#include <string>
#include <vector>

namespace pwr {

class OutputCommandRunner {
public:
    virtual ~OutputCommandRunner() = default;
    // Runs argv[0] with the arguments argv and appends its standard output to
    // `output`; 0, or 1 when the program could not be started.
    virtual int run(const std::vector<std::string>& argv, std::string& output) = 0;
};

// Starts the program with posix_spawnp (searched on PATH when argv[0] holds no
// '/') and reads its output through a pipe until it ends.
class SpawnCommandRunner : public OutputCommandRunner {
public:
    int run(const std::vector<std::string>& argv, std::string& output) override;
};

// The program to run for the Android tool `name`: "<HX_ANDROID_TOOLS>/<name>"
// when that setting is not empty, else `name`.
std::string androidToolPath(const std::string& name);

}  // namespace pwr
