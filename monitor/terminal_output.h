// Where frames go: standard output, with a full-screen clear for top mode and
// no clearing at all for log mode. A frame that cannot be written is not
// reported to the renderer; the program learns at its end whether its output
// reached standard output.
#pragma once

#include <string>

namespace qvmon {

class ITerminalOutput {
public:
    virtual ~ITerminalOutput() = default;
    virtual void Clear() = 0;
    virtual void Print(const std::string& text) = 0;
    virtual void Flush() = 0;
};

class AnsiTerminalOutput : public ITerminalOutput {
public:
    // ESC [2J ESC [H: erase the display, cursor to the top left corner.
    static constexpr const char kClearSequence[] = "\x1b[2J\x1b[H";

    void Clear() override;
    void Print(const std::string& text) override;
    void Flush() override;
};

class LogTerminalOutput : public ITerminalOutput {
public:
    void Clear() override;
    void Print(const std::string& text) override;
    void Flush() override;
};

// Flushes standard output; the first failure's reason is kept for
// ReportUnwrittenOutput.
void FlushStandardOutput();

// True when everything written to standard output reached it; otherwise writes
// "Error: cannot write to standard output: <reason>" to standard error (without
// the reason when no flush of this program met the failure) and returns false.
bool ReportUnwrittenOutput();

}  // namespace qvmon
