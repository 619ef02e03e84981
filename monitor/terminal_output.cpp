#include "terminal_output.h"

#include <iostream>
#include <string>

#include "utils/standard_output.h"

namespace qvmon {

// std::cout writes through the C library's stdout, so its flush is stdout's,
// which keeps the reason of a failure.
void FlushStandardOutput() {
    pwr::flushStandardOutput();
    std::cout.flush();
}

bool ReportUnwrittenOutput() {
    FlushStandardOutput();
    std::string reason;
    if (pwr::standardOutputWritten(reason) && !std::cout.bad()) {
        return true;
    }
    std::cerr << pwr::withReason("Error: cannot write to standard output", reason) << "\n";
    return false;
}

void AnsiTerminalOutput::Clear() { std::cout << kClearSequence; }

void AnsiTerminalOutput::Print(const std::string& text) { std::cout << text; }

void AnsiTerminalOutput::Flush() { FlushStandardOutput(); }

void LogTerminalOutput::Clear() {}

void LogTerminalOutput::Print(const std::string& text) { std::cout << text; }

void LogTerminalOutput::Flush() { FlushStandardOutput(); }

}  // namespace qvmon
