// Where the running qvmon executable lives; its configuration files are found
// relative to that directory.
#pragma once

#include <string>

namespace qvmon {

// Directory of the running executable with its trailing '/'; throws
// std::runtime_error("Bad File Name") when the link cannot be read.
std::string GetExecutablePath();

// The part of a path up to and including its last '/'; empty without one.
std::string DirectoryOfPath(const std::string& path);

}  // namespace qvmon
