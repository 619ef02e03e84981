// Process entry of qvmon: runs the monitor and turns an escaping exception
// into an "Error:" line and exit code 1. Output that could not be written to
// standard output fails a run that succeeded with exit code 1 (a failure keeps
// its own code), after a line that says so.
#include <exception>
#include <iostream>

#include "qvmon_main.h"
#include "terminal_output.h"

namespace {

int Run(int argc, char** argv) {
    try {
        return qvmon::RunQvmon(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "Error: unknown failure\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int code = Run(argc, argv);
    return qvmon::ReportUnwrittenOutput() || code != 0 ? code : 1;
}
