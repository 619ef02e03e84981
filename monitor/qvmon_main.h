// Entry of a qvmon run: parses the command line, builds and wires every
// object of the run and returns its exit code.
#pragma once

#include <string>

namespace qvmon {

int RunQvmon(int argc, char** argv);

}  // namespace qvmon
