// Running the dumpsys collector's command lines and taking their standard
// output. A line is "dumpsys " and a service from the collector's fixed list,
// so no text from outside reaches the shell; the tool's path from
// HX_ANDROID_TOOLS goes in as one quoted shell word. The runner is a seam: tests
// install one that records the command lines and answers with scripted output.
// Android tools are found on PATH; HX_ANDROID_TOOLS names a directory that holds
// stand-ins for them instead.
#pragma once

#include <string>

namespace pwr {

class OutputCommandRunner {
public:
    virtual ~OutputCommandRunner() = default;
    // Runs the command line and appends its standard output to `output`; 0, or
    // 1 when the command could not be started.
    virtual int run(const std::string& command, std::string& output) = 0;
};

// Starts the line through the shell with popen and reads its output until it
// ends. A command that fails inside the shell (a tool that is missing, say)
// gives no output, and the run still succeeds.
class PopenCommandRunner : public OutputCommandRunner {
public:
    int run(const std::string& command, std::string& output) override;
};

// The program to run for the Android tool `name`, as one shell word:
// "<HX_ANDROID_TOOLS>/<name>" when that setting is not empty, else `name`.
std::string androidToolPath(const std::string& name);

}  // namespace pwr
