#include "terminal_output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace qvmon {

TerminalSize AnsiTerminalOutput::Size() const {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return {};
    }
    return {size.ws_col, size.ws_row};
}

void AnsiTerminalOutput::Clear() { std::cout << kClearSequence; }

void AnsiTerminalOutput::Print(const std::string& text) { std::cout << text; }

void AnsiTerminalOutput::Flush() { std::cout.flush(); }

void LogTerminalOutput::Clear() {}

void LogTerminalOutput::Print(const std::string& text) { std::cout << text; }

void LogTerminalOutput::Flush() { std::cout.flush(); }

}  // namespace qvmon
