// Operating-system helpers shared by the engine and its plug-in libraries:
// files and directories, the temporary directory, pattern expansion, the
// program's own directory, environment switches and error texts.
#pragma once

#include <cstddef>
#include <string>

namespace pwr {

// True exactly when the variable is set to "Y" or "y".
bool check_env(const char* name);

// `path` becomes the running program's directory and "/"; unchanged when it cannot be read.
void getToolPath(std::string& path);

}  // namespace pwr
