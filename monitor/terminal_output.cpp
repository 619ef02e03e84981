#include "terminal_output.h"

#include <iostream>

namespace qvmon {

void AnsiTerminalOutput::Clear() { std::cout << kClearSequence; }

void AnsiTerminalOutput::Print(const std::string& text) { std::cout << text; }

void AnsiTerminalOutput::Flush() { std::cout.flush(); }

void LogTerminalOutput::Clear() {}

void LogTerminalOutput::Print(const std::string& text) { std::cout << text; }

void LogTerminalOutput::Flush() { std::cout.flush(); }

}  // namespace qvmon
