#include "terminal_output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace qvmon {

namespace {

// The reason of the first flush that failed, 0 while none has.
int g_output_error = 0;

}  // namespace

void FlushStandardOutput() {
    const bool failed_before = std::cout.bad();
    std::cout.flush();
    if (!failed_before && std::cout.bad() && g_output_error == 0) {
        g_output_error = errno;
    }
}

bool ReportUnwrittenOutput() {
    FlushStandardOutput();
    if (!std::cout.bad() && std::ferror(stdout) == 0) {
        return true;
    }
    std::cerr << "Error: cannot write to standard output"
              << (g_output_error != 0 ? std::string(": ") + std::strerror(g_output_error) : std::string()) << "\n";
    return false;
}

TerminalSize AnsiTerminalOutput::Size() const {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return {};
    }
    return {size.ws_col, size.ws_row};
}

void AnsiTerminalOutput::Clear() { std::cout << kClearSequence; }

void AnsiTerminalOutput::Print(const std::string& text) { std::cout << text; }

void AnsiTerminalOutput::Flush() { FlushStandardOutput(); }

void LogTerminalOutput::Clear() {}

void LogTerminalOutput::Print(const std::string& text) { std::cout << text; }

void LogTerminalOutput::Flush() { FlushStandardOutput(); }

}  // namespace qvmon
